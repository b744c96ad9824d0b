// The runner of the database client (--client): real commands through /bin/sh,
// what reaches their standard input, how they end, and what is kept of what they
// print.
#include "core/run/client.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "kavro_test.h"

namespace {

namespace fs = std::filesystem;
using kavro::client_call;
using kavro::client_run;
using kavro::marked_line;
using kavro::result;
using test_support::read_file;
using test_support::sh_quote;
using lines = std::vector<std::string>;

class Client : public ::testing::Test {
 protected:
  // A client that goes away is a failed write, as in the program.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  static client_run run(const std::string& command, std::string input = "", std::string marker = "") {
    client_call call;
    call.command = command;
    call.write_input = kavro::text_input(std::move(input));
    call.marker = std::move(marker);
    result<client_run> r = kavro::run_client(call);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::move(r).value() : client_run{};
  }

  test_support::temp_dir dir;
};

TEST_F(Client, TheInputReachesTheClientWholeAndItsEndIsSeen) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  const fs::path got = dir / "got";
  const client_run r = run("cat > " + sh_quote(got), text);
  EXPECT_TRUE(r.input.ok());
  EXPECT_TRUE(r.end.succeeded());
  EXPECT_EQ(read_file(got), text);
}

// The standard descriptors of the run may be closed (it has read and closed its
// standard input): the client's input is still its own.
TEST_F(Client, ARunWithoutStandardInputStillGivesTheClientOne) {
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDIN_FILENO);
  const fs::path got = dir / "got";
  const client_run r = run("cat > " + sh_quote(got), "COMMIT;\n");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_TRUE(r.end.succeeded()) << kavro::client_failure_message(r);
  EXPECT_EQ(read_file(got), "COMMIT;\n");
}

TEST_F(Client, HowItEndedIsTold) {
  struct end_case {
    std::string command;
    int status;
    int signal;
    std::string message;
  };
  const std::vector<end_case> cases = {
      {"cat >/dev/null", 0, 0, "the client exited with status 0, saying nothing"},
      {"cat >/dev/null; exit 7", 7, 0, "the client exited with status 7, saying nothing"},
      {"echo 'ERROR 1062 (23000) at line 9: Duplicate entry' >&2; exit 1", 1, 0,
       "the client exited with status 1: ERROR 1062 (23000) at line 9: Duplicate entry"},
      {"kill -KILL $$", 0, SIGKILL, "the client was killed by signal 9 (SIGKILL), saying nothing"},
      {"echo half; kill -TERM $$", 0, SIGTERM, "the client was killed by signal 15 (SIGTERM): half"},
      {"no-such-client-program", 127, 0, "the client exited with status 127: sh: 1: no-such-client-program: not found"},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.command);
    const client_run r = run(c.command, "SELECT 1;\n");
    EXPECT_EQ(r.end.status, c.status);
    EXPECT_EQ(r.end.signal, c.signal);
    EXPECT_EQ(kavro::client_failure_message(r), c.message);
  }
}

// A statement the client echoes whole in its error (MariaDB does, between rules of
// dashes) is not kept whole: the last lines that say something, each cut short at
// a character's start.
TEST_F(Client, OnlyTheLastLinesAreKeptEachCutShort) {
  // All of standard output is written before standard error, so the order read is
  // the order written.
  const client_run r =
      run("cat >/dev/null; seq 1 1000; printf 'x%.0s' $(seq 1 199); printf '\\303\\251\\303\\251\\n'; "
          "printf '   \\n\\n--------------\\n'; { head -c 1000000 /dev/zero | tr '\\0' v; echo; printf 'no end'; } >&2",
          std::string(100000, ';'));
  const lines want = {"999", "1000", std::string(199, 'x') + "...", std::string(200, 'v') + "...", "no end"};
  EXPECT_EQ(r.last_lines, want);
}

// The last line the caller calls an error is kept, and put first in the message
// when lines of detail after it (psql's, when verbose) push it out of the last few.
TEST_F(Client, TheLastErrorLineIsKeptAndNamedFirst) {
  client_call call;
  call.command =
      "cat >/dev/null; echo 'ERROR:  40P01: deadlock detected' >&2; echo 'ERROR:  23505: duplicate key' >&2; "
      "for f in DETAIL 'SCHEMA NAME' 'TABLE NAME' 'CONSTRAINT NAME' LOCATION; do echo \"$f:  x\" >&2; done; exit 3";
  call.write_input = kavro::text_input("SELECT 1;\n");
  call.error_line = [](std::string_view line) { return line.starts_with("ERROR:"); };
  const result<client_run> r = kavro::run_client(call);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->last_error, "ERROR:  23505: duplicate key");
  EXPECT_EQ(kavro::client_failure_message(*r),
            "the client exited with status 3: ERROR:  23505: duplicate key | ... | DETAIL:  x | SCHEMA NAME:  x | "
            "TABLE NAME:  x | CONSTRAINT NAME:  x | LOCATION:  x");
  // Without the predicate, nothing is kept and the message is the last lines.
  call.error_line = {};
  const result<client_run> plain = kavro::run_client(call);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->last_error.has_value());
  EXPECT_EQ(kavro::client_failure_message(*plain),
            "the client exited with status 3: DETAIL:  x | SCHEMA NAME:  x | TABLE NAME:  x | CONSTRAINT NAME:  x | "
            "LOCATION:  x");
}

// A client that stops reading (it failed, or is not a database client at all)
// is a failed write, not the run's end, and it is still waited for.
TEST_F(Client, AClientThatStopsReadingIsAFailedWrite) {
  const client_run r = run("head -c 10 >/dev/null; echo gone >&2", std::string(8 << 20, 'x'));
  ASSERT_FALSE(r.input.ok());
  EXPECT_EQ(r.input.error().message, "write error on the client's input: Broken pipe");
  EXPECT_TRUE(r.end.succeeded());
  EXPECT_EQ(r.last_lines, lines{"gone"});
}

// A command that does not read its input at all, while what was written fits in
// the pipe: no write fails, and yet the client never had the end of it.
TEST_F(Client, AClientThatExitsWithItsInputUnreadHasNotHadIt) {
  const client_run r = run("sleep 0.2", "START TRANSACTION;\nCOMMIT;\n");
  ASSERT_FALSE(r.input.ok());
  EXPECT_EQ(r.input.error().message, "it left 27 bytes unread");
  EXPECT_TRUE(r.end.succeeded());
}

// The run ignores SIGPIPE and, near its end, holds the signals that would end
// it; the client gets them as a shell would give them.
TEST_F(Client, TheClientGetsTheSignalsAtTheirDefaults) {
  const client_run piped = run("yes | head -c 1 >/dev/null; echo done");
  EXPECT_EQ(piped.last_lines, lines{"done"});  // not "yes: standard output: Broken pipe"

  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  const client_run held = run("kill -TERM $$; echo survived");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(held.end.signal, SIGTERM);
}

// The lines of its standard output that begin with the marker are kept, the
// marker taken off; its standard error is no answer.
TEST_F(Client, TheLinesOfTheMarkerAreKept) {
  const std::string long_id(kavro::marked_line_bytes + 10, 'f');
  const client_run r =
      run("cat >/dev/null; printf 'x\\nkavro-loaded a\\nkavro-loaded bb\\r\\n  kavro-loaded c\\n'; "
          "echo 'kavro-loaded err' >&2; printf 'kavro-loaded %s\\nkavro-loaded ' " +
              sh_quote(long_id),
          "SELECT 1;\n", "kavro-loaded ");
  ASSERT_EQ(r.marked.size(), 4u);
  EXPECT_EQ(r.marked[0].text, "a");
  EXPECT_EQ(r.marked[1].text, "bb");
  EXPECT_FALSE(r.marked[1].cut);
  EXPECT_EQ(r.marked[2].text, std::string(kavro::marked_line_bytes, 'f'));
  EXPECT_TRUE(r.marked[2].cut);
  EXPECT_EQ(r.marked[3].text, "");
}

// A process the client leaves behind with its output open does not keep the run
// waiting once the client itself has exited.
TEST_F(Client, WhatTheClientLeftBehindIsNotWaitedFor) {
  const auto start = std::chrono::steady_clock::now();
  const client_run r = run("sleep 20 & echo done");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.end.succeeded());
  EXPECT_EQ(r.last_lines, lines{"done"});
}

}  // namespace

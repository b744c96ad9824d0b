// --retries in process: which lines of a client's output each dialect calls a
// conflict, and a run whose client fails on one (a client of the test's own that
// answers as the real ones do) sent again with the same text after growing,
// jittered pauses, until it succeeds, fails otherwise, or the retries run out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sql/dialects.h"
#include "core/sql/sql_writer.h"
#include "in_process.h"
#include "kavro_test.h"

namespace {

namespace fs = std::filesystem;
using kavro::client_line;
using test_support::in_process_run;
using test_support::run_in_process;
using test_support::run_world;

using lines = std::vector<std::string>;

// Lines as the clients print them (MariaDB 10.11's mariadb, PostgreSQL 15's psql
// with VERBOSITY verbose, sqlite3), and what each dialect calls them.
TEST(RetryLines, EachDialectTellsConflictsFromOtherErrors) {
  struct line_case {
    std::string_view dialect;
    std::string line;
    client_line kind;
  };
  const std::vector<line_case> cases = {
      {"mysql", "ERROR 1213 (40001) at line 4: Deadlock found when trying to get lock; try restarting transaction",
       client_line::conflict},
      {"mysql", "ERROR 1213 (40001): Deadlock found when trying to get lock; try restarting transaction",
       client_line::conflict},
      {"mysql", "ERROR 1062 (23000) at line 20: Duplicate entry '4aabb7ec' for key 'PRIMARY'", client_line::error},
      {"mysql", "ERROR 1205 (HY000) at line 9: Lock wait timeout exceeded; try restarting transaction",
       client_line::error},
      {"mysql", "ERROR 2013 (HY000) at line 5: Lost connection to server during query", client_line::error},
      {"mysql", "ERROR 1045 (28000): Access denied for user 'billing'@'localhost' (using password: NO)",
       client_line::error},
      {"mysql", "ERROR at line 3: Unknown command '\\x'.", client_line::error},
      {"mysql", "ERROR: ASCII '\\0' appeared in the statement", client_line::error},
      {"mysql", "ERRORS 1213 (40001)", client_line::other},
      {"mysql", "--------------", client_line::other},
      {"mysql", "INSERT INTO flowcache(abon_id) VALUES (40001)", client_line::other},
      {"postgresql", "ERROR:  40P01: deadlock detected", client_line::conflict},
      {"postgresql", "ERROR:  40001: could not serialize access due to concurrent update", client_line::conflict},
      {"postgresql", "psql:<stdin>:12: ERROR:  40001: could not serialize access due to read/write dependencies",
       client_line::conflict},
      {"postgresql", "ОШИБКА:  40P01: обнаружена взаимоблокировка", client_line::conflict},
      {"postgresql", "ERROR:  23505: duplicate key value violates unique constraint \"flowload_pkey\"",
       client_line::error},
      {"postgresql", "FATAL:  57P01: terminating connection due to administrator command", client_line::error},
      // Without VERBOSITY verbose the code is not shown: an error, not a conflict.
      {"postgresql", "ERROR:  deadlock detected", client_line::error},
      {"postgresql", "psql: error: connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: No such file",
       client_line::error},
      {"postgresql", "DETAIL:  Process 22480 waits for ShareLock on transaction 727; blocked by process 22536.",
       client_line::other},
      {"postgresql", "HINT:  See server log for query details.", client_line::other},
      {"postgresql", "CONTEXT:  while updating tuple (0,2) in relation \"flowcache\"", client_line::other},
      {"postgresql", "LOCATION:  DeadLockReport, deadlock.c:1147", client_line::other},
      {"postgresql", "WARNING:  01000: a warning", client_line::other},
      {"postgresql", "40P01: deadlock detected", client_line::other},
      // SQLite waits on its busy timeout: nothing of its is retried.
      {"sqlite", "Runtime error near line 5: database is locked (5)", client_line::other},
      {"sqlite", "Error: near line 3: UNIQUE constraint failed: flowload.stream_id", client_line::other},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(std::string(c.dialect) + ": " + c.line);
    EXPECT_EQ(kavro::dialect_named(c.dialect)->writer().line_kind(c.line), c.kind);
  }
}

// What the test's client does on each call in turn: how it exits and what it
// says; past the last, it succeeds.
struct answer {
  int status = 0;
  lines said;
  std::vector<kavro::marked_line> marked;  // for --skip-loaded's question
};

const std::string deadlock =
    "ERROR 1213 (40001) at line 20: Deadlock found when trying to get lock; try restarting transaction";

class Retries : public test_support::program_test {
 protected:
  void SetUp() override {
    example = stream("s.ft", test_support::example_flows);
    ASSERT_FALSE(example.empty());
    write_table(test_support::example_table);
    world.client = [this](const kavro::client_call& call) -> kavro::result<kavro::client_run> {
      kavro::client_run r;
      const int fd = memfd_create("kavro-client", MFD_CLOEXEC);
      r.input = call.write_input(fd);
      std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
      if (::pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) text = "unread";
      ::close(fd);
      (call.marker.empty() ? loads : questions).push_back(text);
      const std::size_t n = calls++;
      if (n < answers.size()) {
        r.end.status = answers[n].status;
        r.last_lines = answers[n].said;
        r.marked = answers[n].marked;
        if (call.error_line)
          for (const std::string& line : answers[n].said)
            if (call.error_line(line)) r.last_error = line;
      }
      return r;
    };
  }

  in_process_run load(std::vector<std::string> args) {
    args.insert(args.end(), {"-i", table.string(), "--client", "billing", example.string()});
    return run_in_process(args, world);
  }

  fs::path example;
  run_world world;
  std::vector<answer> answers;
  std::size_t calls = 0;
  lines loads;      // the text of each load, in order
  lines questions;  // of --skip-loaded's questions
};

// Each retry is said with its pause; each pause is between half and all of 50 ms
// doubled for each retry before it, up to 3.2 s; the text is the same each time;
// -v counts the retries.
TEST_F(Retries, AConflictIsSentAgainAfterGrowingPausesUntilItSucceeds) {
  answers.assign(9, answer{1, {"--------------", "COMMIT", "--------------", deadlock}, {}});
  const in_process_run r = load({"-l", "-c", "-u", "-v", "--retries", "20"});
  EXPECT_EQ(r.status, 0) << testing::PrintToString(r.lines);
  ASSERT_EQ(loads.size(), 10u);
  for (const std::string& text : loads) EXPECT_EQ(text, loads[0]);
  ASSERT_EQ(r.pauses.size(), 9u);
  ASSERT_EQ(r.lines.size(), 10u);
  for (std::size_t i = 0; i < r.pauses.size(); ++i) {
    const double whole = std::min(0.05 * std::pow(2.0, static_cast<double>(i)), 3.2);
    EXPECT_GE(r.pauses[i], whole / 2) << i;
    EXPECT_LE(r.pauses[i], whole) << i;
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%.2f", r.pauses[i]);
    EXPECT_EQ(r.lines[i], "retry " + std::to_string(i + 1) + " of 20 in " + seconds +
                              " s: the database reported a conflict: " + deadlock);
  }
  EXPECT_NE(r.lines.back().find(", 9 retries, "), std::string::npos) << r.lines.back();

  // The jitter is the run's own: another start, other pauses; the same, the same.
  const std::vector<double> first = r.pauses;
  for (const std::uint64_t start : {1, 2}) {
    world.jitter_start = start;
    calls = 0;
    const in_process_run again = load({"-l", "-c", "-u", "--retries", "20"});
    EXPECT_EQ(again.status, 0);
    if (start == 1) {
      EXPECT_EQ(again.pauses, first);
    } else {
      EXPECT_NE(again.pauses, first);
    }
  }
}

// Only a conflict is retried: any other failure of the client, or a client that
// could not be told (SQLite's, a conflict without the code), fails the run at once,
// as without --retries.
TEST_F(Retries, AnythingButAConflictFailsAtOnce) {
  struct failure_case {
    std::vector<std::string> options;
    answer first;
    std::string said;
  };
  const std::vector<failure_case> cases = {
      {{},
       {1, {"ERROR 1062 (23000) at line 20: Duplicate entry 'x' for key 'PRIMARY'"}, {}},
       "the client exited with status 1: ERROR 1062 (23000) at line 20: Duplicate entry 'x' for key 'PRIMARY'"},
      {{},
       {1, {"ERROR 2013 (HY000) at line 5: Lost connection to server during query"}, {}},
       "the client exited with status 1: ERROR 2013 (HY000) at line 5: Lost connection to server during query"},
      {{},
       {1, {"ERROR 1045 (28000): Access denied for user 'billing'@'localhost'"}, {}},
       "the client exited with status 1: ERROR 1045 (28000): Access denied for user 'billing'@'localhost'"},
      // A client that printed a conflict and then exited 0 did not fail.
      {{"-v"}, {0, {deadlock}, {}}, ""},
      {{"--dialect", "sqlite"},
       {1, {"Runtime error near line 5: database is locked (5)"}, {}},
       "the client exited with status 1: Runtime error near line 5: database is locked (5)"},
      {{"--dialect", "postgresql"},
       {3, {"ERROR:  deadlock detected"}, {}},
       "the client exited with status 3: ERROR:  deadlock detected"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.first.said));
    answers = {c.first};
    calls = 0;
    loads.clear();
    std::vector<std::string> args = {"-l", "--retries", "5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const in_process_run r = load(args);
    EXPECT_EQ(loads.size(), 1u);
    EXPECT_TRUE(r.pauses.empty());
    if (c.said.empty()) {
      EXPECT_EQ(r.status, 0);
      ASSERT_EQ(r.lines.size(), 1u);
      EXPECT_NE(r.lines[0].find(", 0 retries, "), std::string::npos) << r.lines[0];
    } else {
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.lines, lines{c.said});
    }
  }
}

// Out of retries: a client failure with the last message; the stats count the
// retries of a run that failed as of one that succeeded.
TEST_F(Retries, WhenTheRetriesRunOutTheRunFailsSayingSo) {
  answers.assign(10, answer{1, {deadlock}, {}});
  const fs::path prom = dir / "kavro.prom";
  const in_process_run r = load({"-l", "-c", "--retries", "3", "--stats", prom.string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(loads.size(), 4u);
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[3],
            "the database reported a conflict after 3 retries: the client exited with status 1: " + deadlock);
  const std::string metrics = test_support::read_file(prom);
  EXPECT_NE(metrics.find("\nkavro_flow_last_run_client_retries 3\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nkavro_flow_last_run_success 0\n"), std::string::npos) << metrics;

  // With --retries 0, a conflict fails the run as any failure does.
  calls = 0;
  const in_process_run none = load({"-l", "-c", "--retries", "0", "--stats", prom.string()});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.lines, lines{"the client exited with status 1: " + deadlock});
  EXPECT_NE(test_support::read_file(prom).find("\nkavro_flow_last_run_client_retries 0\n"), std::string::npos);
  // Without --retries, no such metric.
  calls = 0;
  const in_process_run without = load({"-l", "-c", "--stats", prom.string()});
  EXPECT_EQ(without.status, 3);
  EXPECT_EQ(test_support::read_file(prom).find("client_retries"), std::string::npos);
}

// psql shows an error's code only when told to: a run with --retries tells it,
// one without does not, and the rest of the text is the same.
TEST_F(Retries, PsqlIsToldToShowTheCodeOnlyWithRetries) {
  const in_process_run plain = load({"-l", "-c", "-u", "--dialect", "postgresql"});
  const in_process_run told = load({"-l", "-c", "-u", "--dialect", "postgresql", "--retries", "1"});
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(told.status, 0);
  ASSERT_EQ(loads.size(), 2u);
  std::string want = loads[0];
  const std::string settings = "SET client_min_messages = warning;\n";
  ASSERT_NE(want.find(settings), std::string::npos) << want;
  want.insert(want.find(settings) + settings.size(), "\\set VERBOSITY verbose\n");
  EXPECT_EQ(loads[1], want);
}

// The transaction's end went to the client before it failed, the signals held
// from then: they are let go before the pause, so that a run told to stop while
// it waits stops.
TEST_F(Retries, HeldSignalsAreLetGoBeforeTheRetry) {
  std::string events;
  world.hold_signals = [&] { events += "hold "; };
  world.release_signals = [&] { events += "release "; };
  answers.assign(2, answer{1, {deadlock}, {}});
  const in_process_run r = load({"-l", "--retries", "5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(events, "hold release hold release hold ");
}

// With --skip-loaded each retry asks the journal again: a stream whose commit
// went in though the client failed (its answer lost) is left out, and a load
// with nothing left succeeds with no rows.
TEST_F(Retries, SkipLoadedAsksAgainBeforeEachRetry) {
  answers = {{0, {}, {}}, {1, {deadlock}, {}}, {0, {}, {}}, {1, {deadlock}, {}}};
  in_process_run r = load({"-l", "-c", "-u", "--skip-loaded", "--retries", "5"});
  EXPECT_EQ(r.status, 0) << testing::PrintToString(r.lines);
  EXPECT_EQ(questions.size(), 3u);
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[1], loads[0]);
  EXPECT_EQ(loads[2], loads[0]);

  // The first load's commit went in: the second question finds its stream.
  const std::size_t at = loads[0].find("VALUES\n('");
  ASSERT_NE(at, std::string::npos) << loads[0];
  const std::string stream_id = loads[0].substr(at + 9, 32);
  answers = {{0, {}, {}}, {1, {deadlock}, {}}, {0, {}, {{stream_id, false}}}};
  calls = 0;
  loads.clear();
  questions.clear();
  r = load({"-l", "-c", "-u", "--skip-loaded", "--retries", "5", "-v"});
  EXPECT_EQ(r.status, 0) << testing::PrintToString(r.lines);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_NE(loads[0].find("INSERT INTO flowload"), std::string::npos);
  EXPECT_EQ(loads[1].find("INSERT INTO flowload"), std::string::npos) << loads[1];
  EXPECT_EQ(loads[1].find("INSERT INTO flowcache"), std::string::npos) << loads[1];
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[1], example.string() + ": loaded before (its stream is in the journal), skipped");
  EXPECT_TRUE(r.lines[2].starts_with("0 flows read, 0 counted, 0 local addresses")) << r.lines[2];
  EXPECT_NE(r.lines[2].find(", 1 retry, "), std::string::npos) << r.lines[2];

  // Two streams: the first held at the first question, the second got in on the
  // load whose answer was lost. The second question names each by its place
  // among the run's inputs, not among those left after the first.
  const fs::path second = stream("t.ft", test_support::many_flows(2, 40, 700000));
  const auto id_of = [](const std::string& text, std::size_t n) {
    std::size_t row = text.find("VALUES\n(") + 6;
    for (std::size_t i = 0; i < n; ++i) row = text.find("\n('", row + 1);
    return text.substr(text.find("('", row) + 2, 32);
  };
  answers.clear();
  calls = 0;
  loads.clear();
  r = run_in_process({"-l", "-u", "-i", table.string(), "--client", "billing", "--skip-loaded", "--retries", "5", "-v",
                      example.string(), second.string()},
                     world);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(loads.size(), 1u);
  const std::string first_id = id_of(loads[0], 0), second_id = id_of(loads[0], 1);
  answers = {{0, {}, {{first_id, false}}}, {1, {deadlock}, {}}, {0, {}, {{first_id, false}, {second_id, false}}}};
  calls = 0;
  loads.clear();
  r = run_in_process({"-l", "-u", "-i", table.string(), "--client", "billing", "--skip-loaded", "--retries", "5", "-v",
                      example.string(), second.string()},
                     world);
  EXPECT_EQ(r.status, 0) << testing::PrintToString(r.lines);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_NE(loads[0].find(second_id), std::string::npos);
  EXPECT_EQ(loads[0].find(first_id), std::string::npos);
  EXPECT_EQ(loads[1].find("INSERT INTO flowload"), std::string::npos) << loads[1];
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0], example.string() + ": loaded before (its stream is in the journal), skipped");
  EXPECT_EQ(r.lines[2], second.string() + ": loaded before (its stream is in the journal), skipped");
}

}  // namespace

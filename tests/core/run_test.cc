// Whole runs in process, through the environment main hands over: the command
// line, statuses and messages, the clock and the time zone, what -v says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "in_process.h"
#include "kavro_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::archive_row;
using test_support::archive_run;
using test_support::in_process_run;
using test_support::run_in_process;
using test_support::run_world;
using test_support::transaction;
using test_support::upsert;

using lines = std::vector<std::string>;

using test_support::example_flows;
using test_support::example_rows;
using test_support::example_table;

// The fixture gives each test a flow stream and a subscriber table on disk. A test picks
// arguments, describes the surroundings in a run_world, calls run_in_process and compares four
// results: the exit status, standard output (out), the messages (lines) and the text written
// without being a message (text). Keeping the four apart is what lets a test show that no message
// slips into the SQL.
class Run : public test_support::program_test {
 protected:
  void SetUp() override {
    example = stream("s.ft", example_flows);
    // An empty path means the stream could not be made. A fatal failure in SetUp keeps the test
    // body from running, so no test goes on to report misleading differences from a run without
    // input.
    ASSERT_FALSE(example.empty());
    write_table(example_table);
  }
  // Changes the input alone and leaves the clock, time zone, output and client at the defaults of
  // run_world. It returns by value, so a test can go on to set further fields without touching
  // another test's world.
  run_world reading(const fs::path& in) const {
    run_world w;
    w.in = in;
    return w;
  }

  // Set by SetUp. Most tests feed it as standard input through reading(); some name it as an
  // operand instead.
  fs::path example;
};

TEST_F(Run, WorkedExampleForEachChoiceOfOptions) {
  struct opt_case {
    std::vector<std::string> args;
    std::string out;
    lines said;
  };
  // -l and -lc expect the same text because the example earns no upsert, which the -v summary
  // confirms with "0 upserts"; -c alone therefore gives a transaction with nothing in it. The
  // summary is compared whole, down to "0.250 s", so the elapsed time has to come from the run's
  // world and not from a real timer.
  const std::vector<opt_case> cases = {
      {{"-l"}, archive_run(example_rows), {}},
      {{"-lc"}, archive_run(example_rows), {}},
      {{"-c"}, transaction(""), {}},
      // Said, so that a job that forgot both does not pass for one that loaded.
      {{}, "", {"neither -l nor -c: the streams were read and checked, no SQL was written"}},
      {{"-v", "-l"},
       archive_run(example_rows),
       {"5 flows read, 4 counted, 3 local addresses (0 without a subscriber), 7000 octets, 56 packets, 3 rows and 0 "
        "upserts written, 1 file read, 0.250 s"}},
  };
  for (const opt_case& c : cases) {
    std::vector<std::string> args = c.args;
    // The table goes after the options of the case, so the case without options still runs with -i
    // and reaches the stream. No operand is given, which makes standard input, here the example,
    // the stream that is read.
    args.insert(args.end(), {"-i", table.string()});
    SCOPED_TRACE(testing::PrintToString(args));
    const in_process_run r = run_in_process(args, reading(example));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.lines, c.said);
    EXPECT_EQ(r.text, "");
  }
}

TEST_F(Run, EachFaultHasItsStatusAndOneMessageAndNoSql) {
  // The same flows exported in a format whose records lack a field the program needs. The stream
  // itself is valid, so the run gets past opening it and fails on the records, with status 255.
  const fs::path lacking = test_support::text2flow(dir, "v82.ft", example_flows, "-V 8.2");
  const fs::path bad_table = file("bad.txt", "count: 2\n167772165-7\n167772163 7\n");
  const fs::path not_a_stream = file("text.txt", "this is not a flow stream\n");
  const std::string t = table.string(), missing = (dir / "missing.txt").string();
  struct status_case {
    std::vector<std::string> args;
    fs::path in;
    int status;
    std::string said;
    // Empty by default, so the cases near the end, whose command line is well formed, can leave it
    // out: they expect a message without the hint about --help.
    std::string text = "";  // written as it is
  };
  // Every usage error is followed by where to learn the usage.
  const std::string help = "Try 'kavro_flow --help' for more information.\n";
  const std::vector<status_case> cases = {
      {{"-x", "-i", t}, example, 1, "invalid option -- 'x'", help},
      {{"-l", "-i"}, example, 1, "option requires an argument -- 'i'", help},
      {{"--frobnicate", "-l", "-i", t}, example, 1, "unrecognized option '--frobnicate'", help},
      {{"-l", "--dialect", "oracle", "-i", t},
       example,
       1,
       "--dialect oracle: the dialects are mysql (or mariadb), postgresql (or psql, postgres) and sqlite (or "
       "sqlite3)",
       help},
      {{"-l", "-i", t, "--dialect"}, example, 1, "option '--dialect' requires an argument", help},
      {{"-l", "-j", "0", "-i", t}, example, 1, "-j 0: the number of threads must be from 1 to 1024", help},
      {{"-l", "-j", "x", "-i", t}, example, 1, "-j x: the number of threads must be from 1 to 1024", help},
      {{"-l", "-n", "10.0.0.1/8", "-i", t},
       example,
       1,
       "network prefix '10.0.0.1/8': host bits are set (the network is 10.0.0.0/8)",
       help},
      {{"-l", "-n", "10.0.0.0/8", "-n", "12.0.0.0/6", "-i", t},
       example,
       1,
       "the local networks hold 83886080 addresses, more than the 67108864 (four /8 networks) that can be counted",
       help},
      {{"-u", "-i", t}, example, 1, "-u needs -l or -c: nothing would be loaded", help},
      {{"--client", "cat >/dev/null", "-i", t}, example, 1, "--client needs -l or -c: nothing would be loaded", help},
      // An empty command (an unset variable) would be a client that succeeds on nothing.
      {{"-l", "--client", " ", "-i", t},
       example,
       1,
       "--client needs a command: the database client the SQL is written to",
       help},
      {{"-l", "--skip-loaded", "-i", t, "x"},
       example,
       1,
       "--skip-loaded needs -u and --client: the journal is asked through the client",
       help},
      {{"-l", "-u", "--skip-loaded", "-i", t, "x"},
       example,
       1,
       "--skip-loaded needs -u and --client: the journal is asked through the client",
       help},
      {{"-l", "-u", "--client", "cat", "--skip-loaded", "-i", t},
       example,
       1,
       "--skip-loaded and - cannot go together: a run that leaves a stream out reads the rest again, and standard "
       "input cannot be read twice",
       help},
      {{"-l", "--stat", "s.prom", "-i", t}, example, 1, "option '--stat' is ambiguous: --stats or --stats-label", help},
      {{"--tables-ahead", "1", "-l", "-i", t, example.string()},
       example,
       1,
       "--tables-ahead reads no input: " + example.string() + " would not be loaded",
       help},
      {{"--tables-ahead", "1", "-c", "-i", t}, example, 1, "--tables-ahead needs -l or -u: no table to make", help},
      {{"--tables-ahead", "1", "-l", "--no-create"},
       example,
       1,
       "--tables-ahead makes the tables that --no-create leaves out: give one",
       help},
      {{"--tables-ahead", "1", "-l", "--client", "mariadb"},
       example,
       1,
       "--tables-ahead writes its text on standard output: pipe it into the client, without --client, --move-to, "
       "--quarantine or --skip-loaded",
       help},
      // Text on standard output is gone once written: nothing could send it again.
      {{"-l", "--retries", "3", "-i", t},
       example,
       1,
       "--retries needs --client: only a load the run hands to the client itself can be sent again",
       help},
      {{"--tables-ahead", "1", "-l", "--retries", "3"},
       example,
       1,
       "--retries needs --client: only a load the run hands to the client itself can be sent again",
       help},
      {{"-l", "--client", "cat", "--retries", "101", "-i", t},
       example,
       1,
       "--retries 101: the retries must be from 0 to 100",
       help},
      {{"-l", "--client", "cat", "--retries", "-1", "-i", t},
       example,
       1,
       "--retries -1: the retries must be from 0 to 100",
       help},
      {{"-l", "--client", "cat", "--retries", "", "-i", t},
       example,
       1,
       "--retries : the retries must be from 0 to 100",
       help},
      {{"-l", "--client", "cat", "-i", t, "--retries"}, example, 1, "option '--retries' requires an argument", help},
      {{"--tables-ahead", "367", "-l"}, example, 1, "--tables-ahead 367: the days ahead must be from 0 to 366", help},
      {{"--tables-ahead", "-1", "-l"}, example, 1, "--tables-ahead -1: the days ahead must be from 0 to 366", help},
      {{"--tables-ahead", "", "-l"}, example, 1, "--tables-ahead : the days ahead must be from 0 to 366", help},
      {{"-l"}, example, 255, "no subscriber table given: use -i FILE"},
      {{"-l", "-i", missing}, example, 255, "Error open file " + missing + ": No such file or directory"},
      {{"-l", "-i", dir.path.string()}, example, 255, "Error open file " + dir.path.string() + ": Is a directory"},
      {{"-l", "-i", bad_table.string()},
       example,
       2,
       bad_table.string() + ":3: entry 2: '-' must follow the ip directly"},
      {{"-l", "-c", "-i", t}, lacking, 255, "Flow record missing required field for format."},
      {{"-l", "-i", t}, not_a_stream, 1, "bad magic number (not a flow-tools stream); ftio_init(): failed"},
      {{"-i", t}, not_a_stream, 1, "bad magic number (not a flow-tools stream); ftio_init(): failed"},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " < " + c.in.filename().string());
    const in_process_run r = run_in_process(c.args, reading(c.in));
    EXPECT_EQ(r.status, c.status);
    // This covers faults found while the stream is being read as well as those in the command
    // line: a run that fails midway must not leave part of a load on standard output, where a
    // client reading the pipe would execute it.
    EXPECT_EQ(r.out, "");
    // Comparing with a vector of one element also fails on a second message, so a fault that is
    // reported twice, at two levels of the program, is caught here.
    EXPECT_EQ(r.lines, lines{c.said});
    EXPECT_EQ(r.text, c.text);
  }
}

// A label of every sample of --stats is a Prometheus label that the server does
// not set itself and the program's own metrics do not use, with a UTF-8 value.
TEST_F(Run, StatsLabelsThatPrometheusWouldNotTakeAreRefused) {
  const std::string t = table.string();
  const std::string help = "Try 'kavro_flow --help' for more information.\n";
  struct label_case {
    std::vector<std::string> labels;
    std::string said;  // "": taken
  };
  // Spaces, quotes, a backslash and a newline are accepted in a value, since the refusals concern
  // the name, an empty value and the encoding. A single leading underscore is a legal name, while
  // two are reserved. In the last case each label is fine by itself, and the message names the
  // second one, site=b.
  const std::vector<label_case> cases = {
      {{"site=north"}, ""},
      {{"_x1=a b \"c\" \\ d\ne", "site=\xc3\xa9"}, ""},
      {{"site"}, "--stats-label site: not NAME=VALUE"},
      {{"=north"}, "--stats-label =north: the label has no name"},
      {{"1site=a"}, "--stats-label 1site=a: a label name is letters, digits and _, and does not begin with a digit"},
      {{"si-te=a"}, "--stats-label si-te=a: a label name is letters, digits and _, and does not begin with a digit"},
      {{"job=billing"}, "--stats-label job=billing: Prometheus gives every sample its own job label"},
      {{"instance=a"}, "--stats-label instance=a: Prometheus gives every sample its own instance label"},
      {{"__name__=a"}, "--stats-label __name__=a: label names beginning with __ are Prometheus's own"},
      {{"outcome=a"}, "--stats-label outcome=a: the label outcome is one of kavro_flow's own metrics"},
      {{"table=a"}, "--stats-label table=a: the label table is one of kavro_flow's own metrics"},
      {{"site="}, "--stats-label site=: the value is empty, which Prometheus takes as no label"},
      {{"site=\xff"}, "--stats-label site=\xff: the value is not UTF-8"},
      {{"site=\xc0\xaf"}, "--stats-label site=\xc0\xaf: the value is not UTF-8"},          // overlong
      {{"site=\xed\xa0\x80"}, "--stats-label site=\xed\xa0\x80: the value is not UTF-8"},  // a surrogate
      {{"site=\xe2\x82"}, "--stats-label site=\xe2\x82: the value is not UTF-8"},          // cut short
      {{"site=a", "site=b"}, "--stats-label site=b: the label site is given twice"},
  };
  for (const label_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.labels));
    std::vector<std::string> args = {"-l", "-i", t, "--stats", (dir / "s.prom").string()};
    // One --stats-label per label, in the order of the case, because the check for a repeated name
    // reports the later one.
    for (const std::string& l : c.labels) args.insert(args.end(), {"--stats-label", l});
    const in_process_run r = run_in_process(args, reading(example));
    // An empty `said` means the label is taken, and it decides the three expectations together:
    // status 0, no message and no help hint, or else status 1, that one message and the hint.
    EXPECT_EQ(r.status, c.said.empty() ? 0 : 1);
    EXPECT_EQ(r.lines, c.said.empty() ? lines{} : lines{c.said});
    EXPECT_EQ(r.text, c.said.empty() ? "" : help);
  }
}

// With --client the SQL goes to the client, standard output stays empty, and the
// run succeeds only if the client does, saying how it failed otherwise.
TEST_F(Run, TheClientGetsTheSqlAndTheRunTellsItsOutcome) {
  const fs::path got = dir / "got.sql";
  // The path becomes part of a shell command, so it is quoted against characters the shell would
  // interpret. cat reads to the end of its input, which means that whatever a case appends after
  // it runs when the client already has the whole load.
  const std::string take = "cat > " + test_support::sh_quote(got);
  struct client_case {
    std::string command;
    int status;
    lines said;
  };
  // What a successful client prints, on either stream, is not passed on: the second case expects
  // no message. On failure the message carries what the client wrote to standard error, or notes
  // that it said nothing. Each way of failing gives status 3, including exit status 0 from a
  // client that left SQL unread.
  const std::vector<client_case> cases = {
      {take, 0, {}},
      {take + "; echo 'Query OK' ; echo 'a warning' >&2", 0, {}},
      {take + "; echo \"ERROR 1146 (42S02) at line 9: Table 'billing.flowcache' doesn't exist\" >&2; exit 1",
       3,
       {"the client exited with status 1: ERROR 1146 (42S02) at line 9: Table 'billing.flowcache' doesn't exist"}},
      {take + "; kill -KILL $$", 3, {"the client was killed by signal 9 (SIGKILL), saying nothing"}},
      // A command that does not read its input: whether it went before the SQL was
      // written or after, it did not have the transaction's end.
      {"head -c 10 >/dev/null", 3, {"the client exited with status 0 before it had read all the SQL ("}},
      {"true", 3, {"the client exited with status 0 before it had read all the SQL ("}},
  };
  // The client runs behind a pipe, and `head` and `true` may be gone while SQL is still being
  // written. With the default action SIGPIPE would kill the whole test process; ignored, the write
  // fails with EPIPE and the run can report it.
  std::signal(SIGPIPE, SIG_IGN);  // as the program does
  for (const client_case& c : cases) {
    SCOPED_TRACE(c.command);
    // Otherwise the SQL of the previous case could satisfy the comparison at the end of the loop
    // although this client wrote nothing.
    fs::remove(got);
    const in_process_run r = run_in_process({"-l", "-i", table.string(), "--client", c.command}, reading(example));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // An expected message that ends in "(" is a beginning only. What follows depends on timing: if
    // the client leaves after the SQL went into the pipe, the message counts the bytes unread, and
    // if it leaves earlier, the write fails with a broken pipe.
    if (c.said.size() == 1 && c.said[0].ends_with("(")) {
      ASSERT_EQ(r.lines.size(), 1u);
      EXPECT_TRUE(r.lines[0].starts_with(c.said[0]) &&
                  (r.lines[0].ends_with(" bytes unread)") || r.lines[0].ends_with("input: Broken pipe)")))
          << r.lines[0];
    } else {
      EXPECT_EQ(r.lines, c.said);
    }
    // Checked for the clients that fail as well: they exit with 1 or are killed after cat has
    // finished, so the file must hold the complete transaction even though the run ends with
    // status 3.
    if (c.command.starts_with(take)) {
      EXPECT_EQ(test_support::read_file(got), archive_run(example_rows));
    }
  }
}

// The signals that would end the run are held from just before the client is
// handed the transaction's end: what it gets after that moment is COMMIT alone.
// A client that cannot be started fails the run with a status of its own.
TEST_F(Run, SignalsAreHeldJustBeforeTheClientHasTheCommit) {
  const fs::path got = dir / "got.sql";
  // Left without a value until the hook runs, which tells a hook that was not called from one
  // called when the file was still empty.
  std::optional<std::uintmax_t> held_at;
  run_world w = reading(example);
  // The size of the file at this moment is the number of bytes the client already has. SQL still
  // held in a buffer of the program would not be counted and would show up after the mark, next to
  // COMMIT.
  w.hold_signals = [&] { held_at = fs::file_size(got); };
  // Takes the place of starting a process, so the command "billing" is not executed. It has
  // write_input send the SQL straight into a file and leaves the rest of client_run at its
  // defaults, which the run accepts as success.
  w.client = [&](const kavro::client_call& call) -> kavro::result<kavro::client_run> {
    // The file has to exist before write_input is called, because the hold_signals hook asks for
    // its size during that call. The descriptor is closed when the lambda returns, before the test
    // reads the file back.
    const kavro::unique_fd fd(::open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    kavro::client_run r;
    r.input = call.write_input(fd.get());
    return r;
  };
  const in_process_run r = run_in_process({"-l", "-c", "-u", "-i", table.string(), "--client", "billing"}, w);
  EXPECT_EQ(r.status, 0) << testing::PrintToString(r.lines);
  const std::string sent = test_support::read_file(got);
  ASSERT_TRUE(held_at.has_value());
  // substr throws when it starts beyond the end of the string, so this must be a fatal check.
  ASSERT_LE(*held_at, sent.size());
  EXPECT_EQ(sent.substr(*held_at), "COMMIT;\n");

  // The client reports a failure of its own instead of a client_run. Its text must reach the user
  // unchanged as the single message, and the kind `client` is what turns into status 3.
  w.client = [](const kavro::client_call&) -> kavro::result<kavro::client_run> {
    return kavro::failure{kavro::failure_kind::client,
                          "--client: cannot start /bin/sh: Resource temporarily unavailable"};
  };
  const in_process_run unstarted = run_in_process({"-l", "-i", table.string(), "--client", "billing"}, w);
  EXPECT_EQ(unstarted.status, 3);
  EXPECT_EQ(unstarted.lines, lines{"--client: cannot start /bin/sh: Resource temporarily unavailable"});
}

// --skip-loaded asks the client first, with a marker to answer by: a client that
// fails on the question fails the run before any of the load is written, and
// lines that do not name one of the run's streams hold none of them back.
TEST_F(Run, SkipLoadedAsksTheClientBeforeTheLoad) {
  // One entry for each call of the client, in order, so the test can tell both how many calls
  // there were and which came first.
  std::vector<std::string> markers;
  std::string load;
  // The stream is named as an operand, since --skip-loaded refuses standard input. An empty
  // standard input makes sure the flows can come from nowhere else.
  run_world w = reading("/dev/null");
  // Builds a client that answers the question with the given exit status and lines. The returned
  // lambda holds those two by value, because the parameters are gone by the time the run calls it;
  // markers and load are references, so the test sees what was recorded.
  const auto client = [&](int question_status, std::vector<kavro::marked_line> answer) {
    return [&markers, &load, question_status, answer](const kavro::client_call& call) {
      markers.push_back(call.marker);
      kavro::client_run r;
      // write_input needs a real descriptor. A file in memory takes the text whole, without a
      // process at the other end and without a pipe that could fill up and block.
      const int fd = memfd_create("kavro-client", MFD_CLOEXEC);
      r.input = call.write_input(fd);
      // The marker tells the two calls apart: it is set when the client is asked about the journal
      // and empty when it is handed the load.
      if (call.marker.empty()) {
        // Seeking to the end gives the size, and pread then reads from offset 0 whatever the
        // position. A short read leaves "unread", which fails both checks made on load below: it
        // is not empty, and it has no INSERT.
        load.resize(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
        if (::pread(fd, load.data(), load.size(), 0) != static_cast<ssize_t>(load.size())) load = "unread";
      } else {
        // last_lines is filled whatever the status is. The second run, where the question
        // succeeds, expects no message, which shows that these lines are told for a failed client
        // only.
        r.end.status = question_status;
        r.last_lines = {"ERROR: the database is down"};
        r.marked = answer;
      }
      ::close(fd);
      return kavro::result<kavro::client_run>(r);
    };
  };
  const std::vector<std::string> args = {
      "-l", "-u", "-i", table.string(), "--client", "billing", "--skip-loaded", example.string()};
  w.client = client(1, {});
  const in_process_run failed = run_in_process(args, w);
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(failed.lines, lines{"asked which streams the load journal holds, the client exited with status 1: ERROR: "
                                "the database is down"});
  // One call, and it is the question: the run stopped before it handed over a load.
  EXPECT_EQ(markers, std::vector<std::string>{"kavro_flow held stream "});
  EXPECT_EQ(load, "");

  markers.clear();
  // None of these marked lines names the stream of this run, so the stream has to be loaded: a
  // name that belongs to no stream here, an empty name, and a line whose flag is set.
  w.client = client(0, {{"0123456789abcdef0123456789abcdef", false}, {"", false}, {"x", true}});
  const in_process_run loaded = run_in_process(args, w);
  EXPECT_EQ(loaded.status, 0) << testing::PrintToString(loaded.lines);
  EXPECT_EQ(loaded.lines, lines{});
  // The question comes first and the load second, with an empty marker.
  EXPECT_EQ(markers, (std::vector<std::string>{"kavro_flow held stream ", ""}));
  EXPECT_NE(load.find("INSERT INTO flowload"), std::string::npos) << load;
}

// No arguments at all: the usage text, on standard error too.
TEST_F(Run, NoArgumentsGiveTheUsageOnStandardError) {
  const in_process_run r = run_in_process({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.text,
            "Too few parameters, usage:\nkavro_flow -<lc>\nc - if you want to print cash queries\n"
            "l - if you want to print archive queries\nTry 'kavro_flow --help' for more information.\n");
}

// Each run of `cases` ends with its status, nothing on standard output and `said`
// as its last message.
struct last_line_case {
  std::vector<std::string> args;
  int status;
  std::string said;
  std::string text = "";  // written as it is
};

// Compares the last message alone, so earlier messages do not fail a case. The function returns
// void because ASSERT_FALSE needs that; a run without messages leaves this function, skipping the
// remaining cases, and back() is not called on an empty vector.
void expect_last_line(const std::vector<last_line_case>& cases, const run_world& world) {
  for (const last_line_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const in_process_run r = run_in_process(c.args, world);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), c.said);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(Run, OptionsThatTakeNoArgumentOrDoNotExistAreRefused) {
  const std::string t = table.string();
  const std::string help = "Try 'kavro_flow --help' for more information.\n";
  // Long options may be shortened, which is why --stat above is ambiguous and not unknown. --helpx
  // is longer than the option it resembles, so it is no abbreviation and must not be taken for
  // --help.
  expect_last_line({{{"--help=x"}, 1, "option '--help' doesn't allow an argument", help},
                    {{"--version=1", "-l", "-i", t}, 1, "option '--version' doesn't allow an argument", help},
                    {{"--helpx"}, 1, "unrecognized option '--helpx'", help}},
                   reading(example));
}

TEST_F(Run, AnEmptyOperandOrStandardInputNamedTwiceIsRefused) {
  const std::string t = table.string();
  // The two refusals differ in their text: the empty operand expects no help hint, the repeated
  // "-" does.
  expect_last_line(
      {// An unset variable in a cron script.
       {{"-l", "-i", t, ""}, 1, "an empty operand: no file has an empty name"},
       {{"-l", "-i", t, "-", "-"},
        1,
        "standard input is named twice: a file is read once",
        "Try 'kavro_flow --help' for more information.\n"}},
      reading(example));
}

// Without -l or -c the table is still read and its subscribers told; the file
// named, not standard input, is the one file read.
TEST_F(Run, SummaryWithoutSqlTellsTheAddressesWithoutASubscriber) {
  // Two entries for a stream with three local addresses, so one address is left without a
  // subscriber. The table is complete by its own count and gives no warning.
  const fs::path partial = file("partial.txt", "count: 2\n167772165-7\n167772163-7\n");
  expect_last_line({{{"-v", "-i", partial.string(), example.string()},
                     0,
                     "5 flows read, 4 counted, 3 local addresses (1 without a subscriber), 7000 octets, 56 packets, 0 "
                     "rows and 0 upserts written, 1 file read, 0.250 s"}},
                   reading(example));
}

// The texts asked for, written or not.
TEST_F(Run, HelpOrVersionThatCannotBeWrittenFailsTheRun) {
  for (const char* text : {"--help", "--version"}) {
    run_world full;
    // Every write to /dev/full fails with ENOSPC. The program has to check the result of writing,
    // up to the last flush, or the loss would go unnoticed and the status would be 0.
    full.out = "/dev/full";
    const in_process_run r = run_in_process({text}, full);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(r.lines, lines{"write error on standard output: No space left on device"});
  }
}

TEST_F(Run, HelpAndVersionGoToStandardOutput) {
  // In the third set --help stands between other options, with a table that does not exist: the
  // text is printed and the table is not opened.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--version"}, {"-l", "--help", "-i", "/nonexistent"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const in_process_run r = run_in_process(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.lines.empty() && r.text.empty());
    if (args[0] == "--version") {
      EXPECT_EQ(r.out, "kavro_flow " KAVRO_VERSION "\n");
    } else {
      EXPECT_TRUE(r.out.starts_with("Usage: kavro_flow [-l] [-c] [-u] -i FILE")) << r.out;
      // The search text begins with a newline and two spaces, so an option must start a line of
      // the list and a mention within a sentence does not count. The space that ends most names
      // keeps "--stats FILE" apart from "--stats-label" and "-s N" from "-s EXPORTER=N".
      for (const char* opt :
           {" -l ", " -c ", " -u ", " -i FILE ", " -n PREFIX ", " -s N ", " -s EXPORTER=N ", " -e EXPORTER", " -j N ",
            " -a ", " -v ", " --client COMMAND ", " --stats FILE ", " --stats-label NAME=VALUE ", " --move-to DIR ",
            " --quarantine DIR ", " --retries N ", " --help ", " --version "})
        EXPECT_NE(r.out.find(std::string("\n ") + opt), std::string::npos) << opt;
    }
  }
}

// --dialect takes a dialect by its name and by the names of its clients (the
// README's), each the same text; --help lists them, the default first.
TEST_F(Run, DialectsByTheirNamesAndTheirClients) {
  // The order matters twice: the first dialect is compared with the default, and the names within
  // each are joined in this order to find them in the help.
  const std::vector<std::vector<std::string>> dialects = {
      {"mysql", "mariadb"}, {"postgresql", "psql", "postgres"}, {"sqlite", "sqlite3"}};
  const std::string help = run_in_process({"--help"}).out;
  const in_process_run by_default = run_in_process({"-l", "-c", "-u", "-i", table.string()}, reading(example));
  std::vector<std::string> texts;
  for (const std::vector<std::string>& names : dialects) {
    std::string text, listed;
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const in_process_run r =
          run_in_process({"-l", "-c", "-u", "--dialect", name, "-i", table.string()}, reading(example));
      EXPECT_EQ(r.status, 0) << testing::PrintToString(r.lines);
      // The output for the first name becomes the reference that the other names of the same
      // dialect must reproduce.
      if (text.empty()) text = r.out;
      EXPECT_EQ(r.out, text);
      // Rebuilds the entry as --help prints it: a new line with its indent, then the names joined
      // by commas, such as "mysql, mariadb".
      listed += (listed.empty() ? "\n                " : ", ") + name;
    }
    texts.push_back(text);
    EXPECT_NE(help.find(listed + ": "), std::string::npos) << listed;
  }
  // Equal texts collapse in the set, so its size matches the number of dialects only if they
  // differ from one another. Without this, a --dialect that was accepted and then ignored would
  // pass the loop.
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), dialects.size());
  EXPECT_EQ(by_default.out, texts.front());
  // find returns npos, the largest value, for text it does not find, so this comparison could pass
  // with the postgresql entry absent. The check of each entry in the loop is what rules that out.
  EXPECT_LT(help.find("mysql, mariadb: "), help.find("postgresql, "));
}

// --tables-ahead writes the creation of the tables of the local date and of the
// days after it, and reads neither the input nor a subscriber table; a load
// with --no-create then writes none.
TEST_F(Run, TablesAheadAreMadeWithoutALoad) {
  using test_support::create_table;
  const std::string journal = test_support::journal_table();
  struct ahead_case {
    std::vector<std::string> args;
    std::int64_t utc_offset;
    std::string out;
    lines said;
  };
  // N days ahead means N + 1 tables, since the current local date counts: 0 gives one, and 2 gives
  // the 5th, 6th and 7th of March 2019, named day first. -u adds the journal, -c adds no table,
  // and -u alone gives the journal without a dated table. With --archive-id the tables are created
  // in their other form.
  const std::vector<ahead_case> cases = {
      {{"--tables-ahead", "0", "-l"}, 0, create_table(), {}},
      {{"--tables-ahead", "2", "-l", "-u", "-c", "-v"},
       0,
       create_table() + create_table("06032019") + create_table("07032019") + journal,
       {"written: the creation, where missing, of flowstat_05032019 to flowstat_07032019 and flowload"}},
      // 10:00 UTC is the 6th from UTC+14 on.
      {{"--tables-ahead", "1", "-l", "--archive-id", "-i", "/nonexistent"},
       14 * 3600,
       create_table("06032019", true) + create_table("07032019", true),
       {}},
      {{"--tables-ahead", "1", "-u", "-v"}, 0, journal, {"written: the creation, where missing, of flowload"}},
  };
  for (const ahead_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A path that does not exist would fail the run as soon as the input was opened, so success
    // shows that it was left alone.
    run_world w = reading(dir / "no such input");
    w.utc_offset = c.utc_offset;
    const in_process_run r = run_in_process(c.args, w);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r.lines);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.lines, c.said);
  }
  // The monitoring sees a run that succeeded and loaded nothing.
  const fs::path stats = dir / "kavro.prom";
  const in_process_run with_stats = run_in_process({"--tables-ahead", "0", "-l", "-u", "--stats", stats.string()});
  EXPECT_EQ(with_stats.status, 0) << testing::PrintToString(with_stats.lines);
  const std::string metrics = test_support::read_file(stats);
  // The newlines around the sample make the whole line match, so a value such as 10 or a longer
  // metric name would not pass for it.
  EXPECT_NE(metrics.find("\nkavro_flow_last_run_success 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nkavro_flow_last_run_rows_written{table=\"flowload\"} 0\n"), std::string::npos) << metrics;

  const in_process_run load =
      run_in_process({"-l", "-c", "-u", "--no-create", "--archive-id", "-i", table.string()}, reading(example));
  EXPECT_EQ(load.status, 0) << testing::PrintToString(load.lines);
  EXPECT_EQ(load.out.find("CREATE"), std::string::npos) << load.out;
  // Guards the check above it: output without any CREATE would also be what an empty load gives.
  EXPECT_NE(load.out.find(test_support::insert_line()), std::string::npos) << load.out;
}

TEST_F(Run, LocalNetworksChooseWhatCounts) {
  const fs::path s = test_support::text2flow(dir, "nets.ft",
                                             "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n"
                                             "100.64.0.1,8.8.8.8,1000,1,1,1,6\n"
                                             "8.8.8.8,203.0.113.7,600000,2,1,1,6\n"
                                             "10.0.0.5,100.127.255.255,50,1,1,1,6\n"
                                             "100.128.0.0,203.0.114.1,9,9,1,1,6\n"
                                             "100.64.0.1,203.0.113.7,1,1,1,1,6\n");
  // Dotted and decimal entries; 10.0.0.5 is outside the networks below.
  const fs::path t = file("nets.txt", "count: 3\n100.64.0.1-11\n3405803783-12\n10.0.0.5-13\n");
  const std::string two_networks = archive_run(
      {{0, 1686110207, 50, 1}, {12, 3405803783, 600000, 2}, {11, 1681915905, 1001, 2}}, upsert(12, 600000, 2));
  struct net_case {
    std::vector<std::string> networks;
    std::string out;
  };
  const std::vector<net_case> cases = {
      {{}, archive_run({{13, 167772165, 50, 1}})},
      {{"-n", "10.0.0.0/8"}, archive_run({{13, 167772165, 50, 1}})},
      {{"-n", "100.64.0.0/10", "-n", "203.0.113.0/24"}, two_networks},
      // Overlaps and repeats are merged.
      {{"-n", "203.0.113.0/24", "-n", "100.64.0.0/16", "-n", "100.64.0.0/10", "-n", "203.0.113.0/24"}, two_networks},
  };
  for (const net_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.networks));
    std::vector<std::string> args = {"-l", "-c", "-i", t.string()};
    args.insert(args.end(), c.networks.begin(), c.networks.end());
    const in_process_run r = run_in_process(args, reading(s));
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r.lines);
    EXPECT_TRUE(r.lines.empty()) << testing::PrintToString(r.lines);
    EXPECT_EQ(r.out, c.out);
  }
}

// Warnings about the table are messages, and the run goes on; standard output holds
// SQL only.
TEST_F(Run, TableWarningsAreMessagesAndTheRunGoesOn) {
  struct warn_case {
    std::string table, warning;
  };
  const std::vector<warn_case> cases = {
      {"count: 5\n167772165-7 167772163-7\n167772168-9\n", ": EOF after 3 of 5 entries"},
      {"count: 3\n167772165-7\n167772163-7\n167772168-9\n\nleft over\n",
       ":6: text after the last of 3 entries ignored"},
  };
  for (const warn_case& c : cases) {
    SCOPED_TRACE(c.warning);
    const fs::path w = file("w.txt", c.table);
    const in_process_run r = run_in_process({"-l", "-i", w.string()}, reading(example));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, lines{w.string() + c.warning});
    EXPECT_EQ(r.out, archive_run(example_rows));
  }
}

// The clock is read once, and every time column of the run and the table's date
// come from that reading. A clock outside what the dialect's time columns hold
// (MySQL's INT UNSIGNED, the others' 64-bit integers; none before 1970) is
// refused before anything is read. A TZ that names no zone is said.
TEST_F(Run, OneClockReadingWithinWhatTheTablesHold) {
  // The end of the message for the default dialect, shared by the clock before 1970 and the one
  // too late: 4294967295, or 2^32 - 1, is the last second that fits.
  const std::string outside =
      " s since 1970, outside what the tables' INT UNSIGNED time columns hold (1970-01-01 to 2106-02-07 "
      "06:28:15 UTC)";
  struct clock_case {
    std::int64_t now;
    std::int64_t utc_offset;
    std::optional<std::string> tz;
    int status;
    std::string date;  // of the table, when the run succeeds
    lines said;
    std::string dialect = "";  // "": the default
  };
  // 1551830399 is 23:59:59 UTC on 5 March 2019, so an offset of one second moves the table to the
  // 6th although TZ still says UTC0: the date follows utc_offset. 4294967296 is refused by the
  // default dialect and accepted by postgresql, whose column is wider. The misspelt zone gives a
  // message, but the run still succeeds.
  const std::vector<clock_case> cases = {
      {1551830399, 0, "UTC0", 0, "05032019", {}},
      {1551830399, 1, "UTC0", 0, "06032019", {}},  // the local date, a second past midnight
      {-3600, 0, "UTC", 1, "", {"the clock reads -3600" + outside}},
      {4294967296, 0, "UTC", 1, "", {"the clock reads 4294967296" + outside}},
      {4294967295, 0, "UTC", 0, "07022106", {}},
      {4294967296, 0, "UTC", 0, "07022106", {}, "postgresql"},
      {5000000000, 0, "UTC", 0, "11062128", {}, "sqlite"},
      {-1,
       0,
       "UTC",
       1,
       "",
       {"the clock reads -1 s since 1970, outside what the tables' bigint time columns hold (from 1970-01-01 on)"},
       "postgresql"},
      {-1,
       0,
       "UTC",
       1,
       "",
       {"the clock reads -1 s since 1970, outside what the tables' INTEGER time columns hold (from 1970-01-01 on)"},
       "sqlite"},
      {1551780000,
       0,
       "Europe/Moskow",
       0,
       "05032019",
       {"TZ=Europe/Moskow names no time zone that exists here: dates would be those of UTC"}},
      {1551780000, 0, "Europe/Moscow", 0, "05032019", {}},
      {1551780000, 0, std::nullopt, 0, "05032019", {}},
  };
  for (const clock_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + " " + c.tz.value_or("(no TZ)") + " " + c.dialect);
    run_world w = reading(example);
    w.now = c.now;
    w.utc_offset = c.utc_offset;
    w.tz = c.tz;
    std::vector<std::string> args = {"-l", "-c", "-i", table.string()};
    // The option is left out for an empty dialect, so those cases test the default itself and not
    // a dialect named explicitly.
    if (!c.dialect.empty()) args.insert(args.end(), {"--dialect", c.dialect});
    const in_process_run r = run_in_process(args, w);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.lines, c.said);
    // Holds for refused clocks too: the value that was checked is the value the message quotes,
    // with no second reading that could differ.
    EXPECT_EQ(r.clock_readings, 1);
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    } else if (c.dialect.empty()) {
      EXPECT_EQ(r.out, archive_run(example_rows, "", c.date, c.now));
    } else {
      // The full text is compared for the default dialect; for the others it is enough that the
      // table has the right date and the rows carry the exact time. The separator after the
      // number, a tab for postgresql and a comma for sqlite, keeps a longer number from matching.
      EXPECT_NE(r.out.find("CREATE TABLE IF NOT EXISTS flowstat_" + c.date + " ("), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(std::to_string(c.now) + (c.dialect == "postgresql" ? "\t" : ",")), std::string::npos)
          << r.out;
    }
  }
}

}  // namespace

// The real kavro_flow binary, driven as a pipeline would drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kavro_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::archive_row;
using test_support::archive_run;
using test_support::cmd_result;
using test_support::create_table;
using test_support::flow_cmd;
using test_support::run_cmd;
using test_support::sh_quote;
using test_support::transaction;
using test_support::upsert;

// Both helpers build a shell line, in which ARGS stand as given and only the input path is quoted,
// so callers must put paths inside ARGS through sh_quote themselves. The SQL carries the time of
// the run (the day is in the table's name, the moment in cur_time), so a test that compares SQL
// needs the frozen clock; flow() serves where no SQL is expected.
class KavroFlow : public test_support::program_test {
 protected:
  // kavro_flow ARGS < IN.
  static cmd_result flow(const std::string& args, const fs::path& in) {
    return test_support::run_flow(args + " < " + sh_quote(in));
  }
  // The same with the clock frozen at the tests' run time, in UTC.
  static cmd_result flow_at_run_time(const std::string& args, const fs::path& in) {
    return test_support::run_flow_at(args + " < " + sh_quote(in));
  }
};

// The fixture streams of one folder of the corpus.
std::vector<fs::path> fixture_streams(const std::string& folder) {
  std::vector<fs::path> streams;
  // The iterator throws if the folder is not there, so the tests that call this put
  // KAVRO_NEED_FIXTURES first.
  for (const auto& e : fs::directory_iterator(test_support::fixture(folder)))
    if (e.path().extension() == ".ft") streams.push_back(e.path());
  // Directory order is unspecified; sorting makes the cases run, and fail, in the same order
  // everywhere.
  std::sort(streams.begin(), streams.end());
  return streams;
}

using test_support::example_flows;
using test_support::example_rows;
using test_support::example_table;

// The process's own statuses and lines on standard error, one of each kind; the
// whole table of them is checked in process (tests/core/run_test.cc).
TEST_F(KavroFlow, EachFaultHasItsStatusAndOneLineAndNoSql) {
  const fs::path good = stream("s.ft", example_flows);
  const fs::path lacking = stream("v82.ft", example_flows, "-V 8.2");
  const fs::path t = file("t.txt", example_table);
  const fs::path bad_table = file("bad.txt", "count: 2\n167772165-7\n167772163 7\n");
  const fs::path not_a_stream = file("text.txt", "this is not a flow stream\n");
  struct status_case {
    std::string args;
    fs::path in;
    int status;
    std::string err;  // all of standard error
  };
  // Each case has one thing wrong and the rest valid, so the status and the text can come from
  // that fault only. Standard error is compared whole, so a second message would fail the case
  // too.
  const std::vector<status_case> cases = {
      {"", good, 1,
       "Too few parameters, usage:\nkavro_flow -<lc>\nc - if you want to print cash queries\n"
       "l - if you want to print archive queries\nTry 'kavro_flow --help' for more information.\n"},
      {"-x -i " + sh_quote(t), good, 1,
       "kavro_flow: invalid option -- 'x'\nTry 'kavro_flow --help' for more information.\n"},
      {"-l", good, 255, "kavro_flow: no subscriber table given: use -i FILE\n"},
      {"-l -i " + sh_quote(bad_table), good, 2,
       "kavro_flow: " + bad_table.string() + ":3: entry 2: '-' must follow the ip directly\n"},
      {"-l -c -i " + sh_quote(t), lacking, 255, "kavro_flow: Flow record missing required field for format.\n"},
      {"-l -i " + sh_quote(t), not_a_stream, 1,
       "kavro_flow: bad magic number (not a flow-tools stream); ftio_init(): failed\n"},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.args + " < " + c.in.filename().string());
    const cmd_result r = flow(c.args, c.in);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Succeeding, the program says nothing and writes SQL only.
TEST_F(KavroFlow, ASuccessfulRunSaysNothingAndWritesOnlySql) {
  KAVRO_NEED_PROGRAM("faketime", "faketime");
  const fs::path good = stream("s.ft", example_flows);
  const fs::path t = file("t.txt", example_table);
  const cmd_result r = test_support::run_flow_at("-l -c -i " + sh_quote(t) + " < " + sh_quote(good));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, archive_run(example_rows));
}

TEST_F(KavroFlow, MalformedTableLeavesStandardInputUnread) {
  const fs::path s = stream("s.ft", example_flows);
  const fs::path bad = file("bad.txt", "count: -3\n");
  // The braces give kavro_flow and wc the same open standard input, so wc counts what the program
  // left. A count equal to the file's size shows that the table is read and refused before any of
  // the stream is consumed. The status is echoed in between because the group itself ends with
  // that of wc.
  const cmd_result r =
      run_cmd("{ " + flow_cmd() + " -l -i " + sh_quote(bad) + "; echo \"status $?\"; wc -c; } < " + sh_quote(s));
  EXPECT_EQ(r.out, "status 2\n" + std::to_string(fs::file_size(s)) + "\n");
  EXPECT_EQ(r.err, "kavro_flow: " + bad.string() +
                       ":1: file must contain 'count: N' in header (count must be an unsigned "
                       "number, not signed)\n");
}

TEST_F(KavroFlow, DamagedStreamsFailAndWriteNothing) {
  KAVRO_NEED_FIXTURES();
  const fs::path t = file("t.txt", example_table);
  const std::string many = test_support::many_flows(3000, 0, 1000000);
  std::vector<fs::path> damaged;
  for (const char* z : {"-z 0", "-z 6"}) {
    // z[3] is the digit of the option: "-z 0" gives whole0.ft and cut0.ft, "-z 6" gives whole6.ft
    // and cut6.ft, so the two rounds do not overwrite each other's files.
    const fs::path whole = stream(std::string("whole") + z[3] + ".ft", many, z);
    const fs::path cut = dir / (std::string("cut") + z[3] + ".ft");
    // Dropping the last 7 bytes leaves a stream whose header and nearly all of its flows are
    // intact, and the damage shows only at the very end. A program that wrote SQL while still
    // reading would be caught by the empty output expected below.
    ASSERT_EQ(
        run_cmd("head -c " + std::to_string(fs::file_size(whole) - 7) + " " + sh_quote(whole) + " > " + sh_quote(cut))
            .status,
        0);
    damaged.push_back(cut);
  }
  for (const fs::path& s : fixture_streams("broken")) damaged.push_back(s);
  for (const fs::path& s : damaged) {
    // The empty ARGS ask for no SQL at all, yet the stream must still be read to its end and its
    // damage reported.
    for (const char* args : {"-l -c", ""}) {
      SCOPED_TRACE(s.filename().string() + " " + args);
      const cmd_result r = flow(std::string(args) + " -i " + sh_quote(t), s);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // One line saying what happened.
      const auto lines = std::count(r.err.begin(), r.err.end(), '\n');
      // The wording differs with the damage, so only its form is checked. The prefix matters for
      // the empty ARGS: the usage text also goes with status 1, but it starts with "Too few
      // parameters" and has several lines.
      EXPECT_TRUE(r.err.starts_with("kavro_flow: ") && r.err.ends_with("\n")) << r.err;
      EXPECT_EQ(lines, 1) << r.err;
    }
  }
}

TEST_F(KavroFlow, FailedWritesFailTheRun) {
  // Big enough that the output cannot vanish into a pipe's buffer: 20,000 addresses
  // from 10.1.0.0 on.
  const fs::path s = stream("s.ft", test_support::many_flows(20000, 1 << 16, 1000000));
  const fs::path t = file("t.txt", example_table);
  struct write_case {
    std::string redirect, err;
  };
  // /dev/full refuses each write with ENOSPC. true exits without reading, so the pipe loses its
  // reader; for the "Broken pipe" line to appear the program must get EPIPE from the write and not
  // be killed by SIGPIPE.
  const std::vector<write_case> cases = {
      {" > /dev/full", "kavro_flow: write error on standard output: No space left on device\n"},
      {" | true", "kavro_flow: write error on standard output: Broken pipe\n"},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.redirect);
    // The redirect comes last so that "| true" can follow the whole command. In that case true
    // itself ends with 0, so the expected status 1 relies on run_cmd reporting the failure of the
    // left side of the pipe.
    const cmd_result r = run_cmd(flow_cmd() + " -l -c -i " + sh_quote(t) + " < " + sh_quote(s) + c.redirect);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// inputs/basic.csv worked out by hand. Counted for (source first, then destination):
//   10.0.0.5   5000+300+9000+100 octets, 40+2+9+1 packets (flows 1, 5, 19, 20)
//   10.0.0.3   1500+400, 3+4        10.0.0.8   777, 7 (source of a local-to-local flow)
//   10.0.0.9   524287+524288, 1+1   10.0.0.10  524289, 2
//   10.0.0.11  (2^32-1)+(2^32-2)+(2^32-1) = 12884901884 octets, (2^32-1)+1+3 packets
//   10.0.0.0 60/1, 10.255.255.255 61/1, 10.0.0.12 0/0, 10.1.2.3 84/1; flows 4, 15, 16 rejected.
// Arrival order .5 .3 .8 .9 .10 .11 10.0.0.0 10.255.255.255 .12 10.1.2.3 builds: root .5;
// left .3 (left 10.0.0.0); right .8 - .9 - .10 - .11 - 10.255.255.255 (a right chain),
// whose left is .12 with right 10.1.2.3. Post-order below.
// Table: 10.0.0.8 listed twice (the later, 9, wins); the remote 8.8.8.8 is listed too.
const std::string basic_table =
    "count: 9\n167772165-7\n167772163-7\n167772168-1\n134744072-99\n167772169-3\n"
    "167772170-4\n167772171-11\n167838211-12\n167772168-9\n";
const std::vector<archive_row> basic_rows = {
    {0, 167772160, 60, 1},     {7, 167772163, 1900, 7},    {12, 167838211, 84, 1},
    {0, 167772172, 0, 0},      {0, 184549375, 61, 1},      {11, 167772171, 12884901884, 4294967299},
    {4, 167772170, 524289, 2}, {3, 167772169, 1048575, 2}, {9, 167772168, 777, 7},
    {7, 167772165, 14400, 52},
};
const std::string basic_cache = upsert(11, 12884901884, 4294967299) + upsert(4, 524289, 2) + upsert(3, 1048575, 2);

TEST_F(KavroFlow, CraftedFixturesGiveTheHandWorkedOutput) {
  KAVRO_NEED_FIXTURES();
  KAVRO_NEED_PROGRAM("faketime", "faketime");
  const fs::path t = file("t.txt", basic_table);
  // Formats whose records carry both addresses, both ports and the protocol.
  const std::vector<std::string> complete = {"v1.", "v5.", "v6.", "v7.", "v8.8.", "v8.14.", "v1005."};
  std::vector<fs::path> streams = fixture_streams("crafted");
  // Both folders are held to the same expected rows, so a stream's byte order must not change the
  // result.
  for (const fs::path& s : fixture_streams("bigendian")) streams.push_back(s);
  // Without this, two folders with no .ft file would let the loop below pass having checked
  // nothing.
  ASSERT_FALSE(streams.empty());
  for (const fs::path& s : streams) {
    SCOPED_TRACE(s.filename().string());
    const std::string name = s.filename().string();
    bool has_fields = false;
    // The hyphen before and the dot after the version keep one from matching another: "-v1." is
    // not found in a name with "-v1005.". A new fixture must follow this naming, or it is expected
    // to fail with status 255.
    for (const std::string& v : complete) has_fields = has_fields || name.find("-" + v) != std::string::npos;
    const cmd_result r = flow_at_run_time("-l -c -i " + sh_quote(t), s);
    if (has_fields) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, archive_run(basic_rows, basic_cache));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kavro_flow: Flow record missing required field for format.\n");
    }
  }
}

// The same fixtures sampled: every flow was exported by 192.0.2.1, in on
// interface 1 and out on 2. Counted at that exporter, 1 packet in 1000, the
// hand-worked sums are 1000 times as large; counted elsewhere, nothing is.
TEST_F(KavroFlow, SampledFixturesGiveTheHandWorkedSumsScaled) {
  KAVRO_NEED_FIXTURES();
  KAVRO_NEED_PROGRAM("faketime", "faketime");
  const fs::path t = file("t.txt", basic_table);
  std::vector<archive_row> scaled = basic_rows;
  std::string scaled_cache;
  for (archive_row& r : scaled) {
    r.octets *= 1000;
    r.packets *= 1000;
    if (r.octets > 524287) scaled_cache += upsert(r.abon_id, r.octets, r.packets);
  }
  const std::vector<std::string> complete = {"v1.", "v5.", "v6.", "v7.", "v8.8.", "v8.14.", "v1005."};
  std::vector<fs::path> streams = fixture_streams("crafted");
  for (const fs::path& s : fixture_streams("bigendian")) streams.push_back(s);
  for (const fs::path& s : streams) {
    const std::string name = s.filename().string();
    bool has_fields = false;
    for (const std::string& v : complete) has_fields = has_fields || name.find("-" + v) != std::string::npos;
    if (!has_fields) continue;
    SCOPED_TRACE(name);
    const std::string with_table = " -l -c -i " + sh_quote(t);
    // The rate given for the exporter must win over the general one: were -s 7 applied, the sums
    // would be 7 times as large, not 1000.
    cmd_result r = flow_at_run_time("-s 192.0.2.1=1000 -s 7 -e 192.0.2.1:2" + with_table, s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, archive_run(scaled, scaled_cache));
    // Said on standard error: what the -e names saw no flow, and that none counted.
    const std::string none_counted =
        " flows read, none counted: none is to or from a local address (10.0.0.0/8, without -n) at an observation "
        "point (-e)\n";
    // The first element spells out its pair type so that the list's type can be deduced; the
    // second can then be plain braces.
    for (const auto& [elsewhere, said] :
         {std::pair<std::string, std::string>{"-s 1000 -e 192.0.2.2",
                                              "kavro_flow: -e 192.0.2.2: no flow read is from exporter 192.0.2.2\n"},
          {"-s 1000 -e 192.0.2.1:3,4",
           "kavro_flow: -e 192.0.2.1:3,4: no flow read from exporter 192.0.2.1 passed interface 3 or 4\n"}}) {
      r = flow_at_run_time(elsewhere + with_table, s);
      EXPECT_EQ(r.status, 0) << elsewhere;
      EXPECT_EQ(r.out, archive_run({})) << elsewhere;
      // The second line begins with the number of flows read, which is left unchecked between the
      // prefix and the ending. Counting two newlines rules out any further message.
      EXPECT_TRUE(r.err.starts_with(said + "kavro_flow: ") && r.err.ends_with(none_counted) &&
                  std::count(r.err.begin(), r.err.end(), '\n') == 2)
          << elsewhere << "\n"
          << r.err;
    }
  }
}

TEST_F(KavroFlow, EmptyStreamsWriteNoRow) {
  KAVRO_NEED_FIXTURES();
  KAVRO_NEED_PROGRAM("faketime", "faketime");
  const fs::path t = file("t.txt", example_table);
  std::vector<fs::path> streams = {
      stream("none.ft", "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n"),
      stream("remote.ft",
             "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n"
             "9.255.255.255,11.0.0.0,999999,1,1,1,6\n"),
  };
  for (const fs::path& s : fixture_streams("empty")) streams.push_back(s);
  for (const fs::path& s : streams) {
    SCOPED_TRACE(s.filename().string());
    const cmd_result l = flow_at_run_time("-l -i " + sh_quote(t), s);
    EXPECT_EQ(l.status, 0) << l.err;
    // With no rows, -l still creates the day's table and writes an empty transaction; -c writes
    // the empty transaction alone.
    EXPECT_EQ(l.out, create_table() + transaction(""));
    const cmd_result c = flow_at_run_time("-c -i " + sh_quote(t), s);
    EXPECT_EQ(c.out, transaction(""));
  }
}

}  // namespace

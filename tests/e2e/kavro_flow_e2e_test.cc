// The real kavro_flow binary, driven as a pipeline would drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run_cmd.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::run_cmd;

// $KAVRO_FLOW_WRAPPER, when set, goes before the program (scripts/valgrind-e2e.sh).
const std::string flow_bin = [] {
  const char* w = std::getenv("KAVRO_FLOW_WRAPPER");
  return (w != nullptr && *w != '\0' ? std::string(w) + " " : std::string()) + KAVRO_FLOW_BIN;
}();
const std::string text2flow_bin = KAVRO_TEXT2FLOW_BIN;
const fs::path fixtures = KAVRO_FIXTURES_DIR;

// The clock of a run is frozen from outside: 2019-03-05 10:00:00 UTC is 1551780000
// (frozen, not started there: a slow start, e.g. under valgrind, must not move it).
// (ASan insists on coming first among preloaded libraries; faketime is preloaded.)
const std::string at_run_time =
    "ASAN_OPTIONS=verify_asan_link_order=0 TZ=UTC faketime -f \"2019-03-05 10:00:00\" ";

bool have_faketime() { return run_cmd("command -v faketime").status == 0; }

std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

const std::string create =
    "CREATE TABLE IF NOT EXISTS flowstat_05032019 (\n"
    "`cur_time` INT(10) UNSIGNED NOT NULL,\n"
    "`abon_id` INT(11) UNSIGNED NOT NULL,\n"
    "`ip` INT(10) UNSIGNED NOT NULL,\n"
    "`octets` BIGINT UNSIGNED NOT NULL DEFAULT 0,\n"
    "`packets` BIGINT UNSIGNED NOT NULL DEFAULT 0\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n";
const std::string insert =
    "INSERT INTO flowstat_05032019(`cur_time`,`abon_id`,`ip`,`octets`,`packets`) VALUES\n";

std::string upsert(const std::string& abon, const std::string& octets, const std::string& packets) {
  return "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES(" + abon +
         ", 1551780000, " + octets + ", " + packets +
         ") ON DUPLICATE KEY UPDATE last_time=1551780000, octets=" + octets +
         ", packets=" + packets + ";\n";
}

class KavroFlow : public ::testing::Test {
 protected:
  test_support::temp_dir dir;

  fs::path file(const std::string& name, const std::string& text) {
    test_support::write_file(dir / name, text);
    return dir / name;
  }
  // A stream made by the project's writer from a text list of flows.
  fs::path stream(const std::string& name, const std::string& flows, const std::string& opts = "") {
    const fs::path text = file(name + ".txt", flows);
    const cmd_result r =
        run_cmd(text2flow_bin + " " + opts + " -o " + q(dir / name) + " " + q(text));
    EXPECT_EQ(r.status, 0) << r.err;
    return dir / name;
  }
  cmd_result flow(const std::string& args, const fs::path& in) {
    return run_cmd(flow_bin + " " + args + " < " + q(in));
  }
};

// The worked example: arrivals 10.0.0.5 (subscriber 7), 10.0.0.3 (7), 10.0.0.8 (9).
const std::string example_flows =
    "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot,unix_secs\n"
    "10.0.0.5,8.8.8.8,4000,30,40000,53,17,1700000000\n"
    "1.2.3.4,10.0.0.3,1200,10,443,51000,6,1700000001\n"
    "10.0.0.8,9.9.9.9,800,6,22,50022,6,1700000002\n"
    "10.0.0.5,10.0.0.3,1000,10,40001,53,17,1700000003\n"
    "1.1.1.1,2.2.2.2,99999999,9,1,1,6,1700000004\n";
const std::string example_table = "count: 3\n167772165-7\n167772163-7\n167772168-9\n";
const std::string example_rows =
    "(1551780000,7,167772163,1200,10),\n"
    "(1551780000,9,167772168,800,6),\n"
    "(1551780000,7,167772165,5000,40);\n";

TEST_F(KavroFlow, WorkedExampleForEachChoiceOfOptions) {
  if (!have_faketime()) GTEST_SKIP() << "faketime is not installed";
  const fs::path s = stream("s.ft", example_flows);
  const fs::path t = file("t.txt", example_table);
  struct opt_case {
    std::string args, out;
  };
  const std::vector<opt_case> cases = {
      {"-l", create + "START TRANSACTION;\n" + insert + example_rows + "COMMIT;\n"},
      {"-lc", create + "START TRANSACTION;\n" + insert + example_rows + "COMMIT;\n"},
      {"-c", "START TRANSACTION;\nCOMMIT;\n"},
      {"", ""},
  };
  for (const opt_case& c : cases) {
    SCOPED_TRACE(c.args);
    const cmd_result r = run_cmd(at_run_time + flow_bin + " " + c.args + " -i " + q(t) + " < " + q(s));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(KavroFlow, StatusesAndMessages) {
  const fs::path good = stream("s.ft", example_flows);
  const fs::path lacking = stream("v82.ft", example_flows, "-V 8.2");
  const fs::path t = file("t.txt", example_table);
  const fs::path bad_table = file("bad.txt", "count: 2\n167772165-7\n167772163 7\n");
  const fs::path not_a_stream = file("text.txt", "this is not a flow stream\n");
  const std::string missing = (dir / "missing.txt").string();
  struct status_case {
    std::string args;
    fs::path in;
    int status;
    std::string err;  // all of standard error, or its end after "..."
  };
  const std::vector<status_case> cases = {
      {"", good, 1,
       "Too few parameters, usage:\nkavro_flow -<lc>\nc - if you want to print cash queries\n"
       "l - if you want to print archive queries\n"},
      {"-x -i " + q(t), good, 1, "...invalid option -- 'x'\n"},
      {"-l -i", good, 1, "...option requires an argument -- 'i'\n"},
      {"-l", good, 255, "kavro_flow: no subscriber table given: use -i FILE\n"},
      {"-l -i " + q(missing), good, 255,
       "kavro_flow: Error open file " + missing + ": No such file or directory\n"},
      {"-l -i " + q(dir.path), good, 255,
       "kavro_flow: Error open file " + dir.path.string() + ": Is a directory\n"},
      {"-l -i " + q(bad_table), good, 2,
       "kavro_flow: " + bad_table.string() + ":3: entry 2: '-' must follow the ip directly\n"},
      {"-l -c -i " + q(t), lacking, 255,
       "kavro_flow: Flow record missing required field for format.\n"},
      {"-l -i " + q(t), not_a_stream, 1, "...\nkavro_flow: ftio_init(): failed\n"},
      {"-i " + q(t), not_a_stream, 1, "...\nkavro_flow: ftio_init(): failed\n"},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.args + " < " + c.in.filename().string());
    const cmd_result r = flow(c.args, c.in);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.err.starts_with("...")) {  // the end of one line, or the last of two
      EXPECT_TRUE(r.err.ends_with(c.err.substr(3))) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.err[3] == '\n' ? 2 : 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(KavroFlow, MalformedTableLeavesStandardInputUnread) {
  const fs::path s = stream("s.ft", example_flows);
  const fs::path bad = file("bad.txt", "count: -3\n");
  const cmd_result r = run_cmd("{ " + flow_bin + " -l -i " + q(bad) + "; echo \"status $?\"; wc -c; } < " +
                               q(s));
  EXPECT_EQ(r.out, "status 2\n" + std::to_string(fs::file_size(s)) + "\n");
  EXPECT_EQ(r.err, "kavro_flow: " + bad.string() +
                       ":1: file must contain 'count: N' in header (count must be an unsigned "
                       "number, not signed)\n");
}

TEST_F(KavroFlow, ShortTableIsAWarningAndTheRunGoesOn) {
  if (!have_faketime()) GTEST_SKIP() << "faketime is not installed";
  const fs::path s = stream("s.ft", example_flows);
  const fs::path t = file("t.txt", "count: 5\n167772165-7 167772163-7\n167772168-9\n");
  const cmd_result r = run_cmd(at_run_time + flow_bin + " -l -i " + q(t) + " < " + q(s));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, create + "START TRANSACTION;\n" + insert + example_rows + "COMMIT;\n");
  EXPECT_EQ(r.err, "kavro_flow: " + t.string() + ": EOF after 3 of 5 entries\n");
}

TEST_F(KavroFlow, DamagedStreamsFailAndWriteNothing) {
  const fs::path t = file("t.txt", example_table);
  std::string many = "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n";
  for (int i = 0; i < 3000; ++i) many += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",8.8.8.8,1000000,1,1,1,6\n";
  std::vector<fs::path> damaged;
  for (const char* z : {"-z 0", "-z 6"}) {
    const fs::path whole = stream(std::string("whole") + z[3] + ".ft", many, z);
    const fs::path cut = dir / (std::string("cut") + z[3] + ".ft");
    ASSERT_EQ(run_cmd("head -c " + std::to_string(fs::file_size(whole) - 7) + " " + q(whole) + " > " + q(cut)).status, 0);
    damaged.push_back(cut);
  }
  if (test_support::fixtures_present())
    for (const auto& e : fs::directory_iterator(fixtures / "broken"))
      if (e.path().extension() == ".ft") damaged.push_back(e.path());
  for (const fs::path& s : damaged) {
    for (const char* args : {"-l -c", ""}) {
      SCOPED_TRACE(s.filename().string() + " " + args);
      const cmd_result r = flow(std::string(args) + " -i " + q(t), s);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // One line saying what happened; a bad header adds ftio_init's own line.
      const auto lines = std::count(r.err.begin(), r.err.end(), '\n');
      EXPECT_TRUE(r.err.starts_with("kavro_flow: ") && r.err.ends_with("\n")) << r.err;
      EXPECT_EQ(lines, r.err.ends_with("kavro_flow: ftio_init(): failed\n") ? 2 : 1) << r.err;
    }
  }
}

TEST_F(KavroFlow, FailedWritesFailTheRun) {
  // Big enough that the output cannot vanish into a pipe's buffer.
  std::string many = "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n";
  for (int i = 0; i < 20000; ++i) many += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",8.8.8.8,1000000,1,1,1,6\n";
  const fs::path s = stream("s.ft", many);
  const fs::path t = file("t.txt", example_table);
  struct write_case {
    std::string redirect, err;
  };
  const std::vector<write_case> cases = {
      {" > /dev/full", "kavro_flow: write error on standard output: No space left on device\n"},
      {" | true", "kavro_flow: write error on standard output: Broken pipe\n"},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.redirect);
    const cmd_result r = run_cmd(flow_bin + " -l -c -i " + q(t) + " < " + q(s) + c.redirect);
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
const std::string basic_rows =
    "(1551780000,0,167772160,60,1),\n"
    "(1551780000,7,167772163,1900,7),\n"
    "(1551780000,12,167838211,84,1),\n"
    "(1551780000,0,167772172,0,0),\n"
    "(1551780000,0,184549375,61,1),\n"
    "(1551780000,11,167772171,12884901884,4294967299),\n"
    "(1551780000,4,167772170,524289,2),\n"
    "(1551780000,3,167772169,1048575,2),\n"
    "(1551780000,9,167772168,777,7),\n"
    "(1551780000,7,167772165,14400,52);\n";
const std::string basic_cache = upsert("11", "12884901884", "4294967299") +
                                upsert("4", "524289", "2") + upsert("3", "1048575", "2");

TEST_F(KavroFlow, CraftedFixturesGiveTheHandWorkedOutput) {
  if (!test_support::fixtures_present()) GTEST_SKIP() << "no fixtures at " << fixtures;
  if (!have_faketime()) GTEST_SKIP() << "faketime is not installed";
  const fs::path t = file("t.txt", basic_table);
  // Formats whose records carry both addresses, both ports and the protocol.
  const std::vector<std::string> complete = {"v1.", "v5.", "v6.", "v7.", "v8.8.", "v8.14.", "v1005."};
  std::vector<fs::path> streams;
  for (const char* sub : {"crafted", "bigendian"})
    for (const auto& e : fs::directory_iterator(fixtures / sub))
      if (e.path().extension() == ".ft") streams.push_back(e.path());
  ASSERT_FALSE(streams.empty());
  for (const fs::path& s : streams) {
    SCOPED_TRACE(s.filename().string());
    const std::string name = s.filename().string();
    bool has_fields = false;
    for (const std::string& v : complete) has_fields = has_fields || name.find("-" + v) != std::string::npos;
    const cmd_result r = run_cmd(at_run_time + flow_bin + " -l -c -i " + q(t) + " < " + q(s));
    if (has_fields) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, create + "START TRANSACTION;\n" + insert + basic_rows + basic_cache + "COMMIT;\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kavro_flow: Flow record missing required field for format.\n");
    }
  }
}

TEST_F(KavroFlow, EmptyStreamsWriteNoRow) {
  if (!have_faketime()) GTEST_SKIP() << "faketime is not installed";
  const fs::path t = file("t.txt", example_table);
  std::vector<fs::path> streams = {
      stream("none.ft", "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n"),
      stream("remote.ft", "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n"
                          "9.255.255.255,11.0.0.0,999999,1,1,1,6\n"),
  };
  if (test_support::fixtures_present())
    for (const auto& e : fs::directory_iterator(fixtures / "empty"))
      if (e.path().extension() == ".ft") streams.push_back(e.path());
  for (const fs::path& s : streams) {
    SCOPED_TRACE(s.filename().string());
    const cmd_result l = run_cmd(at_run_time + flow_bin + " -l -i " + q(t) + " < " + q(s));
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.out, create + "START TRANSACTION;\nCOMMIT;\n");
    const cmd_result c = run_cmd(at_run_time + flow_bin + " -c -i " + q(t) + " < " + q(s));
    EXPECT_EQ(c.out, "START TRANSACTION;\nCOMMIT;\n");
  }
}

}  // namespace

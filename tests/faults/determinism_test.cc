// The same stream, table and clock give byte-identical SQL whatever the locale; the
// archive table's date is the local date (TZ) of the one clock reading of the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kavro_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::run_cmd;
using test_support::sh_quote;

class Determinism : public test_support::program_test {
 protected:
  void SetUp() override {
    if (!set_up_frozen_runs("count: 3\n167772165-7\n167772163-7\n134744072-9\n")) return;
    // Subscribers, remote ends, sums past 2^32, more than one INSERT's worth of rows.
    std::string flows = test_support::many_flows(12000);
    flows +=
        "10.0.0.5,8.8.8.8,4294967295,4294967295,1,1,6\n"
        "8.8.8.8,10.0.0.5,4294967295,3,1,1,6\n"
        "1.2.3.4,10.0.0.3,1200,10,443,51000,6\n";
    input = stream("s.ft", flows, "-z 6");
    ASSERT_FALSE(input.empty());
  }
  std::string run_args() const { return " -l -c -i " + sh_quote(table) + " < " + sh_quote(input); }

  fs::path input;
};

TEST_F(Determinism, SameOutputInEveryLocale) {
  // A German locale (decimal comma, other collation) is built into a private folder
  // when the system has the sources; C and C.UTF-8 are always there.
  std::vector<std::string> envs = {"LC_ALL=C", "LC_ALL=C.UTF-8", "LANG=C.UTF-8 LC_NUMERIC=C.UTF-8", ""};
  const fs::path locales = dir / "locales";
  fs::create_directory(locales);
  const bool german = run_cmd("localedef -i de_DE -f UTF-8 " + sh_quote(locales / "de_DE.UTF-8")).status == 0;
  if (german) {
    const std::string de = "LOCPATH=" + sh_quote(locales) + " ";
    envs.push_back(de + "LC_ALL=de_DE.UTF-8");
    envs.push_back(de + "LANG=de_DE.UTF-8 LC_TIME=de_DE.UTF-8 LC_NUMERIC=de_DE.UTF-8");
    ASSERT_EQ(run_cmd("env " + de + "LC_ALL=de_DE.UTF-8 /usr/bin/printf '%.1f' 1.5").out, "1,5")
        << "the locale is not in use";
  }
  const std::string expected = run_cmd("LC_ALL=C " + frozen_clock(1551780000, "UTC0") + flow_cmd() + run_args()).out;
  ASSERT_NE(expected.find("(1551780000,7,167772165,8589935590,4294967299)"), std::string::npos) << expected;
  for (const std::string& env : envs) {
    SCOPED_TRACE(env);
    const cmd_result r = run_cmd("env " + env + " " + frozen_clock(1551780000, "UTC0") + flow_cmd() + run_args());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == expected) << "output differs under " << env;
  }
  // C and C.UTF-8 have run by now; the German locale is the one that tells.
  KAVRO_NEED(german, "de_DE locale sources to build de_DE.UTF-8 from (apt-get install locales)");
}

TEST_F(Determinism, TableDateIsTheLocalDateOfTheRunTime) {
  struct tz_case {
    std::int64_t unix_time;
    std::string tz, table;
  };
  // 1551751200 is 2019-03-05 02:00 UTC; 1551816000 is 2019-03-05 20:00 UTC.
  // POSIX TZ strings need no time zone database.
  const std::vector<tz_case> cases = {
      {1551751200, "UTC0", "flowstat_05032019"},
      {1551751200, "EST5", "flowstat_04032019"},  // 21:00 on the 4th
      {1551816000, "UTC0", "flowstat_05032019"},
      {1551816000, "JST-9", "flowstat_06032019"},  // 05:00 on the 6th
      {1551816000, "EST5EDT,M3.2.0,M11.1.0", "flowstat_05032019"},
  };
  for (const tz_case& c : cases) {
    SCOPED_TRACE(c.tz + " at " + std::to_string(c.unix_time));
    const cmd_result r = run_cmd(frozen_clock(c.unix_time, c.tz) + flow_cmd() + run_args());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("CREATE TABLE IF NOT EXISTS " + c.table + " (\n")) << r.out.substr(0, 80);
    EXPECT_NE(r.out.find("\n(" + std::to_string(c.unix_time) + ",7,167772165,"), std::string::npos);
  }
}

}  // namespace

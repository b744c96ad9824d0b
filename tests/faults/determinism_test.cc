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

class Determinism : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_NEED_PROGRAM("faketime", "faketime");
    // Subscribers, remote ends, sums past 2^32, more than one INSERT's worth of rows.
    std::string flows = test_support::many_flows(12000);
    flows +=
        "10.0.0.5,8.8.8.8,4294967295,4294967295,1,1,6\n"
        "8.8.8.8,10.0.0.5,4294967295,3,1,1,6\n"
        "1.2.3.4,10.0.0.3,1200,10,443,51000,6\n";
    stream = test_support::text2flow(dir, "s.ft", flows, "-z 6");
    ASSERT_FALSE(stream.empty());
    test_support::write_file(dir / "t.txt", "count: 3\n167772165-7\n167772163-7\n134744072-9\n");
  }
  std::string run_args() const { return " -l -c -i " + sh_quote(dir / "t.txt") + " < " + sh_quote(stream); }

  test_support::temp_dir dir;
  fs::path stream;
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

// A clock that jumps a day at every reading: the rows, the upserts and the table's
// date still agree, because the run reads the clock once.
TEST_F(Determinism, OneClockReadingPerRun) {
  const cmd_result r = run_cmd(frozen_clock(1551830399, "UTC0", 86400) + flow_cmd() + run_args());
  ASSERT_EQ(r.status, 0) << r.err;
  // (Plain string scanning: GCC 12 warns inside <regex> in a sanitizer build.)
  const std::string head = "CREATE TABLE IF NOT EXISTS flowstat_";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out.substr(0, 80);
  const std::string date = r.out.substr(head.size(), 8);
  std::vector<std::string> times;
  for (const std::string mark : {"\n(", "last_time="})
    for (auto p = r.out.find(mark); p != std::string::npos; p = r.out.find(mark, p + 1))
      times.push_back(r.out.substr(p + mark.size(), r.out.find(',', p) - p - mark.size()));
  ASSERT_GT(times.size(), 12000u);
  for (const std::string& t : times) ASSERT_EQ(t, times.front());
  // The table is named after the local date of that one time.
  const cmd_result d = run_cmd("TZ=UTC0 date -d @" + times.front() + " +%d%m%Y");
  EXPECT_EQ(d.out, date + "\n");
}

// Warnings about the table go to standard error; standard output holds SQL only.
TEST_F(Determinism, TableWarningsStayOffStandardOutput) {
  struct warn_case {
    std::string table, warning;
  };
  const std::vector<warn_case> cases = {
      {"count: 4\n167772165-7\n167772163-7\n", ": EOF after 2 of 4 entries"},
      {"count: 2\n167772165-7\n167772163-7\n\nleft over\n", ":5: text after the last of 2 entries ignored"},
  };
  for (const warn_case& c : cases) {
    SCOPED_TRACE(c.warning);
    test_support::write_file(dir / "w.txt", c.table);
    const cmd_result r = run_cmd(frozen_clock(1551780000, "UTC0") + flow_cmd() + " -l -c -i " +
                                 sh_quote(dir / "w.txt") + " < " + sh_quote(stream));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kavro_flow: " + (dir / "w.txt").string() + c.warning + "\n");
    EXPECT_TRUE(r.out.starts_with("CREATE TABLE IF NOT EXISTS flowstat_05032019 (\n"));
    EXPECT_TRUE(r.out.ends_with("COMMIT;\n"));
    EXPECT_EQ(r.out.find("kavro_flow"), std::string::npos);
  }
}

// The time columns are INT UNSIGNED: a clock outside them (faketime can make one)
// would write values the server refuses after the table was created, or clamps
// silently; such a clock is refused before anything is read. A TZ that names no
// zone would put the day's rows into UTC's table: it is said, and the run goes on.
TEST_F(Determinism, ClockAndTimeZoneTheTablesCannotUse) {
  const std::string outside =
      " s since 1970, outside what the tables' INT UNSIGNED time columns hold (1970-01-01 to 2106-02-07 "
      "06:28:15 UTC)\n";
  struct clock_case {
    std::string clock;  // a command prefix
    int status;
    std::string err;
  };
  const std::vector<clock_case> cases = {
      {"TZ=UTC faketime -f '1969-12-31 23:00:00' ", 1, "kavro_flow: the clock reads -3600" + outside},
      {"TZ=UTC faketime -f '2106-02-07 06:28:16' ", 1, "kavro_flow: the clock reads 4294967296" + outside},
      {"TZ=UTC faketime -f '2106-02-07 06:28:15' ", 0, ""},
      {frozen_clock(1551780000, "Europe/Moskow"), 0,
       "kavro_flow: TZ=Europe/Moskow names no time zone that exists here: dates would be those of UTC\n"},
      {frozen_clock(1551780000, "Europe/Moscow"), 0, ""},
  };
  for (const clock_case& c : cases) {
    SCOPED_TRACE(c.clock);
    const cmd_result r = run_cmd("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 " + c.clock +
                                 flow_cmd() + run_args());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.empty(), c.status != 0);
  }
}

}  // namespace

// --flow-time against the real databases: each flow billed to the archive table
// of the local day it ended on, in a zone with daylight saving time
// (Europe/Berlin) and in one far from UTC (Pacific/Kiritimati, UTC+14), with the
// run's clock frozen by faketime; a clock fault counted on the run's day and
// said; the cache and the journal as without the option; a day billed again by
// deleting one load's rows and loading its files again.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_database.h"

namespace {

using test_support::cmd_result;
using test_support::db_kind;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::run_cmd;
using test_support::sh_quote;

// Milliseconds since 1970 of a UTC time "YYYY-MM-DD HH:MM:SS[.mmm]".
std::int64_t utc_ms(const std::string& when) {
  std::tm tm{};
  int ms = 0;
  EXPECT_GE(std::sscanf(when.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &ms),
            6)
      << when;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::int64_t{timegm(&tm)} * 1000 + ms;
}

std::int64_t utc_s(const std::string& when) { return utc_ms(when) / 1000; }

// One flow of `ip` (10.0.0.N) ending at `end` (UTC): exported `before_ms` later by
// exporter 192.0.2.E whose uptime then read `uptime` ms.
struct dated_flow {
  unsigned ip;
  std::uint32_t octets;
  std::string end;
  unsigned exporter = 1;
  std::uint32_t before_ms = 2500;
  std::uint32_t uptime = 400000000;
};

std::string flow_list(const std::vector<dated_flow>& flows) {
  std::string t = "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot,unix_secs,unix_nsecs,sysuptime,last,exaddr\n";
  for (const dated_flow& f : flows) {
    const std::int64_t export_ms = utc_ms(f.end) + f.before_ms;
    t += "10.0.0." + std::to_string(f.ip) + ",8.8.8.8," + std::to_string(f.octets) + ",1,1,1,6," +
         std::to_string(export_ms / 1000) + "," + std::to_string(export_ms % 1000 * 1000000) + "," +
         std::to_string(f.uptime) + "," + std::to_string(static_cast<std::uint32_t>(f.uptime - f.before_ms)) +
         ",192.0.2." + std::to_string(f.exporter) + "\n";
  }
  return t;
}

// 10.0.0.1 and 10.0.0.2 are subscriber 7's, 10.0.0.3 subscriber 9's.
constexpr const char* subscribers = "count: 3\n167772161-7\n167772162-7\n167772163-9\n";

class FlowTime : public test_support::database_test, public ::testing::WithParamInterface<db_kind> {
 protected:
  FlowTime() : database_test("kavro_ft_", GetParam()) {}

  void SetUp() override {
    database_test::SetUp();
    set_up_frozen_runs(subscribers, "subscribers.txt");
  }

  // kavro_flow --dialect D -i TABLE ARGS | CLIENT, at `when` (UTC) in zone tz, into db.
  cmd_result load(const test_support::test_database& db, const std::string& tz, const std::string& when,
                  const std::string& args) {
    return run_cmd(frozen_clock(utc_s(when), tz) + flow_cmd() + " " + test_support::dialect_option(kind()) + " -i " +
                   sh_quote(table) + " " + args + " | " + db.client());
  }

  // Each archive table of db, after its name, its rows "N ABON_ID OCTETS
  // CUR_TIME" (of 10.0.0.N) ascending by address.
  std::string archive_of(const test_support::test_database& db) {
    std::string all;
    const std::string names = db.table_names(tmp().path);
    for (std::size_t at = 0, end; at < names.size(); at = end + 1) {
      end = names.find('\n', at);
      const std::string name = names.substr(at, end - at);
      if (!name.starts_with("flowstat_")) continue;
      all += name + ":\n" +
             db.query("SELECT ip - 167772160, abon_id, octets, cur_time FROM " + name + " ORDER BY ip, cur_time",
                      tmp().path);
    }
    return all;
  }
};

struct day_case {
  const char* name;
  const char* tz;
  std::string run;  // the run's clock, UTC
  std::vector<dated_flow> flows;
  std::string archive;  // per table: "ADDRESS ABON_ID OCTETS CUR_TIME" rows
  std::vector<std::string> said = {};
};

// Rows of `archive()` for a run at `run`: "TABLE:" then "N\tABON\tOCTETS\tRUN" lines.
std::string rows_in(const std::string& date, const std::vector<std::vector<std::uint64_t>>& rows,
                    const std::string& run) {
  std::string t = "flowstat_" + date + ":\n";
  for (const auto& r : rows)
    t += std::to_string(r[0]) + "\t" + std::to_string(r[1]) + "\t" + std::to_string(r[2]) + "\t" +
         std::to_string(utc_s(run)) + "\n";
  return t;
}

TEST_P(FlowTime, EachFlowIsBilledToTheLocalDayItEnded) {
  const std::string berlin = "Europe/Berlin", kiritimati = "Pacific/Kiritimati";
  const std::string after_midnight = "2025-12-25 23:02:00";  // 00:02 in Berlin
  const std::string spring_after = "2025-03-31 10:00:00";
  const std::string autumn_after = "2025-10-27 10:00:00";
  const std::string kiritimati_noon = "2025-12-25 22:00:00";  // 12:00 on the 26th there
  const std::string future = "2025-12-26 01:02:01";           // two hours after the run
  const std::vector<day_case> cases = {
      // The 23:55 file of the 25th, loaded at 00:02: its flows before midnight
      // on the 25th, those after on the 26th, to the millisecond.
      {"midnight in one file",
       "Europe/Berlin",
       after_midnight,
       {{1, 100, "2025-12-25 22:55:00"},
        {1, 200, "2025-12-25 22:59:59.999"},
        {2, 400, "2025-12-25 23:00:00.000"},
        {1, 800, "2025-12-25 23:00:01"}},
       rows_in("25122025", {{1, 7, 300}}, after_midnight) +
           rows_in("26122025", {{1, 7, 800}, {2, 7, 400}}, after_midnight)},
      {"a file two days late",
       "Europe/Berlin",
       "2025-12-27 09:00:00",
       {{3, 100, "2025-12-25 11:00:00"}, {3, 200, "2025-12-25 11:01:00"}},
       rows_in("25122025", {{3, 9, 300}}, "2025-12-27 09:00:00")},
      // 00:30 in Berlin is still the 25th in UTC.
      {"00:30 local, the day before in UTC",
       "Europe/Berlin",
       after_midnight,
       {{2, 50, "2025-12-25 23:30:00"}},
       rows_in("26122025", {{2, 7, 50}}, after_midnight)},
      // 30 March 2025: 02:00 CET is 03:00 CEST, a day of 23 hours.
      {"the change to summer time",
       "Europe/Berlin",
       spring_after,
       {{1, 1, "2025-03-29 22:59:59"},    // 23:59:59 CET on the 29th
        {1, 2, "2025-03-29 23:00:00"},    // 00:00:00 CET on the 30th
        {2, 4, "2025-03-30 00:59:59"},    // 01:59:59 CET
        {2, 8, "2025-03-30 01:00:00"},    // 03:00:00 CEST
        {3, 16, "2025-03-30 21:59:59"},   // 23:59:59 CEST
        {3, 32, "2025-03-30 22:00:00"}},  // 00:00:00 CEST on the 31st
       rows_in("29032025", {{1, 7, 1}}, spring_after) +
           rows_in("30032025", {{1, 7, 2}, {2, 7, 12}, {3, 9, 16}}, spring_after) +
           rows_in("31032025", {{3, 9, 32}}, spring_after)},
      // 26 October 2025: 03:00 CEST is 02:00 CET, a day of 25 hours.
      {"the change back",
       "Europe/Berlin",
       autumn_after,
       {{1, 1, "2025-10-25 21:59:59"},    // 23:59:59 CEST on the 25th
        {1, 2, "2025-10-25 22:00:00"},    // 00:00:00 CEST on the 26th
        {2, 4, "2025-10-26 00:30:00"},    // 02:30 CEST
        {2, 8, "2025-10-26 01:30:00"},    // 02:30 CET, an hour later
        {3, 16, "2025-10-26 22:59:59"},   // 23:59:59 CET
        {3, 32, "2025-10-26 23:00:00"}},  // 00:00:00 CET on the 27th
       rows_in("25102025", {{1, 7, 1}}, autumn_after) +
           rows_in("26102025", {{1, 7, 2}, {2, 7, 12}, {3, 9, 16}}, autumn_after) +
           rows_in("27102025", {{3, 9, 32}}, autumn_after)},
      // The uptime passed 2^32 ms between the flow's end and its export.
      {"a wrapped uptime",
       "Europe/Berlin",
       after_midnight,
       {{1, 10, "2025-12-25 22:59:59", 1, 3000, 1000}, {1, 20, "2025-12-25 23:00:01", 1, 3000, 1000}},
       rows_in("25122025", {{1, 7, 10}}, after_midnight) + rows_in("26122025", {{1, 7, 20}}, after_midnight)},
      // A clock that runs ahead or was never set: on the run's day, said per exporter.
      {"flows dated far ahead and before 2000",
       "Europe/Berlin",
       after_midnight,
       {{1, 100, "2025-12-25 22:50:00"},
        {2, 200, future, 2},
        {2, 400, "2025-12-25 23:50:00", 2},  // 00:50, within the hour allowed
        {3, 800, "1970-01-02 00:00:00", 3},
        {3, 1600, future, 2}},
       rows_in("25122025", {{1, 7, 100}}, after_midnight) +
           rows_in("26122025", {{2, 7, 600}, {3, 9, 2400}}, after_midnight),
       {"kavro_flow: --flow-time: 2 flows of exporter 192.0.2.2 dated more than an hour after the run's time or before "
        "2000: counted on the run's day, in flowstat_26122025",
        "kavro_flow: --flow-time: 1 flow of exporter 192.0.2.3 dated more than an hour after the run's time or before "
        "2000: counted on the run's day, in flowstat_26122025"}},
      // UTC+14: local midnight is 10:00 UTC the day before.
      {"far from UTC",
       "Pacific/Kiritimati",
       kiritimati_noon,
       {{1, 1, "2025-12-25 09:59:00"}, {1, 2, "2025-12-25 10:30:00"}, {2, 4, "2025-12-25 21:00:00"}},
       rows_in("25122025", {{1, 7, 1}}, kiritimati_noon) +
           rows_in("26122025", {{1, 7, 2}, {2, 7, 4}}, kiritimati_noon)},
  };
  int n = 0;
  for (const day_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<test_support::test_database> db = other_database("_" + std::to_string(n++));
    const auto s = stream("case" + std::to_string(n) + ".ft", flow_list(c.flows));
    const cmd_result r = load(*db, c.tz, c.run, "-l --flow-time " + sh_quote(s));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string said;
    for (const std::string& line : c.said) said += line + "\n";
    EXPECT_EQ(r.err, said);
    EXPECT_EQ(archive_of(*db), c.archive);
    db->drop(tmp().path);
  }
}

// Two loads a few minutes apart, the first of a file across midnight; then the
// first billed again with a corrected subscriber table: its rows found by
// cur_time, its journal rows by load_time, deleted, and its files loaded again.
// The cache is each run's last word per subscriber, of the run's flows, whatever
// their days.
TEST_P(FlowTime, ADayIsBilledAgainByDeletingOneLoadAndLoadingItsFilesAgain) {
  create_flowcache();
  const std::string first = "2025-12-25 23:02:00", second = "2025-12-25 23:07:00", again = "2025-12-26 09:00:00";
  const auto across = stream("across.ft", flow_list({{1, 300000, "2025-12-25 22:58:00"},
                                                     {3, 1000, "2025-12-25 22:59:00"},
                                                     {1, 300000, "2025-12-25 23:01:00"}}));
  const auto later = stream("later.ft", flow_list({{2, 5000, "2025-12-25 23:05:00"}}));
  ASSERT_EQ(load(database(), "Europe/Berlin", first, "-l -c -u --flow-time " + sh_quote(across)).status, 0);
  ASSERT_EQ(load(database(), "Europe/Berlin", second, "-l -c -u --flow-time " + sh_quote(later)).status, 0);
  const std::string t1 = std::to_string(utc_s(first)), t2 = std::to_string(utc_s(second));
  EXPECT_EQ(archive_of(database()), "flowstat_25122025:\n1\t7\t300000\t" + t1 + "\n3\t9\t1000\t" + t1 +
                                        "\nflowstat_26122025:\n1\t7\t300000\t" + t1 + "\n2\t7\t5000\t" + t2 + "\n");
  EXPECT_EQ(query("SELECT abon_id, last_time, octets FROM flowcache"), "7\t" + t1 + "\t600000\n");
  EXPECT_EQ(query("SELECT load_time, flows FROM flowload ORDER BY load_time"), t1 + "\t3\n" + t2 + "\t1\n");

  // Loaded again as it is, the journal refuses it.
  EXPECT_NE(load(database(), "Europe/Berlin", again, "-l -u --flow-time " + sh_quote(across)).status, 0);

  write_table("count: 3\n167772161-7\n167772162-7\n167772163-11\n", "corrected.txt");
  for (const std::string day : {"25122025", "26122025"})
    query("DELETE FROM flowstat_" + day + " WHERE cur_time = " + t1);
  query("DELETE FROM flowload WHERE load_time = " + t1);
  const cmd_result r = load(database(), "Europe/Berlin", again, "-l -u --flow-time " + sh_quote(across));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string t3 = std::to_string(utc_s(again));
  EXPECT_EQ(archive_of(database()), "flowstat_25122025:\n1\t7\t300000\t" + t3 + "\n3\t11\t1000\t" + t3 +
                                        "\nflowstat_26122025:\n1\t7\t300000\t" + t3 + "\n2\t7\t5000\t" + t2 + "\n");
  EXPECT_EQ(query("SELECT load_time, flows FROM flowload ORDER BY load_time"), t2 + "\t1\n" + t3 + "\t3\n");
  EXPECT_EQ(query("SELECT abon_id, last_time, octets FROM flowcache"), "7\t" + t1 + "\t600000\n");
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Databases, FlowTime, ::testing::Values(db_kind::mariadb, db_kind::postgresql, db_kind::sqlite),
                         test_support::db_case_name);

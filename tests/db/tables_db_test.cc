// The tables made ahead of the loads, and the archive's own key, against the real
// databases, as an operator runs them:
//     kavro_flow --tables-ahead 1 -l -u [--archive-id] | CLIENT billing    (cron, daily)
//     kavro_flow -u -l -c --no-create -i subscribers.txt FILES... | CLIENT billing
// Each test runs against each of the three databases, in a database of its own,
// with the clock fixed by faketime.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_database.h"

namespace {

using test_support::cmd_result;
using test_support::db_kind;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::morning;
using test_support::noon;
using test_support::run_cmd;
using test_support::sh_quote;

constexpr std::int64_t next_day = 1551866400;  // 2019-03-06 10:00:00

// 10.0.0.3 and 10.0.0.5 belong to subscriber 7, 10.0.0.8 to subscriber 9.
constexpr const char* subscribers = "count: 3\n167772163-7\n167772165-7\n167772168-9\n";
constexpr const char* flows =
    "srcaddr dstaddr octets packets\n"
    "10.0.0.5 8.8.8.8 600000 40\n"
    "10.0.0.3 8.8.8.8 1200 10\n"
    "10.0.0.8 8.8.8.8 800 6\n";
// The archive rows those flows give, by address.
constexpr const char* rows =
    "167772163\t7\t1200\t10\n"
    "167772165\t7\t600000\t40\n"
    "167772168\t9\t800\t6\n";

class Tables : public test_support::database_test, public ::testing::WithParamInterface<db_kind> {
 protected:
  Tables() : database_test("kavro_tables_", GetParam()) {}

  void SetUp() override {
    database_test::SetUp();
    if (set_up_frozen_runs(subscribers, "subscribers.txt")) create_flowcache();
  }

  // `kavro_flow --dialect D ARGS | CLIENT DB` with the clock fixed at `when` (UTC).
  cmd_result load(std::int64_t when, const std::string& args) {
    return run_cmd(frozen_clock(when) + flow_cmd() + " " + test_support::dialect_option(kind()) + " " + args + " | " +
                   db_client());
  }

  // A load of `flows` with ARGS, its stream named after the moment.
  cmd_result load_flows(std::int64_t when, const std::string& args) {
    const std::string s = sh_quote(stream(std::to_string(when) + ".ft", flows));
    return load(when, args + " -i " + sh_quote(table) + " " + s);
  }
};

// The tables of the coming days, made once a day; the loads then create none, and
// making them again changes nothing and says nothing.
TEST_P(Tables, TablesMadeAheadTakeTheLoadsOfTheirDays) {
  cmd_result r = load(morning, "--tables-ahead 1 -l -u");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(table_names(), "flowcache\nflowload\nflowstat_05032019\nflowstat_06032019\n");

  r = load_flows(next_day, "-u -l -c --no-create");
  ASSERT_EQ(r.status, 0) << r.err;
  r = load(next_day, "--tables-ahead 1 -l -u");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(table_names(), "flowcache\nflowload\nflowstat_05032019\nflowstat_06032019\nflowstat_07032019\n");
  EXPECT_EQ(query("SELECT ip, abon_id, octets, packets FROM flowstat_06032019 ORDER BY ip"), rows);
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowstat_05032019"), "0\n");
  EXPECT_EQ(query("SELECT COUNT(*), SUM(flows), MAX(load_time) FROM flowload"), "1\t3\t1551866400\n");
  EXPECT_EQ(query("SELECT abon_id, last_time, octets FROM flowcache"), "7\t1551866400\t600000\n");
}

// A load that creates no table, into a table that is not there: the database's
// error, and nothing of the load is kept (the journal's rows come first).
TEST_P(Tables, NoCreateIntoAMissingTableFailsAndChangesNothing) {
  query("INSERT INTO flowcache (abon_id, last_time, octets, packets) VALUES (9, 1, 2, 3)");
  struct missing_case {
    std::string args, missing;
  };
  for (const missing_case& c :
       {missing_case{"-l -c --no-create", "flowstat_05032019"},
        missing_case{"-u -l -c --no-create --archive-id", "flowload"}, missing_case{"-u -c --no-create", "flowload"}}) {
    SCOPED_TRACE(c.args);
    const cmd_result r = load_flows(morning, c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(test_support::missing_table_error(kind(), c.missing)), std::string::npos) << r.err;
    EXPECT_EQ(table_names(), "flowcache\n");
    EXPECT_EQ(query("SELECT abon_id, last_time, octets, packets FROM flowcache"), "9\t1\t2\t3\n");
  }
}

// --archive-id: the table's first column is its primary key, which the database
// numbers; the rows are those of a table without it. A day's table made before
// without the key takes the same loads.
TEST_P(Tables, ArchiveIdKeysTheRowsAndLeavesThemAsTheyWere) {
  ASSERT_EQ(load_flows(morning, "-l --archive-id").status, 0);
  const cmd_result r = load_flows(noon, "-l -c --archive-id");
  ASSERT_EQ(r.status, 0) << r.err;

  // Each column's name and whether it is the key (and how the database fills it).
  const std::map<db_kind, std::pair<std::string, std::string>> columns = {
      {db_kind::mariadb,
       {"SELECT COLUMN_NAME, COLUMN_KEY, EXTRA, DATA_TYPE FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'flowstat_05032019' ORDER BY ORDINAL_POSITION",
        "id\tPRI\tauto_increment\tbigint\ncur_time\t\t\tint\nabon_id\t\t\tint\nip\t\t\tint\n"
        "octets\t\t\tbigint\npackets\t\t\tbigint\n"}},
      {db_kind::postgresql,
       {"SELECT c.column_name, c.is_identity, c.identity_generation, k.constraint_name IS NOT NULL "
        "FROM information_schema.columns c LEFT JOIN information_schema.key_column_usage k "
        "ON k.table_name = c.table_name AND k.column_name = c.column_name "
        "WHERE c.table_name = 'flowstat_05032019' ORDER BY c.ordinal_position",
        "id\tYES\tALWAYS\tt\ncur_time\tNO\t\tf\nabon_id\tNO\t\tf\nip\tNO\t\tf\noctets\tNO\t\tf\npackets\tNO\t\tf\n"}},
      {db_kind::sqlite,
       {"SELECT name, type, pk FROM pragma_table_info('flowstat_05032019')",
        "id\tINTEGER\t1\ncur_time\tINTEGER\t0\nabon_id\tINTEGER\t0\nip\tINTEGER\t0\noctets\tINTEGER\t0\n"
        "packets\tINTEGER\t0\n"}},
  };
  EXPECT_EQ(query(columns.at(kind()).first), columns.at(kind()).second);
  for (const std::int64_t when : {morning, noon}) {
    SCOPED_TRACE(when);
    EXPECT_EQ(query("SELECT ip, abon_id, octets, packets FROM flowstat_05032019 WHERE cur_time = " +
                    std::to_string(when) + " ORDER BY ip"),
              rows);
  }
  // Numbered in the order of the loads, each row its own number.
  EXPECT_EQ(query("SELECT COUNT(DISTINCT id), CASE WHEN (SELECT MAX(id) FROM flowstat_05032019 WHERE cur_time = " +
                  std::to_string(morning) + ") < (SELECT MIN(id) FROM flowstat_05032019 WHERE cur_time = " +
                  std::to_string(noon) + ") THEN 'in order' END FROM flowstat_05032019"),
            "6\tin order\n");
  EXPECT_EQ(query("SELECT abon_id, octets FROM flowcache"), "7\t600000\n");

  // The next day's table, made by a load without the option.
  ASSERT_EQ(load_flows(next_day, "-l").status, 0);
  ASSERT_EQ(load_flows(next_day + 60, "-l --archive-id").status, 0);
  EXPECT_EQ(query("SELECT COUNT(*), COUNT(DISTINCT cur_time) FROM flowstat_06032019"), "6\t2\n");
}

INSTANTIATE_TEST_SUITE_P(Databases, Tables, ::testing::Values(db_kind::mariadb, db_kind::postgresql, db_kind::sqlite),
                         test_support::db_case_name);

}  // namespace

// kavro_flow against the real databases, as in the cron pipelines
//     kavro_flow -l -c -i subscribers.txt < stream | mariadb billing
//     kavro_flow --dialect postgresql -l -c -i subscribers.txt < stream | psql billing
//     kavro_flow --dialect sqlite -l -c -i subscribers.txt < stream | sqlite3 billing.db
// Each test runs against each of the three, in a database of its own (on the
// throwaway servers that ctest starts, tests/db/*-server.sh, or in a file), runs the
// real programs with the clock fixed by faketime, and looks at the tables as an
// operator would.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "test_database.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::db_kind;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::morning;
using test_support::noon;
using test_support::run_cmd;
using test_support::sh_quote;

// Fixed clocks (TZ=UTC): the morning and noon of 5 March 2019, and the day after.
constexpr std::int64_t next_day = 1551866400;  // 2019-03-06 10:00:00

// 10.0.0.3 and 10.0.0.5 belong to subscriber 7, 10.0.0.8 to subscriber 9.
constexpr const char* subscribers =
    "count: 3\n"
    "167772163-7\n"
    "167772165-7 167772168-9\n";

class Db : public test_support::database_test, public ::testing::WithParamInterface<db_kind> {
 protected:
  Db() : database_test("kavro_test_", GetParam()) {}

  void SetUp() override {
    database_test::SetUp();
    set_up_frozen_runs(subscribers, "subscribers.txt");
  }

  // A flow-tools stream NAME.ft made by kavro_text2flow from a flow list.
  std::string stream(const std::string& name, const std::string& flows) const {
    return program_test::stream(name + ".ft", flows);
  }

  // `SOURCE | kavro_flow --dialect D ARGS | CLIENT DB` with the clock fixed at `when`
  // (UTC); SOURCE is a shell command that writes the stream.
  cmd_result load(std::int64_t when, const std::string& args, const std::string& source) {
    return run_cmd(source + " | " + frozen_clock(when) + flow_cmd() + " " + test_support::dialect_option(kind()) + " " +
                   args + " | " + db_client());
  }

  cmd_result load_file(std::int64_t when, const std::string& args, const std::string& stream_path) {
    return load(when, args, "cat " + sh_quote(stream_path));
  }
};

TEST_P(Db, ArchiveTableOfTheDayHoldsTheSumsPerLocalAddress) {
  const auto s = stream("flows",
                        "srcaddr dstaddr octets packets\n"
                        "10.0.0.5 93.184.216.34 3000 25\n"
                        "93.184.216.34 10.0.0.5 2000 15\n"
                        "10.0.0.3 8.8.8.8 1000 8\n"
                        "8.8.8.8 10.0.0.3 200 2\n"
                        "10.0.0.8 1.1.1.1 800 6\n"
                        "192.168.1.1 8.8.4.4 999 9\n");  // no local address: not counted
  const auto r = load_file(morning, "-l -i " + sh_quote(table), s);
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(table_names(), "flowstat_05032019\n");
  // The columns' names, types and nullability as each database tells them.
  const std::map<db_kind, std::pair<std::string, std::string>> columns = {
      {db_kind::mariadb,
       {"SELECT COLUMN_NAME, DATA_TYPE, COLUMN_TYPE LIKE '%unsigned', IS_NULLABLE FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'flowstat_05032019' ORDER BY ORDINAL_POSITION",
        "cur_time\tint\t1\tNO\nabon_id\tint\t1\tNO\nip\tint\t1\tNO\noctets\tbigint\t1\tNO\npackets\tbigint\t1\tNO\n"}},
      {db_kind::postgresql,
       {"SELECT column_name, data_type, is_nullable FROM information_schema.columns "
        "WHERE table_name = 'flowstat_05032019' ORDER BY ordinal_position",
        "cur_time\tbigint\tNO\nabon_id\tbigint\tNO\nip\tbigint\tNO\noctets\tbigint\tNO\npackets\tbigint\tNO\n"}},
      {db_kind::sqlite,
       {"SELECT name, type, \"notnull\" FROM pragma_table_info('flowstat_05032019')",
        "cur_time\tINTEGER\t1\nabon_id\tINTEGER\t1\nip\tINTEGER\t1\noctets\tINTEGER\t1\npackets\tINTEGER\t1\n"}},
  };
  EXPECT_EQ(query(columns.at(kind()).first), columns.at(kind()).second);
  EXPECT_EQ(query("SELECT ip, abon_id, octets, packets FROM flowstat_05032019 ORDER BY ip"),
            "167772163\t7\t1200\t10\n"
            "167772165\t7\t5000\t40\n"
            "167772168\t9\t800\t6\n");
  EXPECT_EQ(query("SELECT DISTINCT cur_time FROM flowstat_05032019"), "1551780000\n");
}

TEST_P(Db, SecondRunOfTheDayAppendsAndReplacesTheCache) {
  create_flowcache();

  // Subscriber 7 passes the threshold with both its addresses. The tree is built in
  // arrival order (10.0.0.3 is its root) and the cache is written in post-order, root
  // last: 10.0.0.3's values are the ones that remain.
  const auto first = stream("first",
                            "srcaddr dstaddr octets packets\n"
                            "10.0.0.3 8.8.8.8 400000 300\n"
                            "8.8.8.8 10.0.0.3 300000 200\n"
                            "10.0.0.5 8.8.8.8 600000 400\n"
                            "10.0.0.8 8.8.8.8 1000 1\n");  // under the threshold: no cache row
  auto r = load_file(morning, "-l -c -i " + sh_quote(table), first);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query("SELECT abon_id, last_time, octets, packets FROM flowcache ORDER BY abon_id"),
            "7\t1551780000\t700000\t500\n");

  const auto second = stream("second",
                             "srcaddr dstaddr octets packets\n"
                             "10.0.0.8 8.8.8.8 900000 700\n"
                             "10.0.0.5 8.8.8.8 550000 300\n");
  r = load_file(noon, "-l -c -i " + sh_quote(table), second);
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(table_names(), "flowcache\nflowstat_05032019\n");
  EXPECT_EQ(query("SELECT cur_time, ip, abon_id, octets, packets FROM flowstat_05032019 "
                  "ORDER BY cur_time, ip"),
            "1551780000\t167772163\t7\t700000\t500\n"
            "1551780000\t167772165\t7\t600000\t400\n"
            "1551780000\t167772168\t9\t1000\t1\n"
            "1551783600\t167772165\t7\t550000\t300\n"
            "1551783600\t167772168\t9\t900000\t700\n");
  EXPECT_EQ(query("SELECT abon_id, last_time, octets, packets FROM flowcache ORDER BY abon_id"),
            "7\t1551783600\t550000\t300\n"
            "9\t1551783600\t900000\t700\n");
}

TEST_P(Db, FiftyThousandAddressesLoadWhole) {
  if (kind() == db_kind::mariadb) {
    ASSERT_EQ(query("SELECT @@max_allowed_packet"), "16777216\n");  // the server's default
  }

  constexpr std::uint32_t n = 50000;
  constexpr std::uint32_t base = 167772161;  // 10.0.0.1
  std::string big_text = "count: " + std::to_string(n) + "\n";
  std::string flows = "srcaddr dstaddr octets packets\n";
  std::uint64_t octets_total = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    big_text += std::to_string(base + i) + "-" + std::to_string(i + 1) + (i % 8 == 7 ? "\n" : " ");
    // Addresses arrive in a scrambled order, as from a real router.
    const std::uint32_t k = static_cast<std::uint32_t>((std::uint64_t{i} * 7919) % n);
    const std::uint32_t octets = 100 + k % 1000;
    octets_total += octets;
    flows += "134744072 " + std::to_string(base + k) + " " + std::to_string(octets) + " 2\n";
  }
  const auto big_table = file("big_table.txt", big_text);
  const auto s = stream("many", flows);
  const auto sql = (tmp() / "many.sql").string();

  const auto r = run_cmd(frozen_clock(morning) + flow_cmd() + " " + test_support::dialect_option(kind()) + " -l -i " +
                         sh_quote(big_table) + " < " + sh_quote(s) + " | tee " + sh_quote(sql) + " | " + db_client());
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(query("SELECT COUNT(*), COUNT(DISTINCT ip), SUM(octets), SUM(packets), "
                  "SUM(CASE WHEN abon_id = ip - 167772160 THEN 1 ELSE 0 END), MIN(ip), MAX(ip) FROM flowstat_05032019"),
            "50000\t50000\t" + std::to_string(octets_total) + "\t100000\t50000\t167772161\t167822160\n");
  // Several INSERT statements, none larger than 10,000 rows (1,000 in SQLite); or one COPY.
  const std::map<db_kind, std::string> statements = {
      {db_kind::mariadb, "5\n"}, {db_kind::postgresql, "1\n"}, {db_kind::sqlite, "50\n"}};
  EXPECT_EQ(run_cmd("grep -c -e '^INSERT INTO flowstat_05032019' -e '^COPY flowstat_05032019' " + sh_quote(sql)).out,
            statements.at(kind()));
}

TEST_P(Db, SumAboveFourGibibytesIsNotWrapped) {
  create_flowcache();
  const auto s = stream("big",
                        "srcaddr dstaddr octets packets\n"
                        "10.0.0.3 8.8.8.8 4000000000 3000000000\n"
                        "8.8.8.8 10.0.0.3 3000000000 2000000000\n");
  const auto r = load_file(morning, "-l -c -i " + sh_quote(table), s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query("SELECT ip, abon_id, octets, packets FROM flowstat_05032019"),
            "167772163\t7\t7000000000\t5000000000\n");
  EXPECT_EQ(query("SELECT abon_id, octets, packets FROM flowcache"), "7\t7000000000\t5000000000\n");
}

// A cache table whose octets column is too narrow: the upsert fails (in MariaDB's
// strict mode, by PostgreSQL's integer, by a CHECK in SQLite), the client stops,
// and the database rolls the whole run back; where the tables' creation is part
// of the transaction, also the day's new table.
TEST_P(Db, ClientErrorLeavesNothingOfThatRun) {
  query(test_support::narrow_flowcache_table(kind()));
  const auto good = stream("good",
                           "srcaddr dstaddr octets packets\n"
                           "10.0.0.3 8.8.8.8 600000 400\n");
  auto r = load_file(morning, "-l -c -i " + sh_quote(table), good);
  ASSERT_EQ(r.status, 0) << r.err;

  // 10.0.0.5 (subscriber 7) is the root and comes last; subscriber 9's upsert before it
  // succeeds inside the transaction and must be undone as well.
  const auto bad = stream("bad",
                          "srcaddr dstaddr octets packets\n"
                          "10.0.0.5 8.8.8.8 3000000000 1000\n"
                          "8.8.8.8 10.0.0.5 3000000000 1000\n"
                          "10.0.0.8 8.8.8.8 700000 500\n");
  for (const auto& [when, form] : {std::pair{noon, ""}, std::pair{next_day, " --multi-row"}}) {
    SCOPED_TRACE(form);
    r = load_file(when, "-l -c -i " + sh_quote(table) + form, bad);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(test_support::out_of_range_error(kind())), std::string::npos) << r.err;

    EXPECT_EQ(query("SELECT cur_time, ip, abon_id, octets, packets FROM flowstat_05032019"),
              "1551780000\t167772163\t7\t600000\t400\n");
    EXPECT_EQ(query("SELECT abon_id, last_time, octets, packets FROM flowcache"), "7\t1551780000\t600000\t400\n");
  }
  // MariaDB commits a CREATE TABLE by itself: the next day's table remains, empty.
  if (kind() == db_kind::mariadb) {
    EXPECT_EQ(table_names(), "flowcache\nflowstat_05032019\nflowstat_06032019\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM flowstat_06032019"), "0\n");
  } else {
    EXPECT_EQ(table_names(), "flowcache\nflowstat_05032019\n");
  }
}

TEST_P(Db, FailingRunChangesNothing) {
  create_flowcache();
  std::string flows = "srcaddr dstaddr octets packets\n";
  for (int i = 0; i < 40; ++i) flows += "10.0.0.3 8.8.8.8 100000 80\n10.0.0.8 8.8.8.8 50000 40\n";
  const auto s = stream("flows", flows);
  auto r = load_file(morning, "-l -c -i " + sh_quote(table), s);
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string archive_query = "SELECT cur_time, ip, abon_id, octets, packets FROM flowstat_05032019 ORDER BY ip";
  const std::string cache_query = "SELECT abon_id, last_time, octets, packets FROM flowcache ORDER BY abon_id";
  const std::string archive =
      "1551780000\t167772163\t7\t4000000\t3200\n"
      "1551780000\t167772168\t9\t2000000\t1600\n";
  const std::string cache =
      "7\t1551780000\t4000000\t3200\n"
      "9\t1551780000\t2000000\t1600\n";
  ASSERT_EQ(query(archive_query), archive);
  ASSERT_EQ(query(cache_query), cache);

  // Failing runs, the next day. With pipefail the pipeline reports kavro_flow's status
  // (the client, given no input, succeeds).
  // The same stream cut short: the stream is damaged.
  const auto size = fs::file_size(s);
  r = load(next_day, "-l -c -i " + sh_quote(table), "head -c " + std::to_string(size - 7) + " " + sh_quote(s));
  EXPECT_EQ(r.status, 1) << "damaged stream";
  EXPECT_FALSE(r.err.empty());

  // A subscriber table with an entry that is no number.
  const auto bad_table = file("bad_table.txt", "count: 2\n167772163-7\n167772168-nine\n");
  r = load_file(next_day, "-l -c -i " + sh_quote(bad_table), s);
  EXPECT_EQ(r.status, 2) << "malformed table";
  EXPECT_FALSE(r.err.empty());

  // No subscriber table at all.
  r = load_file(next_day, "-l -c -i " + sh_quote((tmp() / "missing.txt").string()), s);
  EXPECT_EQ(r.status, 255) << "missing table";
  EXPECT_FALSE(r.err.empty());

  EXPECT_EQ(table_names(), "flowcache\nflowstat_05032019\n");
  EXPECT_EQ(query(archive_query), archive);
  EXPECT_EQ(query(cache_query), cache);
}

// The command line the manual gives for psql, `psql -X -v ON_ERROR_STOP=1
// billing`: the PostgreSQL text loads, and a MySQL text piped into it by mistake
// fails the pipeline (psql alone would report its syntax errors and exit 0).
class PsqlCommandLine : public test_support::database_test {
 protected:
  PsqlCommandLine() : database_test("kavro_psql_", db_kind::postgresql) {}

  void SetUp() override {
    database_test::SetUp();
    set_up_frozen_runs(subscribers, "subscribers.txt");
  }
};

TEST_F(PsqlCommandLine, LoadsItsTextAndFailsOnAnother) {
  const auto s = program_test::stream("flows.ft",
                                      "srcaddr dstaddr octets packets\n"
                                      "10.0.0.3 8.8.8.8 1000 8\n");
  struct dialect_case {
    const char* dialect;
    int status;
    const char* said;  // on standard error
    const char* tables;
  };
  const dialect_case cases[] = {
      {"mysql", 3, "ERROR:  syntax error at or near \"`\"", ""},
      {"postgresql", 0, "", "flowstat_05032019\n"},
  };
  for (const dialect_case& c : cases) {
    SCOPED_TRACE(c.dialect);
    const cmd_result r =
        run_cmd(frozen_clock(morning) + flow_cmd() + " --dialect " + c.dialect + " -l -i " + sh_quote(table) + " " +
                sh_quote(s) + " | " + test_support::test_database::postgresql_client() + " -v ON_ERROR_STOP=1 " + db());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, std::string(c.said).size()), c.said) << r.err;
    EXPECT_EQ(table_names(), c.tables);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, Db, ::testing::Values(db_kind::mariadb, db_kind::postgresql, db_kind::sqlite),
                         test_support::db_case_name);

}  // namespace

// --directions against each real database: the archive's rows split into what
// each address received and sent, octets and packets still the totals, whatever
// else the run is asked (the cache's multi-row form, --bulk, the journal, -s,
// --flow-time, --archive-id, several files, any -j); the cache and the journal
// as without it. A day's table made without the columns refuses the load with
// the database's error and nothing of it applied, until the manual's ALTER
// TABLE adds them; --tables-ahead makes the tables with them.
//     kavro_flow --dialect D -l -c --directions -i subscribers.txt FILES... | CLIENT
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_database.h"

namespace {

using test_support::cmd_result;
using test_support::db_kind;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::morning;
using test_support::run_cmd;
using test_support::sh_quote;

constexpr std::int64_t next_day = morning + 86400;

// 10.0.0.1 and 10.0.0.2 are subscriber 7's, 10.0.0.3 subscriber 9's.
constexpr const char* subscribers = "count: 3\n167772161-7\n167772162-7\n167772163-9\n";

// Flows that ended a minute before the run, as --flow-time reads them.
std::string flow_list(const std::vector<std::string>& flows) {
  std::string t = "srcaddr dstaddr octets packets unix_secs sysuptime last\n";
  for (const std::string& f : flows) t += f + " " + std::to_string(morning - 60) + " 100000 100000\n";
  return t;
}

// Both directions past 2^32 for 10.0.0.1; a flow between two local addresses,
// its source's alone, sent; 10.0.0.2 over the cache threshold by what it
// received; a flow of no local address.
const std::vector<std::string> flows = {
    "10.0.0.1 8.8.8.8 4000000000 3000000000",
    "8.8.8.8 10.0.0.1 4294967295 4294967295",
    "10.0.0.1 10.0.0.2 100 1",
    "10.0.0.1 8.8.8.8 4000000000 3000000000",
    "8.8.4.4 10.0.0.2 700000 5",
    "10.0.0.3 1.1.1.1 50 1",
    "8.8.8.8 10.0.0.1 4294967295 4294967295",
    "1.1.1.1 2.2.2.2 999 9",
};

// The archive's rows "N OCTETS PACKETS OCTETS_IN PACKETS_IN OCTETS_OUT
// PACKETS_OUT" (of 10.0.0.N) for those flows, each count `times` over.
std::string rows_of(std::uint64_t times) {
  const auto row = [times](std::vector<std::uint64_t> v) {
    std::string t = std::to_string(v[0]);
    for (std::size_t i = 1; i < v.size(); ++i) t += "\t" + std::to_string(v[i] * times);
    return t + "\n";
  };
  const std::uint64_t in1 = 2 * 4294967295ull, out1 = 8000000100ull, out1p = 6000000001ull;
  return row({1, in1 + out1, in1 + out1p, in1, in1, out1, out1p}) + row({2, 700000, 5, 700000, 5, 0, 0}) +
         row({3, 50, 1, 0, 0, 50, 1});
}

constexpr const char* split_rows =
    "SELECT ip - 167772160, octets, packets, octets_in, packets_in, octets_out, packets_out FROM "
    "flowstat_05032019 ORDER BY ip";

// What the database says when a load names a column its table lacks.
std::string missing_column_error(db_kind k, bool bulk) {
  // sqlite3's .import only warns of a short line: the script's own check fails the load.
  if (k == db_kind::sqlite && bulk)
    return "CHECK constraint failed: --bulk: flowstat_05032019 is missing or has other columns than";
  switch (k) {
    case db_kind::mariadb: return "Unknown column 'octets_in'";
    case db_kind::postgresql: return "column \"octets_in\" of relation \"flowstat_05032019\" does not exist";
    case db_kind::sqlite: return "table flowstat_05032019 has no column named octets_in";
  }
  return "";
}

// The manual's ALTER TABLE, per dialect, that gives an existing day's table the
// columns.
std::string add_columns(db_kind k, const std::string& table) {
  switch (k) {
    case db_kind::mariadb:
      return "ALTER TABLE " + table +
             " ADD COLUMN `octets_in` BIGINT UNSIGNED NOT NULL DEFAULT 0,"
             " ADD COLUMN `packets_in` BIGINT UNSIGNED NOT NULL DEFAULT 0,"
             " ADD COLUMN `octets_out` BIGINT UNSIGNED NOT NULL DEFAULT 0,"
             " ADD COLUMN `packets_out` BIGINT UNSIGNED NOT NULL DEFAULT 0;";
    case db_kind::postgresql:
      return "ALTER TABLE " + table +
             " ADD COLUMN octets_in bigint NOT NULL DEFAULT 0, ADD COLUMN packets_in bigint NOT NULL DEFAULT 0,"
             " ADD COLUMN octets_out bigint NOT NULL DEFAULT 0, ADD COLUMN packets_out bigint NOT NULL DEFAULT 0;";
    case db_kind::sqlite: {
      std::string t;
      for (const char* c : {"octets_in", "packets_in", "octets_out", "packets_out"})
        t += "ALTER TABLE " + table + " ADD COLUMN " + c + " INTEGER NOT NULL DEFAULT 0;\n";
      return t;
    }
  }
  return "";
}

class Directions : public test_support::database_test, public ::testing::WithParamInterface<db_kind> {
 protected:
  Directions() : database_test("kavro_dir_", GetParam()) {}

  void SetUp() override {
    database_test::SetUp();
    if (!set_up_frozen_runs(subscribers, "subscribers.txt")) return;
    create_flowcache();
  }

  // kavro_flow --dialect D ARGS -i TABLE at `when`, its text piped into `client`.
  cmd_result load(const std::string& args, const std::string& client, std::int64_t when = morning) const {
    return run_cmd(frozen_clock(when) + flow_cmd() + " " + test_support::dialect_option(kind()) + " " + args + " -i " +
                   sh_quote(table) + " | " + client);
  }
  // The same with the client started by the run (--client): the run's status.
  cmd_result load_by_client(const std::string& args, std::int64_t when = morning) const {
    return run_cmd(frozen_clock(when) + flow_cmd() + " " + test_support::dialect_option(kind()) + " " + args + " -i " +
                   sh_quote(table) + " --client " + sh_quote(db_client()));
  }

  // The rows of the cache, the journal and the archive's shared columns.
  std::string common_rows(const test_support::test_database& d) const {
    std::string t = d.query("SELECT abon_id, last_time, octets, packets FROM flowcache ORDER BY abon_id", dir.path);
    if (("\n" + d.table_names(dir.path)).find("\nflowload\n") != std::string::npos)
      t +=
          d.query("SELECT stream_id, flows, octets, packets, first_flow, last_flow, load_time FROM flowload ORDER BY 1",
                  dir.path);
    return t + d.query("SELECT cur_time, abon_id, ip, octets, packets FROM flowstat_05032019 ORDER BY ip", dir.path);
  }
};

struct load_case {
  const char* name;
  std::string args;  // besides --directions
  std::uint64_t times = 1;
  bool by_client = false;
};

TEST_P(Directions, RowsSplitWithTheTotalsAndTheRestAsWithout) {
  const std::string all = stream("all.ft", flow_list(flows)).string();
  // The same flows in three files, and read by many threads.
  const std::vector<std::string> thirds = {stream("a.ft", flow_list({flows.begin(), flows.begin() + 3})).string(),
                                           stream("b.ft", flow_list({flows.begin() + 3, flows.begin() + 5})).string(),
                                           stream("c.ft", flow_list({flows.begin() + 5, flows.end()})).string()};
  const std::string files = sh_quote(thirds[0]) + " " + sh_quote(thirds[1]) + " " + sh_quote(thirds[2]);
  const std::vector<load_case> cases = {
      {"per row, with the journal", "-l -c -u " + sh_quote(all)},
      {"multi-row", "-l -c --multi-row " + sh_quote(all)},
      {"bulk", "-l -c -u --bulk " + sh_quote(all), 1, true},
      {"sampled", "-l -c -s 3 " + sh_quote(all), 3},
      {"flow time", "-l -c --flow-time " + sh_quote(all)},
      {"archive id", "-l -c --archive-id " + sh_quote(all)},
      {"three files, one thread", "-l -c -u -j 1 " + files},
      {"three files, eight threads", "-l -c -u -j 8 " + files},
  };
  for (const load_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<test_support::test_database> with = other_database("_w");
    const std::unique_ptr<test_support::test_database> without = other_database("_o");
    for (const auto* d : {with.get(), without.get()}) d->query(test_support::flowcache_table(kind()), dir.path);
    const std::string run = (c.by_client ? "TMPDIR=" + sh_quote(dir.path) + " " : std::string()) +
                            frozen_clock(morning) + flow_cmd() + " " + test_support::dialect_option(kind()) + " -i " +
                            sh_quote(table) + " " + c.args;
    const auto into = [&](const test_support::test_database& d, const std::string& more) {
      const cmd_result r =
          run_cmd(run + more + (c.by_client ? " --client " + sh_quote(d.client()) : " | " + d.client()));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    };
    into(*with, " --directions");
    into(*without, "");
    EXPECT_EQ(with->query(split_rows, dir.path), rows_of(c.times));
    EXPECT_EQ(with->query("SELECT COUNT(*) FROM flowstat_05032019 WHERE octets <> octets_in + octets_out OR "
                          "packets <> packets_in + packets_out",
                          dir.path),
              "0\n");
    // The archive's other columns, the cache and the journal: as without the option.
    EXPECT_EQ(common_rows(*with), common_rows(*without));
    with->drop(dir.path);
    without->drop(dir.path);
  }
}

TEST_P(Directions, ATableWithoutTheColumnsRefusesTheLoadUntilAltered) {
  const std::string all = sh_quote(stream("all.ft", flow_list(flows)).string());
  cmd_result r = load_by_client("-l -c -u " + all);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string before = common_rows(database());

  // Today's table was made without the columns: nothing of the run is applied.
  const std::string again = sh_quote(stream("again.ft", flow_list({"10.0.0.3 8.8.8.8 9000000 7"})).string());
  for (const std::string bulk : {"", " --bulk"}) {
    SCOPED_TRACE("--directions" + bulk);
    r = run_cmd("TMPDIR=" + sh_quote(dir.path) + " " + frozen_clock(morning + 60) + flow_cmd() + " " +
                test_support::dialect_option(kind()) + " -l -c -u --directions" + bulk + " -i " + sh_quote(table) +
                " " + again + " --client " + sh_quote(db_client()));
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(missing_column_error(kind(), !bulk.empty())), std::string::npos) << r.err;
    EXPECT_EQ(common_rows(database()), before);
  }

  // The manual's ALTER TABLE: the rows there get 0 in each, the load goes in.
  query(add_columns(kind(), "flowstat_05032019"));
  r = load_by_client("-l -c -u --directions " + again, morning + 60);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query("SELECT ip - 167772160, octets, packets, octets_in, packets_in, octets_out, packets_out FROM "
                  "flowstat_05032019 ORDER BY ip, octets"),
            "1\t" + std::to_string(2 * 4294967295ull + 8000000100ull) + "\t" +
                std::to_string(2 * 4294967295ull + 6000000001ull) + "\t0\t0\t0\t0\n" +
                "2\t700000\t5\t0\t0\t0\t0\n3\t50\t1\t0\t0\t0\t0\n3\t9000000\t7\t0\t0\t9000000\t7\n");
}

TEST_P(Directions, TablesMadeAheadHaveTheColumns) {
  cmd_result r = load("--tables-ahead 1 -l -u --directions", db_client());
  ASSERT_EQ(r.status, 0) << r.err;
  // The next day's load creates nothing: its table is there, with the columns.
  const std::string one = sh_quote(stream("one.ft", flow_list({"8.8.8.8 10.0.0.2 600000 4"})).string());
  r = load("-l -c -u --no-create --directions " + one, db_client(), next_day);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query("SELECT ip - 167772160, octets, packets, octets_in, packets_in, octets_out, packets_out FROM "
                  "flowstat_06032019"),
            "2\t600000\t4\t600000\t4\t0\t0\n");
}

INSTANTIATE_TEST_SUITE_P(Databases, Directions,
                         ::testing::Values(db_kind::mariadb, db_kind::postgresql, db_kind::sqlite),
                         test_support::db_case_name);

}  // namespace

// Loads that overlap, against the real databases: the cron jobs of several
// collectors, each
//     kavro_flow [-u] -l -c -i subscribers.txt FILES... | CLIENT billing
// started at the same moment on a day whose archive table (and, with -u, the
// journal's table) does not exist yet. Every load must commit whole: none may
// fail on the others' creation of a table or on the others' lock.
#include <gtest/gtest.h>

#include <cstdint>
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

constexpr int loads = 6;
constexpr int addresses_per_load = 40;

// Load i (1 to `loads`) counts the addresses 10.0.i.0 to 10.0.i.39, address
// 10.0.i.j subscriber 100 i + j's alone; the even ones pass the cache threshold.
std::uint32_t address(int i, int j) { return 0x0A000000u + static_cast<std::uint32_t>(i << 8 | j); }
int subscriber(int i, int j) { return 100 * i + j; }
std::uint64_t octets(int j) { return j % 2 == 0 ? 600000 + j : 1000 + j; }
int packets(int j) { return j + 1; }

// The table of every load's subscribers.
std::string subscribers() {
  std::string table = "count: " + std::to_string(loads * addresses_per_load) + "\n";
  for (int i = 1; i <= loads; ++i)
    for (int j = 0; j < addresses_per_load; ++j)
      table += std::to_string(address(i, j)) + "-" + std::to_string(subscriber(i, j)) + "\n";
  return table;
}

struct overlap_case {
  db_kind kind;
  bool journal;  // -u
};

std::string case_name(const ::testing::TestParamInfo<overlap_case>& info) {
  return std::string(info.param.journal ? "journal_" : "archive_") + test_support::kind_name(info.param.kind);
}

class OverlappingLoads : public test_support::database_test, public ::testing::WithParamInterface<overlap_case> {
 protected:
  OverlappingLoads() : database_test("kavro_overlap_", GetParam().kind) {}

  void SetUp() override {
    database_test::SetUp();
    if (set_up_frozen_runs(subscribers(), "subscribers.txt")) create_flowcache();
  }
};

// Each client's transaction is held open for a second before its COMMIT, as a big
// load's is, so that all of them start while the first is still loading: the
// others then meet its new, uncommitted table (PostgreSQL) or its write lock
// (SQLite).
TEST_P(OverlappingLoads, EveryLoadOfANewDayCommits) {
  const std::string options = GetParam().journal ? " -u -l -c -i " : " -l -c -i ";
  std::string start;
  for (int i = 1; i <= loads; ++i) {
    std::string flows = "srcaddr dstaddr octets packets unix_secs\n";
    for (int j = 0; j < addresses_per_load; ++j)
      flows += std::to_string(address(i, j)) + " 8.8.8.8 " + std::to_string(octets(j)) + " " +
               std::to_string(packets(j)) + " " + std::to_string(morning - 3600 + i) + "\n";
    const std::string n = std::to_string(i);
    const std::string held = (tmp() / ("held" + n + ".sql")).string();
    const cmd_result r = run_cmd(frozen_clock(morning) + flow_cmd() + " " + test_support::dialect_option(kind()) +
                                 options + sh_quote(table) + " " + sh_quote(stream("load" + n + ".ft", flows)) + " > " +
                                 sh_quote(held + ".whole") + " && tail -n 1 " + sh_quote(held + ".whole") +
                                 " && sed '$d' " + sh_quote(held + ".whole") + " > " + sh_quote(held));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "COMMIT;\n");
    start += "{ cat " + sh_quote(held) + "; sleep 1; echo 'COMMIT;'; } | " + db_client() + " > " +
             sh_quote(tmp() / ("client" + n + ".out")) + " 2>&1 & pids+=($!); ";
  }
  // The statuses in the order of the loads.
  const cmd_result r = run_cmd("pids=(); " + start + "for p in \"${pids[@]}\"; do wait \"$p\"; echo -n \"$? \"; done");
  std::string said;
  for (int i = 1; i <= loads; ++i) said += test_support::read_file(tmp() / ("client" + std::to_string(i) + ".out"));
  EXPECT_EQ(r.out, "0 0 0 0 0 0 ") << said << r.err;
  EXPECT_EQ(said, "");

  std::string archive, cache;
  for (int i = 1; i <= loads; ++i)
    for (int j = 0; j < addresses_per_load; ++j) {
      const std::string counts = std::to_string(octets(j)) + "\t" + std::to_string(packets(j)) + "\n";
      archive += std::to_string(address(i, j)) + "\t" + std::to_string(subscriber(i, j)) + "\t" + counts;
      if (octets(j) > 524287) cache += std::to_string(subscriber(i, j)) + "\t" + counts;
    }
  EXPECT_EQ(query("SELECT ip, abon_id, octets, packets FROM flowstat_05032019 ORDER BY ip"), archive);
  EXPECT_EQ(query("SELECT abon_id, octets, packets FROM flowcache ORDER BY abon_id"), cache);
  if (GetParam().journal) {
    EXPECT_EQ(query("SELECT COUNT(*), SUM(flows), MIN(load_time), MAX(load_time) FROM flowload"),
              std::to_string(loads) + "\t" + std::to_string(loads * addresses_per_load) + "\t1551780000\t1551780000\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, OverlappingLoads,
                         ::testing::Values(overlap_case{db_kind::mariadb, false}, overlap_case{db_kind::mariadb, true},
                                           overlap_case{db_kind::postgresql, false},
                                           overlap_case{db_kind::postgresql, true},
                                           overlap_case{db_kind::sqlite, false}, overlap_case{db_kind::sqlite, true}),
                         case_name);

}  // namespace

// --multi-row against each real database: the same runs loaded in the per-row
// form into one database and in the multi-row form into another leave the same
// flowcache, byte for byte, and the same archive.
//     kavro_flow --dialect D -l -c [--multi-row] -i subscribers.txt stream | CLIENT billing
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "load_test.h"

namespace {

using test_support::cmd_result;
using test_support::db_kind;
using test_support::morning;
using test_support::noon;
using test_support::run_cmd;
using test_support::sh_quote;

// Addresses below 10,000 belong 25 each to 400 subscribers.
constexpr test_support::many_addresses network{30000, 10000};

// Each test makes flowcache, with rows already in it.
class MultiRow : public test_support::load_test, public ::testing::WithParamInterface<db_kind> {
 protected:
  MultiRow() : load_test("kavro_multi_", GetParam(), network.subscribers(), flowcache::none) {}

  void SetUp() override {
    load_test::SetUp();
    if (set_up_done()) multi_ = other_database("_m");
  }

  void TearDown() override {
    if (multi_ && !HasFailure()) multi_->drop(tmp().path);
    load_test::TearDown();
  }

  // The same SQL in both databases.
  void both(const std::string& sql) {
    query(sql);
    multi_->query(sql, tmp().path);
  }

  // One run into each database, per-row into the test's, multi-row into the other.
  void load_both(std::int64_t when, const std::string& args, const std::string& stream) {
    for (const auto& [o, client] : {std::pair{args, db_client()}, std::pair{args + " --multi-row", multi_->client()}}) {
      const cmd_result r = run_cmd(kavro_flow_at(when) + " " + o + " " + sh_quote(stream) + " | " + client);
      ASSERT_EQ(r.status, 0) << o << "\n" << r.err;
    }
  }

  // A table's rows in key order, as the client shows them.
  std::string multi_contents(const std::string& select) { return multi_->query(select, tmp().path); }

  std::unique_ptr<test_support::test_database> multi_;
};

TEST_P(MultiRow, LeavesTheCacheAsThePerRowFormDoes) {
  const std::string first = test_support::text2flow(tmp(), "first.ft", network.flows(7919, 0)).string();
  const std::string second = test_support::text2flow(tmp(), "second.ft", network.flows(104729, 12345)).string();
  ASSERT_FALSE(first.empty() || second.empty());

  // Rows already there: subscribers of the runs (one of them past 2^32), and two
  // that no run touches.
  both(test_support::flowcache_table(kind()) +
       " INSERT INTO flowcache VALUES (1, 1500000000, 1, 1), (17, 1500000000, " +
       std::to_string(test_support::largest_count(kind())) +
       ", 2), "
       "(21000, 1500000000, 3, 3), (500, 1500000000, 4, 4), (4000000000, 1500000000, 5, 5), (0, 1500000000, 6, 6);");

  const std::string cache_rows = "SELECT abon_id, last_time, octets, packets FROM flowcache ORDER BY abon_id";
  const std::string archive_rows =
      "SELECT cur_time, ip, abon_id, octets, packets FROM flowstat_05032019 ORDER BY cur_time, ip";
  load_both(morning, "-l -c -i " + sh_quote(table), first);
  EXPECT_EQ(multi_contents(cache_rows), query(cache_rows));
  // Then the rows of the first run are updated twice, in other orders.
  load_both(noon, "-l -c -i " + sh_quote(table), second);
  load_both(noon, "-c -i " + sh_quote(table), first);
  EXPECT_EQ(multi_contents(cache_rows), query(cache_rows));
  EXPECT_EQ(multi_contents(archive_rows), query(archive_rows));

  // The runs did what they were meant to.
  std::set<std::uint32_t> owners;
  for (std::uint32_t k = 0; k < network.addresses; ++k)
    if (network.cached(k)) owners.insert(network.owner(k));
  ASSERT_TRUE(owners.contains(0) && owners.contains(1) && owners.contains(17) && owners.contains(21000));
  EXPECT_EQ(query("SELECT COUNT(*), SUM(CASE WHEN last_time = 1551783600 THEN 1 ELSE 0 END), "
                  "SUM(CASE WHEN octets > 4294967296 THEN 1 ELSE 0 END) >= 100, "
                  "SUM(CASE WHEN packets > 4294967296 THEN 1 ELSE 0 END) >= 100 FROM flowcache"),
            std::to_string(owners.size() + 2) + "\t" + std::to_string(owners.size()) +
                (kind() == db_kind::postgresql ? "\tt\tt\n" : "\t1\t1\n"));
  EXPECT_EQ(query("SELECT abon_id, last_time, octets, packets FROM flowcache WHERE last_time < 1551780000"),
            "500\t1500000000\t4\t4\n4000000000\t1500000000\t5\t5\n");
}

INSTANTIATE_TEST_SUITE_P(Databases, MultiRow, test_support::each_database(), test_support::db_case_name);

}  // namespace

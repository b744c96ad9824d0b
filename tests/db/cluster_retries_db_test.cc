// --retries in the 3-node MariaDB Galera cluster (tests/db/galera-cluster.sh):
// three loaders, each through a node of its own, whose runs all count the same
// 1,000 subscribers, so that their upserts of flowcache meet on every node and
// the cluster fails one of two at its upsert or its COMMIT (ERROR 1213). With
// --retries 20 every job succeeds and every sum is exact, on every node.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "test_cluster.h"

namespace {

using test_support::cluster_nodes;
using test_support::cmd_result;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::morning;
using test_support::run_cmd;
using test_support::sh_quote;

constexpr int shared_subscribers = 1000;

// Loader n's address k is 10.n.k/256.k%256, subscriber k + 1's, whichever the
// loader: every loader counts every subscriber.
std::string address(int n, int k) {
  return "10." + std::to_string(n) + "." + std::to_string(k / 256) + "." + std::to_string(k % 256);
}
std::uint32_t address_value(int n, int k) { return 0x0A000000u | static_cast<std::uint32_t>(n << 16 | k); }

std::string subscribers() {
  std::string table = "count: " + std::to_string(cluster_nodes * shared_subscribers) + "\n";
  for (int n = 1; n <= cluster_nodes; ++n)
    for (int k = 0; k < shared_subscribers; ++k)
      table += std::to_string(address_value(n, k)) + "-" + std::to_string(k + 1) + "\n";
  return table;
}

// Job j of loader n: each of its addresses sends 600000 + j octets in 5 packets.
std::string flows(int n, int j) {
  std::string text = "srcaddr dstaddr octets packets unix_secs\n";
  for (int k = 0; k < shared_subscribers; ++k)
    text +=
        address(n, k) + " 8.8.8.8 " + std::to_string(600000 + j) + " 5 " + std::to_string(morning - 3600 + j) + "\n";
  return text;
}

class ClusterRetries : public test_support::cluster_test {
 protected:
  ClusterRetries() : cluster_test("kavro_cluster_retries_") {}

  void SetUp() override {
    cluster_test::SetUp();
    if (set_up_frozen_runs(subscribers(), "subscribers.txt")) query(1, test_support::cluster_flowcache);
  }
};

TEST_F(ClusterRetries, LoadersOfSharedSubscribersAllSucceedWithRetries) {
  constexpr int jobs = 12;  // of each loader
  const cmd_result ahead =
      run_cmd(frozen_clock(morning) + flow_cmd() + " --tables-ahead 0 -l -u --archive-id | " + node_client(1));
  ASSERT_EQ(ahead.status, 0) << ahead.err;

  std::string start;
  for (int n = 1; n <= cluster_nodes; ++n) {
    const std::string loader = "loader" + std::to_string(n);
    std::string script = "fails=0\n";
    for (int j = 1; j <= jobs; ++j) {
      const std::string s = sh_quote(stream(loader + "/" + std::to_string(j) + ".ft", flows(n, j)));
      script += frozen_clock(morning) + flow_cmd() + " -u -l -c --multi-row --archive-id --no-create --retries 20 -i " +
                sh_quote(table) + " --client " + sh_quote(node_client(n)) + " " + s + " 2>> " +
                sh_quote(dir / (loader + ".err")) + " || fails=$((fails + 1))\n";
    }
    script += "echo $fails > " + sh_quote(dir / (loader + ".fails")) + "\n";
    start += "bash " + sh_quote(file(loader + ".sh", script)) + " & ";
  }
  const auto began = std::chrono::steady_clock::now();
  const cmd_result r = run_cmd(start + "wait; cat " + sh_quote(dir / "loader1.fails") + " " +
                               sh_quote(dir / "loader2.fails") + " " + sh_quote(dir / "loader3.fails"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::string said;
  for (int n = 1; n <= cluster_nodes; ++n)
    said += test_support::read_file(dir / ("loader" + std::to_string(n) + ".err"));
  EXPECT_EQ(r.out, "0\n0\n0\n") << said << r.err;
  // Whatever conflicts there were are said as retries, and nothing else is.
  std::size_t retries = 0;
  for (std::size_t b = 0, e; b < said.size(); b = e + 1) {
    e = said.find('\n', b);
    const std::string line = said.substr(b, e - b);
    EXPECT_TRUE(line.starts_with("kavro_flow: retry ") &&
                line.find(" s: the database reported a conflict: ERROR 1213 (40001) at line ") != std::string::npos)
        << line;
    ++retries;
  }
  std::cout << "[ CLUSTER  ] " << cluster_nodes * jobs << " jobs of " << shared_subscribers << " shared subscribers in "
            << seconds << " s, " << retries << " retries\n";
  EXPECT_LT(seconds, 120);

  // Every job's rows once, on every node; every subscriber's cache row one job's.
  const int rows = cluster_nodes * jobs * shared_subscribers;
  const std::int64_t octets =
      std::int64_t{cluster_nodes} * shared_subscribers * (600000LL * jobs + jobs * (jobs + 1) / 2);
  EXPECT_EQ(query_all("SELECT COUNT(*), COUNT(DISTINCT id), SUM(octets), SUM(packets) FROM flowstat_05032019"),
            std::to_string(rows) + "\t" + std::to_string(rows) + "\t" + std::to_string(octets) + "\t" +
                std::to_string(rows * 5) + "\n");
  EXPECT_EQ(query_all("SELECT COUNT(*), SUM(flows) FROM flowload"),
            std::to_string(cluster_nodes * jobs) + "\t" + std::to_string(rows) + "\n");
  EXPECT_EQ(query_all("SELECT COUNT(*), MIN(octets) >= 600001, MAX(octets) <= " + std::to_string(600000 + jobs) +
                      " FROM flowcache"),
            std::to_string(shared_subscribers) + "\t1\t1\n");
}

}  // namespace

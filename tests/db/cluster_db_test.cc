// kavro_flow's loads into a 3-node MariaDB Galera cluster (tests/db/galera-cluster.sh)
// that requires a primary key of every table (wsrep_mode=REQUIRED_PRIMARY_KEY),
// each loader writing through a node of its own, as an operator runs them:
//     kavro_flow --tables-ahead 1 -l -u --archive-id | mariadb -h node1 billing   (cron, daily)
//     kavro_flow -u -l -c --multi-row --archive-id --no-create -i subscribers.txt FILE | mariadb -h nodeN billing
// What one node holds, every node holds: each test reads through all three.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_cluster.h"

namespace {

using test_support::cluster_nodes;
using test_support::cmd_result;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::morning;
using test_support::run_cmd;
using test_support::sh_quote;

// Loader n (1 to 3) counts the addresses 10.0.n.0 to 10.0.n.19, address 10.0.n.k
// subscriber 100 n + k's alone: no two loaders share a subscriber.
constexpr int addresses_per_loader = 20;
std::uint32_t address(int n, int k) { return 0x0A000000u + static_cast<std::uint32_t>(n << 8 | k); }

std::string subscribers() {
  std::string table = "count: " + std::to_string(cluster_nodes * addresses_per_loader) + "\n";
  for (int n = 1; n <= cluster_nodes; ++n)
    for (int k = 0; k < addresses_per_loader; ++k)
      table += std::to_string(address(n, k)) + "-" + std::to_string(100 * n + k) + "\n";
  return table;
}

// Job j of loader n: each of its addresses sends 600000 + j octets in 5 packets.
std::string flows(int n, int j) {
  std::string text = "srcaddr dstaddr octets packets unix_secs\n";
  for (int k = 0; k < addresses_per_loader; ++k)
    text += std::to_string(address(n, k)) + " 8.8.8.8 " + std::to_string(600000 + j) + " 5 " +
            std::to_string(morning - 3600 + j) + "\n";
  return text;
}

class Cluster : public test_support::cluster_test {
 protected:
  Cluster() : cluster_test("kavro_cluster_") {}

  void SetUp() override {
    cluster_test::SetUp();
    if (set_up_frozen_runs(subscribers(), "subscribers.txt")) query(1, test_support::cluster_flowcache);
  }

  // `kavro_flow ARGS | mariadb` through node `node`, the clock fixed at `when`.
  cmd_result load(int node, const std::string& args, std::int64_t when = morning) {
    return run_cmd(frozen_clock(when) + flow_cmd() + " " + args + " | " + node_client(node));
  }
};

// A cluster that requires keys refuses the archive table without one, and the
// client stops there: nothing of the run on any node. With --archive-id the same
// run loads, and every node holds the same rows, each with its own key.
TEST_F(Cluster, ArchiveTableWithoutAKeyIsRefusedAndWithItsKeyTaken) {
  const std::string s = sh_quote(stream("job.ft", flows(1, 1)));
  const cmd_result refused = load(2, "-l -c -i " + sh_quote(table) + " " + s);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("ERROR 4165"), std::string::npos) << refused.err;
  EXPECT_EQ(query_all("SHOW TABLES"), "flowcache\n");
  EXPECT_EQ(query_all("SELECT COUNT(*) FROM flowcache"), "0\n");

  const cmd_result taken = load(2, "-l -c --archive-id -i " + sh_quote(table) + " " + s);
  ASSERT_EQ(taken.status, 0) << taken.err;
  std::string rows, cache;
  for (int k = 0; k < addresses_per_loader; ++k) {
    rows += std::to_string(address(1, k)) + "\t" + std::to_string(100 + k) + "\t600001\t5\n";
    cache += std::to_string(100 + k) + "\t1551780000\t600001\t5\n";
  }
  EXPECT_EQ(query_all("SELECT ip, abon_id, octets, packets FROM flowstat_05032019 ORDER BY ip"), rows);
  EXPECT_EQ(query_all("SELECT COUNT(DISTINCT id) FROM flowstat_05032019"), std::to_string(addresses_per_loader) + "\n");
  EXPECT_EQ(query_all("SELECT abon_id, last_time, octets, packets FROM flowcache ORDER BY abon_id"), cache);
}

// The node a job loads through is lost (SIGKILL) while the run's transaction is
// under way. The job fails with the client's lost connection and moves nothing;
// the two others hold nothing of the run, since a transaction is replicated at
// its COMMIT; the job run again through another node loads each stream once; the
// lost node, started again, takes that load from the others and holds the same
// rows as they do.
TEST_F(Cluster, ANodeLostMidLoadKeepsNothingAndRejoinsWithTheNextLoad) {
  namespace fs = std::filesystem;
  constexpr int addresses = 200000;  // in two files; about 1.5 s of load through a node
  std::string t = "count: " + std::to_string(addresses) + "\n";
  for (int i = 0; i < addresses; ++i) t += std::to_string(0x0A000000 + i) + "-" + std::to_string(i + 1) + "\n";
  const fs::path all = file("all.txt", t);
  const std::vector<std::string> files = {"ft-v05.2019-03-05.0900+0000", "ft-v05.2019-03-05.0905+0000"};
  stream("new/" + files[0], test_support::many_flows(addresses / 2, 0, 600000));
  stream("new/" + files[1], test_support::many_flows(addresses / 2, addresses / 2, 700000));
  fs::create_directories(dir / "done");
  const cmd_result ahead = load(1, "--tables-ahead 1 -l -u --archive-id");
  ASSERT_EQ(ahead.status, 0) << ahead.err;
  const auto job = [&](int node) {
    return run_cmd("cd " + sh_quote(dir.path) + " && " + frozen_clock(morning) + flow_cmd() +
                   " -u -l -c --multi-row --archive-id --no-create --skip-loaded -i " + sh_quote(all) + " --client " +
                   sh_quote(node_tcp_client(node)) + " --move-to done new");
  };
  const auto files_in = [&](const std::string& folder) {
    return std::all_of(files.begin(), files.end(), [&](const std::string& f) { return fs::exists(dir / folder / f); });
  };
  const std::string held =
      "SELECT (SELECT COUNT(*) FROM flowstat_05032019), (SELECT SUM(octets) FROM flowstat_05032019), "
      "(SELECT COUNT(*) FROM flowcache), (SELECT SUM(octets) FROM flowcache), "
      "(SELECT COUNT(*) FROM flowload), (SELECT SUM(flows) FROM flowload)";

  cmd_result lost;
  std::atomic<bool> ended = false;
  std::thread running([&] {
    lost = job(1);
    ended = true;
  });
  // The run's transaction on node 1, by the rows it has changed so far; the
  // table is a copy that InnoDB refreshes only when it has not been read for
  // 0.1 s, hence the pause between looks. Killed within its first three quarters,
  // it has 100,000 changes and its COMMIT to go (a few tenths of a second, the
  // kill a few milliseconds).
  const std::string under_way =
      "SELECT t.trx_rows_modified FROM information_schema.innodb_trx t JOIN information_schema.processlist p "
      "ON p.id = t.trx_mysql_thread_id WHERE p.db = DATABASE() AND p.id <> CONNECTION_ID()";
  constexpr long changes = 2L * addresses + 2;  // archive and cache rows, a journal row each file
  std::string seen = "nothing";
  bool killed = false;
  for (int look = 0; look < 400 && !killed && !ended; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::string rows = query(1, under_way);
    if (rows.empty()) continue;
    seen = rows.substr(0, rows.find('\n')) + " rows changed";
    if (std::stol(rows) >= changes / 4 * 3) break;
    if (std::stol(rows) > 0) {
      kill_node(1);
      killed = true;
    }
  }
  running.join();
  ASSERT_TRUE(killed) << "the run's transaction was not seen in its first three quarters on node 1 (last seen: " << seen
                      << "); the job: status " << lost.status << ", " << lost.err;

  EXPECT_EQ(lost.status, 3) << lost.err;
  EXPECT_EQ(lost.out, "");
  EXPECT_EQ(std::count(lost.err.begin(), lost.err.end(), '\n'), 1) << lost.err;
  EXPECT_EQ(lost.err.rfind("kavro_flow: the client exited with status 1: ", 0), 0U) << lost.err;
  EXPECT_TRUE(lost.err.find("ERROR 2013 (HY000)") != std::string::npos ||
              lost.err.find("ERROR 2006 (HY000)") != std::string::npos)
      << lost.err;
  EXPECT_TRUE(files_in("new"));
  for (int node = 2; node <= cluster_nodes; ++node)
    EXPECT_EQ(query(node, held), "0\tNULL\t0\tNULL\t0\tNULL\n") << "node " << node;

  const cmd_result again = job(2);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(files_in("done"));
  const std::string once = "200000\t130000000000\t200000\t130000000000\t2\t200000\n";
  for (int node = 2; node <= cluster_nodes; ++node) EXPECT_EQ(query(node, held), once) << "node " << node;

  rejoin_node(1);
  EXPECT_EQ(query_all(held), once);
  EXPECT_EQ(query_all("SELECT COUNT(DISTINCT ip), COUNT(DISTINCT id) FROM flowstat_05032019"), "200000\t200000\n");
  EXPECT_NE(query_all("CHECKSUM TABLE flowstat_05032019, flowcache, flowload"), "");
}

// Three loaders, each through a node of its own with subscribers of its own, run
// their jobs at the same time. With the tables made ahead and none created by a
// load, no job fails: a CREATE TABLE IF NOT EXISTS in each load is a change of
// the whole cluster's, which fails the loads in flight on the other nodes.
TEST_F(Cluster, LoadersThroughEachNodeAllCommitWithTheTablesMadeAhead) {
  constexpr int jobs = 20;  // of each loader
  const cmd_result ahead = load(1, "--tables-ahead 1 -l -u --archive-id");
  ASSERT_EQ(ahead.status, 0) << ahead.err;
  EXPECT_EQ(query_all("SHOW TABLES"), "flowcache\nflowload\nflowstat_05032019\nflowstat_06032019\n");

  std::string start;
  for (int n = 1; n <= cluster_nodes; ++n) {
    const std::string loader = "loader" + std::to_string(n);
    std::string script = "set -o pipefail\nfails=0\n";
    for (int j = 1; j <= jobs; ++j) {
      const std::string s = sh_quote(stream(loader + "/" + std::to_string(j) + ".ft", flows(n, j)));
      script += frozen_clock(morning) + flow_cmd() + " -u -l -c --multi-row --archive-id --no-create -i " +
                sh_quote(table) + " " + s + " | " + node_client(n) + " 2>> " + sh_quote(dir / (loader + ".err")) +
                " || fails=$((fails + 1))\n";
    }
    script += "echo $fails > " + sh_quote(dir / (loader + ".fails")) + "\n";
    start += "bash " + sh_quote(file(loader + ".sh", script)) + " & ";
  }
  const cmd_result r = run_cmd(start + "wait; cat " + sh_quote(dir / "loader1.fails") + " " +
                               sh_quote(dir / "loader2.fails") + " " + sh_quote(dir / "loader3.fails"));
  std::string said;
  for (int n = 1; n <= cluster_nodes; ++n)
    said += test_support::read_file(dir / ("loader" + std::to_string(n) + ".err"));
  EXPECT_EQ(r.out, "0\n0\n0\n") << said << r.err;
  EXPECT_EQ(said, "");

  // Every job's rows once, on every node; each subscriber's cache row its last job's.
  const int addresses = cluster_nodes * addresses_per_loader;
  const std::int64_t octets = std::int64_t{addresses} * (600000LL * jobs + jobs * (jobs + 1) / 2);
  EXPECT_EQ(query_all("SELECT COUNT(*), COUNT(DISTINCT id), SUM(octets), SUM(packets) FROM flowstat_05032019"),
            std::to_string(addresses * jobs) + "\t" + std::to_string(addresses * jobs) + "\t" + std::to_string(octets) +
                "\t" + std::to_string(addresses * jobs * 5) + "\n");
  EXPECT_EQ(query_all("SELECT COUNT(*), SUM(flows) FROM flowload"),
            std::to_string(cluster_nodes * jobs) + "\t" + std::to_string(addresses * jobs) + "\n");
  EXPECT_EQ(
      query_all("SELECT COUNT(*), MIN(octets), MAX(octets) FROM flowcache"),
      std::to_string(addresses) + "\t" + std::to_string(600000 + jobs) + "\t" + std::to_string(600000 + jobs) + "\n");
}

}  // namespace

// The throwaway 3-node MariaDB Galera cluster that ctest starts before the
// cluster's tests (tests/db/galera-cluster.sh, folder KAVRO_GALERA_DIR): a
// database of the test's own on it, the client of each node, queries through
// any node that see every commit the cluster made before them, and a node lost
// and started again.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "kavro_test.h"
#include "test_database.h"

#ifndef KAVRO_GALERA_DIR
#define KAVRO_GALERA_DIR ""
#endif
#ifndef KAVRO_GALERA_SCRIPT
#define KAVRO_GALERA_SCRIPT ""
#endif

namespace test_support {

inline constexpr int cluster_nodes = 3;

// The operator's flowcache of the cluster's tests, made before their first run.
inline constexpr const char* cluster_flowcache =
    "CREATE TABLE flowcache (abon_id INT UNSIGNED NOT NULL PRIMARY KEY, last_time INT UNSIGNED, "
    "octets BIGINT UNSIGNED, packets BIGINT UNSIGNED)";

class cluster_test : public program_test {
 protected:
  // Databases are named PREFIX + the test's name in lower case (test_database_name).
  explicit cluster_test(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    const std::filesystem::path unavailable = cluster_dir() + "/unavailable";
    KAVRO_NEED(!cluster_dir().empty() && !std::filesystem::exists(unavailable),
               "a Galera cluster: " + read_file(unavailable));
    ASSERT_TRUE(std::filesystem::exists(cluster_dir() + "/node1/client.cnf"))
        << "no cluster in " << cluster_dir() << " (run these tests through ctest)";
    db_ = test_database_name(prefix_);
    run_sql(1, "", "DROP DATABASE IF EXISTS " + db_ + ";\nCREATE DATABASE " + db_ + ";\n");
  }

  void TearDown() override {
    // A node the test killed comes back whatever happened, so that the next test
    // has all three.
    for (const int node : std::set<int>(killed_)) rejoin_node(node);
    if (!db_.empty() && !HasFailure()) run_sql(1, "", "DROP DATABASE IF EXISTS " + db_ + ";\n");
  }

  static std::string cluster_dir() { return KAVRO_GALERA_DIR; }

  // The client of node `node` (1 to cluster_nodes), with the test's database chosen.
  std::string node_client(int node) const { return client_of(node) + " " + db_; }

  // The same over TCP to the node's SQL port, as a loader on another machine talks
  // to it, with no option file of the machine's: the node's loss ends the
  // connection.
  std::string node_tcp_client(int node) const {
    return "mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P " + std::to_string(sql_port(node)) + " -u root " + db_;
  }

  // Kills node `node`'s server with SIGKILL and waits until the others go on as a
  // cluster without it.
  void kill_node(int node) {
    killed_.insert(node);
    const cmd_result r = cluster_script("kill", node);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Starts a killed node again and waits until it is Synced among all the nodes,
  // having taken what it missed.
  void rejoin_node(int node) {
    const cmd_result r = cluster_script("rejoin", node);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    killed_.erase(node);
  }

  // Runs SQL in the test's database through node `node`, once the node has
  // applied every commit the cluster made before (wsrep_sync_wait); the rows,
  // tab-separated, one a line.
  std::string query(int node, const std::string& sql) {
    return run_sql(node, db_, "SET SESSION wsrep_sync_wait = 1;\n" + sql + ";\n");
  }

  // The same query through every node: what they all hold (a node that holds
  // something else fails the test).
  std::string query_all(const std::string& sql) {
    const std::string first = query(1, sql);
    for (int node = 2; node <= cluster_nodes; ++node)
      EXPECT_EQ(query(node, sql), first) << "node " << node << ": " << sql;
    return first;
  }

  const std::string& db() const { return db_; }

 private:
  static std::string client_of(int node) {
    return "mariadb --defaults-file=" + sh_quote(cluster_dir() + "/node" + std::to_string(node) + "/client.cnf");
  }

  // Node 1's first port is in DIR/ports, node N's ten after node N - 1's; the SQL
  // port is each node's fourth (galera-cluster.sh).
  static int sql_port(int node) {
    const std::string first = read_file(cluster_dir() + "/ports");
    return std::stoi(first) + 10 * (node - 1) + 3;
  }

  static cmd_result cluster_script(const std::string& command, int node) {
    return run_cmd("bash " + sh_quote(KAVRO_GALERA_SCRIPT) + " " + command + " " + sh_quote(cluster_dir()) + " " +
                   std::to_string(node));
  }

  std::string run_sql(int node, const std::string& database, const std::string& sql) {
    const std::filesystem::path in = dir / "cluster.sql";
    write_file(in, sql);
    const cmd_result r = run_cmd(client_of(node) + " -N -B " + database + " < " + sh_quote(in));
    EXPECT_EQ(r.status, 0) << "node " << node << ": " << sql << "\n" << r.err;
    return r.out;
  }

  std::string prefix_;
  std::string db_;
  std::set<int> killed_;  // and not started again
};

}  // namespace test_support

// A database of its own for each test, on the throwaway MariaDB server that ctest
// starts before the database tests (tests/db/mariadb-server.sh, folder KAVRO_DB_DIR),
// and the cache table the operator creates in it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "kavro_test.h"

namespace test_support {

// The flowcache table as an operator creates it (README, manual); `counters` is
// the type of its octets and packets columns.
inline std::string flowcache_table(const std::string& counters = "BIGINT UNSIGNED") {
  return "CREATE TABLE flowcache (abon_id INT UNSIGNED NOT NULL PRIMARY KEY, last_time INT UNSIGNED, octets " +
         counters + ", packets " + counters + ");";
}

class database_test : public program_test {
 protected:
  // Databases are named PREFIX + the test's name in lower case.
  explicit database_test(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    const std::filesystem::path unavailable = server_dir_ + "/unavailable";
    KAVRO_NEED(!std::filesystem::exists(unavailable), "a MariaDB server: " + read_file(unavailable));
    ASSERT_TRUE(std::filesystem::exists(server_dir_ + "/client.cnf"))
        << "no database server in " << server_dir_ << " (run these tests through ctest)";
    std::string db = prefix_;
    for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
      db += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    server_sql("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + ";");
    db_ = db;
  }

  void TearDown() override {
    if (!db_.empty() && !HasFailure()) server_sql("DROP DATABASE IF EXISTS " + db_ + ";");
  }

  // The mariadb client as a command, connected to the server (no database chosen).
  std::string client() const { return "mariadb --defaults-file=" + sh_quote(server_dir_ + "/client.cnf"); }

  // The client with the test's database chosen.
  std::string db_client() const { return client() + " " + db_; }

  // Runs SQL in the test's database; returns the rows, tab-separated, one per line.
  std::string query(const std::string& sql) { return run_sql(sql, db_); }

  // Runs SQL without choosing a database.
  std::string server_sql(const std::string& sql) { return run_sql(sql, ""); }

  // Creates the test's flowcache table (see flowcache_table).
  void create_flowcache(const std::string& counters = "BIGINT UNSIGNED") { query(flowcache_table(counters)); }

  const std::string& db() const { return db_; }
  const temp_dir& tmp() const { return dir; }

 private:
  std::string run_sql(const std::string& sql, const std::string& db) {
    write_file(dir / "query.sql", sql);
    const cmd_result r = run_cmd(client() + " -N -B " + db + " < " + sh_quote(dir / "query.sql"));
    EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
    return r.out;
  }

  const std::string server_dir_ = KAVRO_DB_DIR;
  std::string prefix_;
  std::string db_;
};

}  // namespace test_support

// A run killed while it writes its SQL into the MariaDB client, as in
//     kavro_flow -l -c -i subscribers.txt < stream | mariadb billing
// leaves no row of that run: the rows come after START TRANSACTION, and the server
// rolls back a transaction whose COMMIT never arrived. Uses the throwaway server that
// ctest starts for tests/db.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "fault_support.h"
#include "run_cmd.h"

namespace {

namespace fs = std::filesystem;
using fault_support::q;
using test_support::cmd_result;
using test_support::read_file;
using test_support::run_cmd;

const std::string server_dir = KAVRO_DB_DIR;

class KillDb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists(server_dir + "/unavailable"))
      GTEST_SKIP() << "no MariaDB server: " << read_file(server_dir + "/unavailable");
    ASSERT_TRUE(fs::exists(server_dir + "/client.cnf"))
        << "no database server in " << server_dir << " (run these tests through ctest)";
    db_ = "kavro_kill_";
    for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
      db_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    sql("", "DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_ + ";");
  }
  void TearDown() override {
    if (!db_.empty() && !HasFailure()) sql("", "DROP DATABASE IF EXISTS " + db_ + ";");
  }

  std::string client() const { return "mariadb --defaults-file=" + q(server_dir + "/client.cnf"); }

  std::string sql(const std::string& db, const std::string& text) {
    test_support::write_file(dir_ / "q.sql", text);
    const cmd_result r = run_cmd(client() + " -N -B " + db + " < " + q(dir_ / "q.sql"));
    EXPECT_EQ(r.status, 0) << text << "\n" << r.err;
    return r.out;
  }

  // Rows of every archive table of the database, and of the cache.
  std::string rows() {
    std::string out;
    for (std::size_t b = 0, e; b < tables().size(); b = e + 1) {
      e = tables().find('\n', b);
      const std::string t = tables().substr(b, e - b);
      out += t + ": " + sql(db_, "SELECT COUNT(*), COALESCE(SUM(octets), 0) FROM " + t);
    }
    return out + "flowcache: " + sql(db_, "SELECT COUNT(*), COALESCE(SUM(octets), 0) FROM flowcache");
  }
  std::string tables() {
    if (tables_.empty()) tables_ = sql(db_, "SHOW TABLES LIKE 'flowstat%'");
    return tables_;
  }

  test_support::temp_dir dir_;
  std::string db_, tables_;
};

TEST_F(KillDb, RunKilledWhileWritingLeavesNoRowOfThatRun) {
  sql(db_, "CREATE TABLE flowcache (abon_id INT UNSIGNED NOT NULL PRIMARY KEY, "
           "last_time INT UNSIGNED, octets BIGINT UNSIGNED, packets BIGINT UNSIGNED);");
  // Every local address a subscriber of its own, so the cache gets rows too.
  std::string t = "count: 200000\n";
  for (int i = 0; i < 200000; ++i) t += std::to_string(0x0A000000 + i) + "-" + std::to_string(i + 1) + "\n";
  test_support::write_file(dir_ / "t.txt", t);
  const fs::path first = fault_support::make_stream(dir_, "first.ft", fault_support::many_flows(5));
  const fs::path big = fault_support::make_stream(dir_, "big.ft", fault_support::many_flows(200000));
  ASSERT_FALSE(first.empty() || big.empty());
  const std::string args = " -l -c -i " + q(dir_ / "t.txt") + " < ";

  // A complete run first: its rows must survive what follows.
  cmd_result r = run_cmd(std::string(KAVRO_FLOW_BIN) + args + q(first) + " | " + client() + " " + db_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string before = rows();
  ASSERT_NE(before.find(": 5\t5000\n"), std::string::npos) << before;

  for (const std::string sig : {"TERM", "KILL"}) {
    SCOPED_TRACE("SIG" + sig);
    const fs::path fifo = dir_ / ("out." + sig);
    const fs::path got = dir_ / ("got." + sig);
    const fs::path status = dir_ / ("status." + sig);
    // kavro_flow writes into a fifo; once 300,000 bytes have come through (of about
    // 14 MB, so it is blocked in the middle of writing) it is killed, and the rest of
    // what it wrote flows on into the client.
    r = run_cmd("mkfifo " + q(fifo) + " && { " + KAVRO_FLOW_BIN + args + q(big) + " > " + q(fifo) +
                " & pid=$!; { head -c 300000; kill -" + sig + " $pid; cat; } < " + q(fifo) +
                " | tee " + q(got) + " | timeout 120 " + client() + " " + db_ + "; wait $pid; echo $? > " +
                q(status) + "; }");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(status), std::to_string(128 + (sig == "TERM" ? 15 : 9)) + "\n");
    const std::string sent = read_file(got);
    EXPECT_GE(sent.size(), 300000u);
    EXPECT_NE(sent.find("START TRANSACTION;\n"), std::string::npos);
    EXPECT_EQ(sent.find("COMMIT;"), std::string::npos);
    EXPECT_EQ(rows(), before);
  }
}

}  // namespace

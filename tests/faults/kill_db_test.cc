// A run killed while it writes its SQL into the MariaDB client, as in
//     kavro_flow -l -c -i subscribers.txt < stream | mariadb billing
// leaves no row of that run: the rows come after START TRANSACTION, and the server
// rolls back a transaction whose COMMIT never arrived. Uses the throwaway server that
// ctest starts for tests/db.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_database.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::flow_cmd;
using test_support::many_flows;
using test_support::read_file;
using test_support::run_cmd;
using test_support::sh_quote;
using test_support::text2flow;

class KillDb : public test_support::database_test {
 protected:
  KillDb() : database_test("kavro_kill_") {}

  // Rows of every archive table of the database, and of the cache.
  std::string rows() {
    std::string out;
    for (std::size_t b = 0, e; b < tables().size(); b = e + 1) {
      e = tables().find('\n', b);
      const std::string t = tables().substr(b, e - b);
      out += t + ": " + query("SELECT COUNT(*), COALESCE(SUM(octets), 0) FROM " + t);
    }
    return out + "flowcache: " + query("SELECT COUNT(*), COALESCE(SUM(octets), 0) FROM flowcache");
  }
  std::string tables() {
    if (tables_.empty()) tables_ = query("SHOW TABLES LIKE 'flowstat%'");
    return tables_;
  }

  std::string tables_;
};

TEST_F(KillDb, RunKilledWhileWritingLeavesNoRowOfThatRun) {
  create_flowcache();
  // Every local address a subscriber of its own, so the cache gets rows too.
  std::string t = "count: 200000\n";
  for (int i = 0; i < 200000; ++i) t += std::to_string(0x0A000000 + i) + "-" + std::to_string(i + 1) + "\n";
  write_table(t);
  const fs::path first = text2flow(tmp(), "first.ft", many_flows(5));
  const fs::path big = text2flow(tmp(), "big.ft", many_flows(200000));
  ASSERT_FALSE(first.empty() || big.empty());
  const std::string args = " -l -c -i " + sh_quote(table) + " < ";

  // A complete run first: its rows must survive what follows.
  cmd_result r = run_cmd(flow_cmd() + args + sh_quote(first) + " | " + db_client());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string before = rows();
  ASSERT_NE(before.find(": 5\t5000\n"), std::string::npos) << before;

  for (const std::string sig : {"TERM", "KILL"}) {
    SCOPED_TRACE("SIG" + sig);
    const fs::path fifo = tmp() / ("out." + sig);
    const fs::path got = tmp() / ("got." + sig);
    const fs::path status = tmp() / ("status." + sig);
    // kavro_flow writes into a fifo; once 300,000 bytes have come through (of about
    // 14 MB, so it is blocked in the middle of writing) it is killed, and the rest of
    // what it wrote flows on into the client.
    r = run_cmd("mkfifo " + sh_quote(fifo) + " && { " + flow_cmd() + args + sh_quote(big) + " > " + sh_quote(fifo) +
                " & pid=$!; { head -c 300000; kill -" + sig + " $pid; cat; } < " + sh_quote(fifo) + " | tee " +
                sh_quote(got) + " | timeout 120 " + db_client() + "; wait $pid; echo $? > " + sh_quote(status) + "; }");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(status), std::to_string(128 + (sig == "TERM" ? 15 : 9)) + "\n");
    const std::string sent = read_file(got);
    EXPECT_GE(sent.size(), 300000u);
    EXPECT_NE(sent.find("START TRANSACTION;\n"), std::string::npos);
    EXPECT_EQ(sent.find("COMMIT;"), std::string::npos);
    EXPECT_EQ(rows(), before);
  }
}

// The client commits the run once it has the transaction's end; a run stopped
// just after writing it must then say it succeeded. Whether the signal comes
// before the end is written or after, the status and the database agree: status 0
// and the rows, or a failure and none of them.
TEST_F(KillDb, StoppedJustAfterItsCommitTheStatusTellsTheTruth) {
  create_flowcache();
  write_table("count: 1\n10.255.0.1-7\n");
  // A million addresses, for a process that has much to take apart at its end,
  // and one over the cache's threshold, for a row.
  const fs::path big = text2flow(tmp(), "big.ft", many_flows(1000000) + "10.255.0.1,8.8.8.8,600000,1,1,1,6\n");
  ASSERT_FALSE(big.empty());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    query("DELETE FROM flowcache");
    const fs::path fifo = tmp() / ("commit." + std::to_string(round));
    const fs::path status = tmp() / ("commit-status." + std::to_string(round));
    // The relay hands everything on to the client and stops kavro_flow as soon as
    // it has passed the transaction's end on.
    const cmd_result r = run_cmd("mkfifo " + sh_quote(fifo) + " && { " + flow_cmd() + " -c --multi-row -i " +
                                 sh_quote(table) + " " + sh_quote(big) + " > " + sh_quote(fifo) +
                                 " & pid=$!; awk -v pid=$pid '{ print } /^COMMIT;$/ { fflush(); " +
                                 "system(\"kill -TERM \" pid) }' < " + sh_quote(fifo) + " | timeout 120 " +
                                 db_client() + "; wait $pid; echo $? > " + sh_quote(status) + "; }");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cached = query("SELECT COUNT(*) FROM flowcache");
    EXPECT_TRUE((read_file(status) == "0\n" && cached == "1\n") || (read_file(status) != "0\n" && cached == "0\n"))
        << "kavro_flow's status " << read_file(status) << "flowcache rows " << cached;
  }
}

}  // namespace

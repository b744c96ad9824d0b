// The whole cron job as one command against the real databases:
//     kavro_flow -u -l -c -i subscribers.txt --client 'mariadb billing' --stats kavro.prom FILES...
// or its like for psql and sqlite3. The run's status and its metrics say what the
// database did: a load the client committed is a success, a load it refused (a
// replay, a missing table) a failure of the run's own with the client's last
// words, and a run killed at any moment leaves the whole run or nothing of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/run/client.h"
#include "test_database.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::db_kind;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::read_file;
using test_support::run_cmd;
using test_support::sh_quote;

constexpr std::int64_t morning = 1551780000;  // 2019-03-05 10:00:00 UTC
constexpr std::int64_t noon = 1551783600;     // 2019-03-05 11:00:00 UTC

constexpr const char* subscribers = "count: 3\n167772163-7\n167772165-7 167772168-9\n";

// Four flows; the last touches no local address.
constexpr const char* hour_flows =
    "srcaddr dstaddr octets packets unix_secs\n"
    "10.0.0.3 8.8.8.8 700000 500 1551776400\n"
    "8.8.8.8 10.0.0.5 2000 15 1551778000\n"
    "10.0.0.8 1.1.1.1 800 6 1551779999\n"
    "192.168.1.1 8.8.4.4 999 9 1551777000\n";

// The status each client exits with when a statement fails.
const std::map<db_kind, int> client_failure_status = {
    {db_kind::mariadb, 1}, {db_kind::postgresql, 3}, {db_kind::sqlite, 1}};

// The value of a sample (name and labels, as written) in a metrics file; "" when
// it is not there.
std::string sample(const fs::path& prom, const std::string& name) {
  const std::string text = read_file(prom);
  for (std::size_t b = 0, e; b < text.size(); b = e + 1) {
    e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    const std::string line = text.substr(b, e - b);
    if (line.starts_with(name + " ")) return line.substr(name.size() + 1);
  }
  return "";
}

class ClientLoad : public test_support::database_test, public ::testing::WithParamInterface<db_kind> {
 protected:
  ClientLoad() : database_test("kavro_client_", GetParam()) {}

  void SetUp() override {
    database_test::SetUp();
    set_up_frozen_runs(subscribers, "subscribers.txt");
  }

  // kavro_flow --dialect D OPTIONS --client CLIENT at `when`, the words after it.
  std::string flow(std::int64_t when, const std::string& options) const {
    return frozen_clock(when) + flow_cmd() + " " + test_support::dialect_option(kind()) + " " + options + " --client " +
           sh_quote(db_client());
  }

  // Every table of the database and its rows, in order: what a refused run must
  // leave as it was.
  std::string tables() {
    std::string all;
    const std::string names = table_names();
    for (std::size_t b = 0, e; b < names.size(); b = e + 1) {
      e = names.find('\n', b);
      const std::string t = names.substr(b, e - b);
      all += t + ":\n" + query("SELECT * FROM " + t + " ORDER BY 1, 2");
    }
    return all;
  }

  // Rows of the table, 0 when it does not exist.
  std::uint64_t rows_of(const std::string& t) {
    if (("\n" + table_names()).find("\n" + t + "\n") == std::string::npos) return 0;
    return std::stoull(query("SELECT COUNT(*) FROM " + t));
  }

  // The archive tables, whatever their day.
  std::vector<std::string> archive_tables() {
    std::vector<std::string> found;
    const std::string names = table_names();
    for (std::size_t b = 0, e; b < names.size(); b = e + 1) {
      e = names.find('\n', b);
      if (names.compare(b, 9, "flowstat_") == 0) found.push_back(names.substr(b, e - b));
    }
    return found;
  }
};

TEST_P(ClientLoad, TheRunSucceedsOnlyIfTheClientDoes) {
  create_flowcache();
  const std::string hour = stream("hour.ft", hour_flows);
  const fs::path prom = dir / "kavro.prom";
  const std::string options = "-u -l -c -i " + sh_quote(table) + " --stats " + sh_quote(prom) + " " + sh_quote(hour);

  cmd_result r = run_cmd(flow(morning, options));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(query("SELECT ip, abon_id, octets, packets FROM flowstat_05032019 ORDER BY ip"),
            "167772163\t7\t700000\t500\n167772165\t7\t2000\t15\n167772168\t9\t800\t6\n");
  EXPECT_EQ(query("SELECT abon_id, last_time, octets, packets FROM flowcache"), "7\t1551780000\t700000\t500\n");
  EXPECT_EQ(query("SELECT flows, octets FROM flowload"), "4\t703799\n");
  EXPECT_EQ(sample(prom, "kavro_flow_last_run_success"), "1");
  EXPECT_EQ(sample(prom, "kavro_flow_last_success_time_seconds"), std::to_string(morning));
  EXPECT_EQ(sample(prom, "kavro_flow_runs_total{outcome=\"success\"}"), "1");
  EXPECT_EQ(sample(prom, "kavro_flow_flows_read_total"), "4");
  const std::string loaded = tables();

  // The same file again: the journal refuses it, the client says so and fails,
  // and so does the run, with a status of its own and the client's last lines.
  const std::string id = query("SELECT stream_id FROM flowload").substr(0, 32);
  r = run_cmd(flow(noon, options));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  const std::string said =
      "kavro_flow: the client exited with status " + std::to_string(client_failure_status.at(kind())) + ": ";
  EXPECT_TRUE(r.err.starts_with(said)) << r.err;
  EXPECT_NE(r.err.find(test_support::duplicate_stream_error(kind(), id)), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
  EXPECT_LT(r.err.size(), 6 * (kavro::tail_line_bytes + 10)) << r.err;
  EXPECT_EQ(tables(), loaded);
  EXPECT_EQ(sample(prom, "kavro_flow_last_run_success"), "0");
  EXPECT_EQ(sample(prom, "kavro_flow_last_run_end_time_seconds"), std::to_string(noon));
  EXPECT_EQ(sample(prom, "kavro_flow_last_success_time_seconds"), std::to_string(morning));
  EXPECT_EQ(sample(prom, "kavro_flow_runs_total{outcome=\"success\"}"), "1");
  EXPECT_EQ(sample(prom, "kavro_flow_runs_total{outcome=\"failure\"}"), "1");
  EXPECT_EQ(sample(prom, "kavro_flow_flows_read_total"), "4");
  EXPECT_EQ(sample(prom, "kavro_flow_files_loaded_total"), "1");
}

// The operator's flowcache is missing: the client fails on it, the run says so,
// and the database has no row of the run.
TEST_P(ClientLoad, ADatabaseWithoutFlowcacheIsAFailure) {
  const std::string hour = stream("hour.ft", hour_flows);
  const fs::path prom = dir / "kavro.prom";
  const cmd_result r =
      run_cmd(flow(morning, "-u -l -c -i " + sh_quote(table) + " --stats " + sh_quote(prom) + " " + sh_quote(hour)));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kavro_flow: the client exited with status " +
                                std::to_string(client_failure_status.at(kind())) + ": "))
      << r.err;
  EXPECT_NE(r.err.find("flowcache"), std::string::npos) << r.err;
  EXPECT_EQ(rows_of("flowstat_05032019"), 0u);
  EXPECT_EQ(rows_of("flowload"), 0u);
  EXPECT_EQ(sample(prom, "kavro_flow_last_run_success"), "0");
  EXPECT_EQ(sample(prom, "kavro_flow_runs_total{outcome=\"failure\"}"), "1");
}

// Killed (SIGTERM) at moments spread over a whole load, the run leaves the
// database with all of itself and status 0, or with nothing of itself and the
// signal's status; the client, whose input ends without the transaction's end,
// does not stay behind.
TEST_P(ClientLoad, KilledAtAnyMomentItLeavesTheWholeRunOrNothing) {
  create_flowcache();
  constexpr int addresses = 100000;
  std::string t = "count: " + std::to_string(addresses) + "\n";
  for (int i = 0; i < addresses; ++i) t += std::to_string(0x0A000000 + i) + "-" + std::to_string(i + 1) + "\n";
  write_table(t);
  const std::string big = stream("big.ft", test_support::many_flows(addresses, 0, 600000));
  ASSERT_FALSE(big.empty());
  const fs::path pid_file = dir / "client.pid";
  const std::string client = "echo $$ > " + sh_quote(pid_file) + "; exec env " + db_client();
  const std::string run = flow_cmd() + " " + test_support::dialect_option(kind()) + " -u -l -c --multi-row -i " +
                          sh_quote(table) + " --client " + sh_quote(client) + " " + sh_quote(big);
  const auto clear = [&] {
    for (const std::string& archive : archive_tables()) query("DROP TABLE " + archive);
    query("DROP TABLE IF EXISTS flowload");
    query("DELETE FROM flowcache");
  };
  const auto loaded = [&] {
    std::uint64_t archived = 0;
    for (const std::string& archive : archive_tables()) archived += rows_of(archive);
    return std::to_string(archived) + " " + std::to_string(rows_of("flowcache")) + " " +
           std::to_string(rows_of("flowload"));
  };
  const std::string whole = std::to_string(addresses) + " " + std::to_string(addresses) + " 1";

  // Not under faketime, whose wrapper would be what is killed: the day's table is
  // whichever the clock gives.
  // A whole run first, for how long one takes.
  const auto start = std::chrono::steady_clock::now();
  cmd_result r = run_cmd(run);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(loaded(), whole);

  // Half the moments anywhere in the run, half near its end, where the client
  // has the transaction's end or is about to.
  std::mt19937 moments(20261226);
  std::uniform_real_distribution<double> anywhere(0, seconds * 1.1);
  std::uniform_real_distribution<double> near_the_end(seconds * 0.7, seconds * 1.1);
  int wholes = 0;
  int nothings = 0;
  for (int round = 0; round < 12; ++round) {
    clear();
    fs::remove(pid_file);
    char moment[32];
    std::snprintf(moment, sizeof moment, "%.3f", round % 2 == 0 ? anywhere(moments) : near_the_end(moments));
    SCOPED_TRACE("killed after " + std::string(moment) + " s of a " + std::to_string(seconds) + " s run");
    r = run_cmd(run + " & pid=$!; sleep " + moment + "; kill -TERM $pid 2>/dev/null; wait $pid; echo $?");
    // The client ends once its input does.
    if (fs::exists(pid_file)) {
      const pid_t pid = std::stoi(read_file(pid_file));
      const auto running = [&] {
        if (::kill(pid, 0) != 0) return errno != ESRCH;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t paren = stat.rfind(')');
        return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';  // a zombie has ended
      };
      for (int i = 0; i < 600 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_FALSE(running()) << "the client is still running a minute after the run ended";
    }
    const std::string status = r.out;
    const std::string now = loaded();
    if (status == "0\n") {
      EXPECT_EQ(now, whole);
      EXPECT_EQ(r.err, "");
      ++wholes;
    } else {
      EXPECT_EQ(status, "143\n") << r.err;
      EXPECT_EQ(now, "0 0 0");
      ++nothings;
    }
  }
  std::cerr << "killed runs: " << wholes << " loaded whole, " << nothings << " left nothing\n";
}

INSTANTIATE_TEST_SUITE_P(Databases, ClientLoad,
                         ::testing::Values(db_kind::mariadb, db_kind::postgresql, db_kind::sqlite),
                         test_support::db_case_name);

}  // namespace

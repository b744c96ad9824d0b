// The whole cron job as one command against the real databases:
//     kavro_flow -u -l -c -i subscribers.txt --client 'mariadb billing' --stats kavro.prom FILES...
// or its like for psql and sqlite3. The run's status and its metrics say what the
// database did: a load the client committed is a success, a load it refused (a
// replay, a missing table) a failure of the run's own with the client's last
// words, and a run killed at any moment leaves the whole run or nothing of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "core/run/client.h"
#include "load_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::db_kind;
using test_support::hour_flows;
using test_support::metric_sample;
using test_support::morning;
using test_support::noon;
using test_support::read_file;
using test_support::run_cmd;
using test_support::sh_quote;

// The status each client exits with when a statement fails.
const std::map<db_kind, int> client_failure_status = {
    {db_kind::mariadb, 1}, {db_kind::postgresql, 3}, {db_kind::sqlite, 1}};

// Each test makes the flowcache it wants: one is of a database without it.
class ClientLoad : public test_support::load_test, public ::testing::WithParamInterface<db_kind> {
 protected:
  ClientLoad() : load_test("kavro_client_", GetParam(), test_support::hour_subscribers, flowcache::none) {}

  // kavro_flow --dialect D OPTIONS --client CLIENT at `when`, the words after it.
  std::string flow(std::int64_t when, const std::string& options) const {
    return kavro_flow_at(when) + " " + options + " --client " + sh_quote(db_client());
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
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_run_success"), "1");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_success_time_seconds"), std::to_string(morning));
  EXPECT_EQ(metric_sample(prom, "kavro_flow_runs_total{outcome=\"success\"}"), "1");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_flows_read_total"), "4");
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
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_run_success"), "0");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_run_end_time_seconds"), std::to_string(noon));
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_success_time_seconds"), std::to_string(morning));
  EXPECT_EQ(metric_sample(prom, "kavro_flow_runs_total{outcome=\"success\"}"), "1");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_runs_total{outcome=\"failure\"}"), "1");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_flows_read_total"), "4");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_files_loaded_total"), "1");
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
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_run_success"), "0");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_runs_total{outcome=\"failure\"}"), "1");
}

// Killed (SIGTERM) at moments spread over a whole load, the run leaves the
// database with all of itself and status 0, or with nothing of itself and the
// signal's status; the client, whose input ends without the transaction's end,
// does not stay behind.
TEST_P(ClientLoad, KilledAtAnyMomentItLeavesTheWholeRunOrNothing) {
  create_flowcache();
  constexpr int addresses = 100000;
  write_table(test_support::numbered_subscribers(addresses));
  const std::string big = stream("big.ft", test_support::many_flows(addresses, 0, 600000));
  ASSERT_FALSE(big.empty());
  const fs::path pid_file = dir / "client.pid";
  const std::string client = "echo $$ > " + sh_quote(pid_file) + "; exec env " + db_client();
  const std::string run = kavro_flow() + " -u -l -c --multi-row -i " + sh_quote(table) + " --client " +
                          sh_quote(client) + " " + sh_quote(big);
  const auto loaded = [&] {
    return std::to_string(archived_rows()) + " " + std::to_string(rows_of("flowcache")) + " " +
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
    clear_loads();
    fs::remove(pid_file);
    char moment[32];
    std::snprintf(moment, sizeof moment, "%.3f", round % 2 == 0 ? anywhere(moments) : near_the_end(moments));
    SCOPED_TRACE("killed after " + std::string(moment) + " s of a " + std::to_string(seconds) + " s run");
    r = run_cmd(run + " & pid=$!; sleep " + moment + "; kill -TERM $pid 2>/dev/null; wait $pid; echo $?");
    // The client ends once its input does.
    if (fs::exists(pid_file)) {
      ASSERT_TRUE(test_support::ends_within_a_minute(std::stoi(read_file(pid_file))))
          << "the client is still running a minute after the run ended";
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

INSTANTIATE_TEST_SUITE_P(Databases, ClientLoad, test_support::each_database(), test_support::db_case_name);

}  // namespace

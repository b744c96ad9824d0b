// The unattended job against the real databases, as the README's cron line runs it:
//     kavro_flow -u -l -c -i subscribers.txt --client 'mariadb billing' --move-to done
//         --quarantine bad --skip-loaded --stats kavro.prom new
// or its like for psql and sqlite3, through replays, a damaged file, kills and
// overlapping runs: every stream is loaded exactly once, the files read end up
// below done in their folders, and the metrics never say success for a run the
// database refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "load_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::db_kind;
using test_support::files_below;
using test_support::frozen_clock;
using test_support::hour_flows_of_7;
using test_support::metric_sample;
using test_support::morning;
using test_support::next_hour_flows;
using test_support::noon;
using test_support::read_file;
using test_support::run_cmd;
using test_support::sh_quote;

const std::string day = "2019/2019-03/2019-03-05/";
const std::string first_file = day + "ft-v05.2019-03-05.0900+0000";
const std::string next_file = day + "ft-v05.2019-03-05.0905+0000";
const std::string cut_file = day + "ft-v05.2019-03-05.0910+0000";
const std::string writing_file = day + "tmp-v05.2019-03-05.0915+0000";

using names = std::set<std::string>;

class Job : public test_support::load_test, public ::testing::WithParamInterface<db_kind> {
 protected:
  Job() : load_test("kavro_job_", GetParam()) {}

  void SetUp() override {
    load_test::SetUp();
    prom = dir / "kavro.prom";
  }

  // The job's command in the test's folder, OPTIONS after its own, the client
  // CLIENT (the test's database by default).
  std::string job_command(const std::string& options, const std::string& client = "",
                          const std::string& clock = "") const {
    return clock + kavro_flow() + " -u -l -c -i " + sh_quote(table) + " --client " +
           sh_quote(client.empty() ? db_client() : client) + " --move-to done --stats " + sh_quote(prom) + " " +
           options + " new";
  }

  // Where the job's paths are: a command after it is the shell's last, which a
  // job in the background is, as a kill reaches it.
  std::string in_dir() const { return "cd " + sh_quote(dir.path) + " || exit; "; }

  cmd_result job(std::int64_t when, const std::string& options) const {
    return run_cmd(in_dir() + job_command(options, "", frozen_clock(when)));
  }

  // The archive's rows, by time and address.
  std::string archive() { return query("SELECT cur_time, ip, abon_id, octets FROM flowstat_05032019 ORDER BY 1, 2"); }

  fs::path prom;
};

// The first run loads and moves the files read, keeping their folders, and
// leaves the one the collector is writing. The first file put back (a crash
// between the commit and its move) fails a run without --skip-loaded, which
// moves nothing and says so in its metrics; with it, the new file is loaded and
// the old one moved on.
TEST_P(Job, AReplayFailsUntilSkipLoadedMovesItOn) {
  stream("new/" + first_file, hour_flows_of_7);
  stream("new/" + writing_file, next_hour_flows);
  fs::create_directories(dir / "done");

  cmd_result r = job(morning, "--skip-loaded");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files_below(dir / "done"), names{first_file});
  EXPECT_EQ(files_below(dir / "new"), names{writing_file});
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_run_success"), "1");

  fs::rename(dir / "done" / first_file, dir / "new" / first_file);
  stream("new/" + next_file, next_hour_flows);
  const std::string before = archive() + query("SELECT stream_id FROM flowload");

  r = job(noon, "");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("the client exited with status"), std::string::npos) << r.err;
  EXPECT_EQ(files_below(dir / "new"), (names{first_file, next_file, writing_file}));
  EXPECT_EQ(files_below(dir / "done"), names{});
  EXPECT_EQ(archive() + query("SELECT stream_id FROM flowload"), before);
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_run_success"), "0");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_success_time_seconds"), std::to_string(morning));

  r = job(noon, "--skip-loaded");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kavro_flow: new/" + first_file +
                       ": loaded before (its stream is in the journal), skipped, to be moved to done\n");
  EXPECT_EQ(files_below(dir / "done"), (names{first_file, next_file}));
  EXPECT_EQ(files_below(dir / "new"), names{writing_file});
  // The noon run's rows are those of the new file alone.
  EXPECT_EQ(archive(),
            "1551780000\t167772163\t7\t700000\n1551780000\t167772165\t7\t2000\n"
            "1551783600\t167772165\t7\t900000\n1551783600\t167772168\t9\t5000\n");
  EXPECT_EQ(query("SELECT abon_id, last_time, octets FROM flowcache ORDER BY 1"), "7\t1551783600\t900000\n");
  EXPECT_EQ(query("SELECT COUNT(*), SUM(flows) FROM flowload"), "2\t4\n");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_run_success"), "1");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_runs_total{outcome=\"success\"}"), "2");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_runs_total{outcome=\"failure\"}"), "1");

  // Everything held: an empty load, a success, the file moved on.
  fs::rename(dir / "done" / next_file, dir / "new" / next_file);
  r = job(noon + 300, "--skip-loaded");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files_below(dir / "done"), (names{first_file, next_file}));
  EXPECT_EQ(query("SELECT COUNT(*), SUM(flows) FROM flowload"), "2\t4\n");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_run_success"), "1");
}

// A damaged file beside a held one and a new one: the damaged one goes to the
// quarantine, the held one on, and the new one alone is loaded.
TEST_P(Job, ADamagedFileIsQuarantinedBesideAHeldOne) {
  stream("new/" + first_file, hour_flows_of_7);
  fs::create_directories(dir / "done");
  fs::create_directories(dir / "bad");
  ASSERT_EQ(job(morning, "--quarantine bad --skip-loaded").status, 0);
  fs::rename(dir / "done" / first_file, dir / "new" / first_file);
  stream("new/" + next_file, next_hour_flows);
  const fs::path cut = stream("new/" + cut_file, next_hour_flows);
  fs::resize_file(cut, fs::file_size(cut) - 3);

  const cmd_result r = job(noon, "--quarantine bad --skip-loaded");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kavro_flow: new/" + cut_file +
                       ": stream ends inside a record (input cut short); left out of the run, to be moved to bad\n"
                       "kavro_flow: new/" +
                       first_file + ": loaded before (its stream is in the journal), skipped, to be moved to done\n");
  EXPECT_EQ(files_below(dir / "done"), (names{first_file, next_file}));
  EXPECT_EQ(files_below(dir / "bad"), names{cut_file});
  EXPECT_EQ(files_below(dir / "new"), names{});
  EXPECT_EQ(archive(),
            "1551780000\t167772163\t7\t700000\n1551780000\t167772165\t7\t2000\n"
            "1551783600\t167772165\t7\t900000\n1551783600\t167772168\t9\t5000\n");
  EXPECT_EQ(query("SELECT COUNT(*), SUM(flows) FROM flowload"), "2\t4\n");
  EXPECT_EQ(metric_sample(prom, "kavro_flow_last_run_files_quarantined"), "1");
}

// A run started while another holds the folder ends at once with its own status,
// and the files are loaded once, by the first.
TEST_P(Job, ASecondRunAtOnceEndsWithoutReading) {
  stream("new/" + first_file, hour_flows_of_7);
  fs::create_directories(dir / "done");
  const fs::path started = dir / "started";
  // The first client the first run starts waits, with the folder locked.
  const std::string slow =
      "if [ ! -e " + sh_quote(started) + " ]; then : > " + sh_quote(started) + "; sleep 2; fi; exec env " + db_client();
  const cmd_result r =
      run_cmd(in_dir() + "(" + job_command("--skip-loaded", slow, frozen_clock(morning)) +
              ") >/dev/null 2>&1 & first=$!; while [ ! -e " + sh_quote(started) + " ]; do sleep 0.05; done; " +
              job_command("--skip-loaded", "", frozen_clock(morning)) + "; echo second=$?; wait $first; echo first=$?");
  EXPECT_EQ(r.out, "second=75\nfirst=0\n") << r.err;
  EXPECT_NE(r.err.find("another run is moving files into it; this one ends without reading"), std::string::npos)
      << r.err;
  EXPECT_EQ(files_below(dir / "done"), names{first_file});
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowload"), "1\n");
}

// Killed (SIGTERM or SIGKILL) at moments spread over a load, then run again with
// --skip-loaded once its clients have ended: every stream is in the database
// exactly once and every file below done, whether the killed run had committed,
// had moved some files, or had left nothing.
TEST_P(Job, AfterAKillTheNextRunLoadsEveryStreamOnce) {
  constexpr int addresses = 60000;
  write_table(test_support::numbered_subscribers(addresses));
  const std::vector<std::string> files = {day + "ft-big", day + "ft-small"};
  const fs::path big = stream("new/" + files[0], test_support::many_flows(addresses - 10, 0, 600000));
  const fs::path small = stream("new/" + files[1], test_support::many_flows(10, addresses - 10, 600000));
  fs::create_directories(dir / "done");
  const fs::path pids = dir / "client.pids";
  const std::string client = "echo $$ >> " + sh_quote(pids) + "; exec env " + db_client();
  // Not under faketime, whose wrapper would be what is killed: the day's table
  // is whichever the clock gives.
  const std::string run = job_command("--multi-row --skip-loaded", client);
  const auto reset = [&] {
    clear_loads();
    for (const std::string& f : files)
      if (fs::exists(dir / "done" / f)) fs::rename(dir / "done" / f, dir / "new" / f);
    fs::remove(pids);
  };
  const auto loaded = [&] {
    return std::to_string(archived_rows()) + " " + std::to_string(rows_of("flowcache")) + " " +
           query("SELECT COUNT(*), SUM(flows) FROM flowload");
  };
  const std::string once =
      std::to_string(addresses) + " " + std::to_string(addresses) + " 2\t" + std::to_string(addresses) + "\n";
  // The clients a killed run started end once their input does.
  const auto clients_ended = [&] {
    const std::string list = fs::exists(pids) ? read_file(pids) : "";
    for (std::size_t b = 0, e; b < list.size(); b = e + 1) {
      e = list.find('\n', b);
      if (!test_support::ends_within_a_minute(std::stoi(list.substr(b, e - b)))) return false;
    }
    return true;
  };

  const auto start = std::chrono::steady_clock::now();
  cmd_result r = run_cmd(in_dir() + run);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(loaded(), once);

  std::mt19937 moments(20261227);
  std::uniform_real_distribution<double> anywhere(0, seconds * 1.1);
  for (int round = 0; round < 8; ++round) {
    reset();
    char moment[32];
    std::snprintf(moment, sizeof moment, "%.3f", anywhere(moments));
    const char* signal = round % 2 == 0 ? "TERM" : "KILL";
    SCOPED_TRACE("SIG" + std::string(signal) + " after " + moment + " s of a " + std::to_string(seconds) + " s run");
    r = run_cmd(in_dir() + run + " & pid=$!; sleep " + moment + "; kill -" + signal +
                " $pid 2>/dev/null; wait $pid; echo $?");
    ASSERT_TRUE(clients_ended()) << "a client is still running a minute after the run ended";
    r = run_cmd(in_dir() + run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(loaded(), once);
    EXPECT_EQ(files_below(dir / "done"), names(files.begin(), files.end()));
    EXPECT_EQ(files_below(dir / "new"), names{});
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, Job, test_support::each_database(), test_support::db_case_name);

}  // namespace

// --stats FILE: the run's metrics for the monitoring, read back as the monitoring
// reads them: by the Prometheus text-format parser, and through node_exporter's
// textfile collector.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kavro_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::run_cmd;
using test_support::sh_quote;

using metrics = std::map<std::string, std::string>;  // sample (name and labels) -> value

// The samples of a metrics file, or of node_exporter's /metrics serving a folder.
metrics read_metrics(const std::string& how, const fs::path& where) {
  const cmd_result r = run_cmd("/usr/bin/python3 " + sh_quote(KAVRO_SOURCE_DIR "/tests/e2e/prom_metrics.py") + " " +
                               how + " " + sh_quote(where));
  EXPECT_EQ(r.status, 0) << r.err;
  metrics m;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (const auto sp = line.rfind(' '); sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
  return m;
}

class Stats : public test_support::program_test {
 protected:
  void SetUp() override {
    KAVRO_NEED(run_cmd("/usr/bin/python3 -c 'import prometheus_client'").status == 0,
               "the Prometheus text-format parser (apt-get install python3-prometheus-client)");
    KAVRO_NEED_PROGRAM("faketime", "faketime");
    table = file("t.txt", "count: 2\n167772165-7\n167772163-8\n");
    good = stream("good.ft",
                  "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n"
                  "10.0.0.5,8.8.8.8,600000,30,1,1,6\n"
                  "1.2.3.4,10.0.0.3,1200,10,1,1,6\n"
                  "10.0.0.9,9.9.9.9,800,6,1,1,6\n"
                  "1.1.1.1,2.2.2.2,5,1,1,1,6\n");
    fs::create_directories(dir / "textfile");
  }
  // kavro_flow -l -c -u --stats PROM, the clock frozen at `at`.
  cmd_result run_with_stats(const std::string& operands, std::int64_t at, const fs::path& prom) {
    return test_support::run_flow_at("-l -c -u --stats " + sh_quote(prom) + " -i " + sh_quote(table) + " " + operands,
                                     at);
  }

  // The names in the folder, the stats file's temporary among them if it was left.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
  }

  fs::path table, good;
};

TEST_F(Stats, SuccessThenFailureKeepsTheLastSuccess) {
  const fs::path prom = dir / "textfile/kavro.prom";
  cmd_result r = run_with_stats(sh_quote(good), 1551780000, prom);
  ASSERT_EQ(r.status, 0) << r.err;
  metrics ok = read_metrics("file", prom);
  EXPECT_EQ(ok.erase("kavro_flow_last_run_duration_seconds"), 1u);  // whatever it took
  const metrics want = {
      {"kavro_flow_last_run_success", "1"},
      {"kavro_flow_last_run_end_time_seconds", "1551780000"},
      {"kavro_flow_last_success_time_seconds", "1551780000"},
      {"kavro_flow_last_run_files_read", "1"},
      {"kavro_flow_last_run_flows_read", "4"},
      {"kavro_flow_last_run_flows_selected", "3"},
      {"kavro_flow_last_run_octets", "602000"},
      {"kavro_flow_last_run_packets", "46"},
      {"kavro_flow_last_run_local_addresses", "3"},
      {"kavro_flow_last_run_addresses_without_subscriber", "1"},
      {"kavro_flow_last_run_rows_written{table=\"flowstat\"}", "3"},
      {"kavro_flow_last_run_rows_written{table=\"flowcache\"}", "1"},
      {"kavro_flow_last_run_rows_written{table=\"flowload\"}", "1"},
  };
  EXPECT_EQ(ok, want);

  // A later run that fails: its own figures are nought, the last success stays.
  const fs::path cut = dir / "cut.ft";
  ASSERT_EQ(run_cmd("head -c 100 " + sh_quote(good) + " > " + sh_quote(cut)).status, 0);
  r = run_with_stats(sh_quote(cut), 1551783600, prom);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const metrics failed = read_metrics("file", prom);
  EXPECT_EQ(failed.at("kavro_flow_last_run_success"), "0");
  EXPECT_EQ(failed.at("kavro_flow_last_run_end_time_seconds"), "1551783600");
  EXPECT_EQ(failed.at("kavro_flow_last_success_time_seconds"), "1551780000");
  EXPECT_EQ(failed.at("kavro_flow_last_run_flows_read"), "0");
  // Only the file itself is left in the folder: the collector reads every *.prom.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "textfile")) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A stats file that cannot be written is said, and changes nothing of the run.
TEST_F(Stats, AFileThatCannotBeWrittenChangesNothingElse) {
  const cmd_result plain = test_support::run_flow_at("-l -c -u -i " + sh_quote(table) + " " + sh_quote(good));
  ASSERT_EQ(plain.status, 0);
  for (const fs::path& prom : {dir / "missing/kavro.prom", fs::path("/proc/kavro.prom")}) {
    SCOPED_TRACE(prom);
    const cmd_result r = run_with_stats(sh_quote(good), test_support::run_time, prom);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_TRUE(r.err.starts_with("kavro_flow: --stats " + prom.string() + ": ") &&
                r.err.ends_with(": the run's metrics were not written\n"))
        << r.err;
  }
}

// The longest name a directory holds (255 bytes) is written like any other: the
// temporary beside it must fit as well.
TEST_F(Stats, TheLongestNameIsWritten) {
  const std::string name = std::string(250, 'k') + ".prom";
  ASSERT_EQ(name.size(), 255u);
  const fs::path prom = dir / "textfile" / name;
  const cmd_result r = run_with_stats(sh_quote(good), 1551780000, prom);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names_in(dir / "textfile"), std::vector<std::string>{name});
  EXPECT_EQ(read_metrics("file", prom).at("kavro_flow_last_success_time_seconds"), "1551780000");
}

// What an operator's Prometheus would scrape: node_exporter serving the folder.
TEST_F(Stats, NodeExporterServesTheRunsMetrics) {
  KAVRO_NEED_PROGRAM("prometheus-node-exporter", "prometheus-node-exporter");
  ASSERT_EQ(run_with_stats(sh_quote(good), 1551780000, dir / "textfile/kavro.prom").status, 0);
  const metrics served = read_metrics("exporter", dir / "textfile");
  EXPECT_EQ(served.at("kavro_flow_last_run_success"), "1");
  EXPECT_EQ(served.at("kavro_flow_last_success_time_seconds"), "1551780000");
  EXPECT_EQ(served.at("kavro_flow_last_run_flows_selected"), "3");
  EXPECT_EQ(served.at("kavro_flow_last_run_rows_written{table=\"flowstat\"}"), "3");
}

}  // namespace

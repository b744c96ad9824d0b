// --stats FILE: the run's metrics for the monitoring, read back as the monitoring
// reads them: by the Prometheus text-format parser, and through node_exporter's
// textfile collector.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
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

// The samples of a metrics file, or of node_exporter's /metrics serving a folder;
// what node_exporter logged as errors meanwhile into `complaints`, if given.
metrics read_metrics(const std::string& how, const fs::path& where, std::string* complaints = nullptr) {
  const cmd_result r = run_cmd("/usr/bin/python3 " + sh_quote(KAVRO_SOURCE_DIR "/tests/e2e/prom_metrics.py") + " " +
                               how + " " + sh_quote(where));
  EXPECT_EQ(r.status, 0) << r.err;
  if (complaints != nullptr) *complaints = r.err;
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
    if (!set_up_frozen_runs("count: 2\n167772165-7\n167772163-8\n")) return;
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

  fs::path good;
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
      {"kavro_flow_last_run_files_quarantined", "0"},
      {"kavro_flow_last_run_files_moved", "0"},
      {"kavro_flow_last_run_files_not_moved", "0"},
      {"kavro_flow_last_run_flows_read", "4"},
      {"kavro_flow_last_run_flows_selected", "3"},
      {"kavro_flow_last_run_octets", "602000"},
      {"kavro_flow_last_run_packets", "46"},
      {"kavro_flow_last_run_local_addresses", "3"},
      {"kavro_flow_last_run_addresses_without_subscriber", "1"},
      {"kavro_flow_last_run_rows_written{table=\"flowstat\"}", "3"},
      {"kavro_flow_last_run_rows_written{table=\"flowcache\"}", "1"},
      {"kavro_flow_last_run_rows_written{table=\"flowload\"}", "1"},
      {"kavro_flow_runs_total{outcome=\"success\"}", "1"},
      {"kavro_flow_runs_total{outcome=\"failure\"}", "0"},
      {"kavro_flow_flows_read_total", "4"},
      {"kavro_flow_octets_total", "602000"},
      {"kavro_flow_files_loaded_total", "1"},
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
  // The counters go on: one more failure, nothing more loaded.
  EXPECT_EQ(failed.at("kavro_flow_runs_total{outcome=\"success\"}"), "1");
  EXPECT_EQ(failed.at("kavro_flow_runs_total{outcome=\"failure\"}"), "1");
  EXPECT_EQ(failed.at("kavro_flow_flows_read_total"), "4");
  EXPECT_EQ(failed.at("kavro_flow_octets_total"), "602000");
  EXPECT_EQ(failed.at("kavro_flow_files_loaded_total"), "1");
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

// A run that fails on its command line is a failed run to the monitoring as well:
// its status and message are those of the failure, the file says it failed and
// keeps the last success. FILE is found as getopt finds options: wherever the
// option stands, as --stats=FILE too, but neither as another option's argument
// nor after "--". (--stat is no longer an abbreviation: --stats-label begins so
// too.)
TEST_F(Stats, ARunThatFailsOnItsOptionsIsAFailedRun) {
  const fs::path prom = dir / "textfile/kavro.prom";
  const std::string p = sh_quote(prom);
  const std::string t = sh_quote(table);
  struct option_case {
    std::string args;
    int status;
    std::string said;
    bool written;
  };
  const std::string bad_threads = "-j 0: the number of threads must be from 1 to 1024";
  const std::vector<option_case> cases = {
      {"-l --stats " + p, 255, "no subscriber table given: use -i FILE", true},
      {"--stats " + p + " -u -i " + t, 1, "-u needs -l or -c: nothing would be loaded", true},
      {"-l -s 0 --stats=" + p + " -i " + t, 1, "-s 0: the sampling rate must be a whole number from 1 to 4294967295",
       true},
      {"-l -j 0 -i " + t + " --stats " + p, 1, bad_threads, true},
      {"-l -n 10.0.0.1/8 -i " + t + " --stats " + p, 1,
       "network prefix '10.0.0.1/8': host bits are set (the network is 10.0.0.0/8)", true},
      {"-l --dialect oracle -i " + t + " --stats " + p, 1,
       "--dialect oracle: the dialects are mysql (or mariadb), postgresql (or psql, postgres) and sqlite (or sqlite3)",
       true},
      {"-l --bogus -i " + t + " --stats " + p, 1, "unrecognized option '--bogus'", true},
      {"-l -i " + t + " --stats " + p + " -x", 1, "invalid option -- 'x'", true},
      {"-lj0 -i " + t + " " + sh_quote(good) + " --stats " + p, 1, bad_threads, true},
      {"-l -j 0 -i --stats " + p, 1, bad_threads, false},
      {"-l -j 0 -i " + t + " -- --stats " + p, 1, bad_threads, false},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(run_with_stats(sh_quote(good), 1551780000, prom).status, 0);
    const cmd_result r = test_support::run_flow_at(c.args, 1551783600);
    EXPECT_EQ(r.status, c.status);
    // A usage error (status 1) points at --help; the missing table is no usage error.
    EXPECT_EQ(r.err, "kavro_flow: " + c.said + "\n" +
                         (c.status == 1 ? "Try 'kavro_flow --help' for more information.\n" : ""));
    EXPECT_EQ(r.out, "");
    const metrics m = read_metrics("file", prom);
    EXPECT_EQ(m.at("kavro_flow_last_run_success"), c.written ? "0" : "1");
    EXPECT_EQ(m.at("kavro_flow_last_run_end_time_seconds"), c.written ? "1551783600" : "1551780000");
    EXPECT_EQ(m.at("kavro_flow_last_success_time_seconds"), "1551780000");
    EXPECT_EQ(m.at("kavro_flow_last_run_flows_read"), c.written ? "0" : "4");
    EXPECT_EQ(names_in(dir / "textfile"), std::vector<std::string>{"kavro.prom"});
  }
}

// Only a regular file is replaced (or a name that is not there): a device node, a
// FIFO or a socket at FILE (say /dev/null, for a run as root) is left as it is,
// with a warning, and the run is what it would have been. A symbolic link is a
// name like any other: the link is replaced, whatever it points at is not touched.
TEST_F(Stats, WhatIsNotARegularFileIsLeftAsItIs) {
  const fs::path folder = dir / "targets";
  fs::create_directories(folder);
  const fs::path cut = dir / "cut.ft";
  ASSERT_EQ(run_cmd("head -c 100 " + sh_quote(good) + " > " + sh_quote(cut)).status, 0);
  const cmd_result plain = test_support::run_flow_at("-l -c -u -i " + sh_quote(table) + " " + sh_quote(good));
  ASSERT_EQ(plain.status, 0);

  const auto make_fifo = [](const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; };
  const auto make_socket = [](const fs::path& at) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (at.native().size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, at.c_str(), at.native().size());
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) ::close(s);
    return bound;
  };
  // /dev/null's own numbers, in the test's folder: what a run as root would meet.
  const auto make_device = [](const fs::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; };
  const auto make_folder = [](const fs::path& at) { return fs::create_directory(at); };
  struct target_case {
    std::string name;
    bool (*make)(const fs::path&);
    fs::file_type type;
    std::string kind;
  };
  const std::vector<target_case> cases = {
      {"fifo.prom", make_fifo, fs::file_type::fifo, "a FIFO"},
      {"socket.prom", make_socket, fs::file_type::socket, "a socket"},
      {"null.prom", make_device, fs::file_type::character, "a character device"},
      {"folder.prom", make_folder, fs::file_type::directory, "a directory"},
  };
  std::size_t made = 0;
  for (const target_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = folder / c.name;
    if (!c.make(at)) {
      // Making a device node takes root (and a container that allows it).
      ASSERT_EQ(c.type, fs::file_type::character) << std::strerror(errno);
      std::cerr << "not tried, cannot make a device node here: " << c.name << "\n";
      continue;
    }
    ++made;
    const std::string warning = "kavro_flow: --stats " + at.string() + ": not a regular file (" + c.kind +
                                "): the run's metrics were not written\n";
    for (const fs::path& in : {good, cut}) {
      const cmd_result r = run_with_stats(sh_quote(in), test_support::run_time, at);
      EXPECT_EQ(r.status, in == good ? 0 : 1);
      EXPECT_EQ(r.out, in == good ? plain.out : "");
      EXPECT_TRUE(r.err.ends_with(warning)) << r.err;
      EXPECT_EQ(fs::symlink_status(at).type(), c.type);
    }
  }
  // The temporaries written beside them are gone.
  EXPECT_EQ(names_in(folder).size(), made);

  // A link to a FIFO: the link becomes the metrics file, the FIFO stays a FIFO.
  const fs::path fifo = folder / "fifo.prom";
  const fs::path link = folder / "link.prom";
  fs::create_symlink(fifo, link);
  const cmd_result r = run_with_stats(sh_quote(good), test_support::run_time, link);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fs::symlink_status(link).type(), fs::file_type::regular);
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(read_metrics("file", link).at("kavro_flow_last_run_success"), "1");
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

// The labels of --stats-label are on every sample of a run whose command line
// fails too, found as getopt finds them (abbreviated, here); one that is refused
// is left out, the others kept.
TEST_F(Stats, ARunThatFailsOnItsOptionsHasItsLabels) {
  const fs::path prom = dir / "textfile/kavro.prom";
  const std::string p = sh_quote(prom);
  const std::string t = sh_quote(table);
  struct label_case {
    std::string args;
    std::string said;
  };
  const std::vector<label_case> cases = {
      {"-l -j 0 -i " + t + " --stats-lab site=north --stats " + p,
       "-j 0: the number of threads must be from 1 to 1024"},
      {"-l -i " + t + " --stats-label site=north --stats-label job=billing --stats " + p,
       "--stats-label job=billing: Prometheus gives every sample its own job label"},
      {"-l -i " + t + " --stats-label site=north --stats-label note=" + std::string(1016, 'x') + " --stats " + p,
       "--stats-label note=" + std::string(1016, 'x') +
           ": the labels' names and values take more than 1024 bytes in all, which every sample repeats"},
  };
  for (const label_case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove(prom);
    const cmd_result r = test_support::run_flow_at(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavro_flow: " + c.said + "\nTry 'kavro_flow --help' for more information.\n");
    const metrics m = read_metrics("file", prom);
    EXPECT_EQ(m.at("kavro_flow_last_run_success{site=\"north\"}"), "0");
    EXPECT_EQ(m.at("kavro_flow_runs_total{outcome=\"failure\",site=\"north\"}"), "1");
    for (const auto& [sample, value] : m) EXPECT_NE(sample.find("site=\"north\""), std::string::npos) << sample;
  }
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

// Two jobs' files in one folder: without labels node_exporter serves one of two
// samples of the same name and labels at random and complains; with a label of
// each job's own, both are served, and the counters of each go on from run to run.
TEST_F(Stats, TwoJobsShareTheFolderByTheirLabels) {
  KAVRO_NEED_PROGRAM("prometheus-node-exporter", "prometheus-node-exporter");
  const std::string loads = " --client 'cat >/dev/null'";
  const std::string refuses = " --client 'cat >/dev/null; echo refused >&2; exit 1'";
  const auto job = [&](const fs::path& prom, const std::string& labels, const std::string& client) {
    return test_support::run_flow_at("-l -c --stats " + sh_quote(prom) + labels + client + " -i " + sh_quote(table) +
                                     " " + sh_quote(good));
  };
  fs::create_directories(dir / "unlabelled");
  ASSERT_EQ(job(dir / "unlabelled/north.prom", "", loads).status, 0);
  ASSERT_EQ(job(dir / "unlabelled/south.prom", "", refuses).status, 3);
  std::string complaints;
  read_metrics("exporter", dir / "unlabelled", &complaints);
  EXPECT_NE(complaints.find("was collected before with the same name and label values"), std::string::npos)
      << complaints;

  // A value with what the text format escapes, and more.
  const std::string south = "south \"b\" \\ {x=1}, é";
  const std::string south_label = "site=\"south \\\"b\\\" \\\\ {x=1}, é\"";
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(job(dir / "textfile/north.prom", " --stats-label site=north --stats-label tier=1", loads).status, 0);
    ASSERT_EQ(job(dir / "textfile/south.prom", " --stats-label " + sh_quote("site=" + south), refuses).status, 3);
  }
  ASSERT_EQ(job(dir / "textfile/north.prom", " --stats-label site=north --stats-label tier=1", refuses).status, 3);
  const metrics served = read_metrics("exporter", dir / "textfile", &complaints);
  EXPECT_EQ(complaints, "");
  const std::string north_label = "site=\"north\",tier=\"1\"";
  const metrics want = {
      {"kavro_flow_last_run_success{" + north_label + "}", "0"},
      {"kavro_flow_last_run_success{" + south_label + "}", "0"},
      {"kavro_flow_last_success_time_seconds{" + north_label + "}", "1551780000"},
      {"kavro_flow_runs_total{outcome=\"success\"," + north_label + "}", "3"},
      {"kavro_flow_runs_total{outcome=\"failure\"," + north_label + "}", "1"},
      {"kavro_flow_runs_total{outcome=\"success\"," + south_label + "}", "0"},
      {"kavro_flow_runs_total{outcome=\"failure\"," + south_label + "}", "3"},
      {"kavro_flow_flows_read_total{" + north_label + "}", "12"},
      {"kavro_flow_flows_read_total{" + south_label + "}", "0"},
      {"kavro_flow_octets_total{" + north_label + "}", "1806000"},
      {"kavro_flow_files_loaded_total{" + north_label + "}", "3"},
  };
  for (const auto& [sample, value] : want) {
    SCOPED_TRACE(sample);
    ASSERT_EQ(served.count(sample), 1u);
    EXPECT_EQ(served.at(sample), value);
  }
  // A south that never succeeded has no last success.
  EXPECT_EQ(served.count("kavro_flow_last_success_time_seconds{" + south_label + "}"), 0u);
  // Every sample has its job's labels (served sorted by name: the program's own
  // may stand between them).
  for (const auto& [sample, value] : served)
    EXPECT_TRUE(
        (sample.find("site=\"north\"") != std::string::npos && sample.find("tier=\"1\"") != std::string::npos) ||
        sample.find(south_label) != std::string::npos)
        << sample;
}

}  // namespace

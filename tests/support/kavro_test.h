// What the tests that run the programs share: the kavro_flow command and runs of
// it, a frozen clock, streams made by kavro_text2flow, and the fixture of such
// tests (a folder of their own with files, streams and a subscriber table in
// it). The SQL it is compared with comes from expected_sql.h; files, quoting and
// running commands from run_cmd.h; what a test does when something it needs is
// missing from need.h.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "expected_sql.h"
#include "need.h"
#include "run_cmd.h"

namespace test_support {

// $KAVRO_FLOW_WRAPPER (e.g. valgrind, from scripts/valgrind-e2e.sh), or "".
inline std::string flow_wrapper() {
  const char* w = std::getenv("KAVRO_FLOW_WRAPPER");
  return w != nullptr ? std::string(w) : std::string();
}

// The program (the one built, or a copy of it) as a command word, behind the
// wrapper when one is set.
inline std::string flow_cmd(const std::filesystem::path& program = KAVRO_FLOW_BIN) {
  const std::string w = flow_wrapper();
  return (w.empty() ? "" : w + " ") + sh_quote(program);
}

// The clock of the database tests' runs: an hour's streams end at the morning.
inline constexpr std::int64_t morning = 1551780000;  // 2019-03-05 10:00:00 UTC
inline constexpr std::int64_t noon = 1551783600;     // 2019-03-05 11:00:00 UTC

// A command prefix that runs the program in time zone `tz` with its clock frozen at
// `unix_time` (frozen, not started there: a slow start, e.g. under valgrind, must
// not move it); with a step, every reading of the clock moves it on by that many
// seconds. libfaketime is preloaded, so a sanitizer runtime must not insist on
// coming first.
inline std::string frozen_clock(std::int64_t unix_time = run_time, const std::string& tz = "UTC", int step = 0) {
  const std::string when =
      step == 0 ? std::to_string(unix_time) : "@" + std::to_string(unix_time) + " i" + std::to_string(step);
  return "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 TZ=" + sh_quote(tz) +
         " FAKETIME_FMT=%s faketime -f " + sh_quote(when) + " ";
}

// Flow list text (kavro_text2flow's input) of n flows from distinct local
// addresses 10.A.B.C, numbered from `first`, to 8.8.8.8.
inline std::string many_flows(int n, int first = 0, std::uint64_t octets = 1000) {
  std::string t = "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n";
  for (int i = first; i < first + n; ++i)
    t += "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255) + ",8.8.8.8," + std::to_string(octets) + ",1,1,1,6\n";
  return t;
}

// Runs `kavro_flow ARGS` as a user's shell would (ARGS may redirect and pipe).
inline cmd_result run_flow(const std::string& args) { return run_cmd(flow_cmd() + " " + args); }

// The same with the clock frozen at `unix_time`, in UTC.
inline cmd_result run_flow_at(const std::string& args, std::int64_t unix_time = run_time) {
  return run_cmd(frozen_clock(unix_time) + flow_cmd() + " " + args);
}

// The stream DIR/NAME written by kavro_text2flow (with options such as "-z 6" or
// "-V 8.2") from flow list text, its folders made as needed; nothing else is left
// in DIR. On failure the test fails and the path is empty.
inline std::filesystem::path text2flow(const temp_dir& dir, const std::string& name, const std::string& flows,
                                       const std::string& opts = "") {
  const temp_dir scratch;
  const std::filesystem::path text = scratch / "flows.txt";
  const std::filesystem::path out = dir / name;
  std::filesystem::create_directories(out.parent_path());
  write_file(text, flows);
  const cmd_result r =
      run_cmd(sh_quote(KAVRO_TEXT2FLOW_BIN) + " " + opts + " -o " + sh_quote(out) + " " + sh_quote(text));
  if (r.status != 0) {
    ADD_FAILURE() << "kavro_text2flow " << opts << " " << name << ": status " << r.status << "\n" << r.err;
    return {};
  }
  return out;
}

// A plain version-5 stream of `records` records of zeros (flows of no local
// address) at `path`, its header without a flow count: the records are a hole in
// the file, so that big streams take no disk.
inline std::filesystem::path zero_stream(const std::filesystem::path& path, std::uint64_t records) {
  // The magic, little-endian, stream version 3, a header of 16 bytes; its one item
  // the record format (5), then padding.
  static constexpr char header[16] = {'\xcf', '\x10', 1, 3, 16, 0, 0, 0, 2, 0, 2, 0, 5, 0, 0, 0};
  std::filesystem::create_directories(path.parent_path());
  write_file(path, std::string(header, sizeof header));
  std::filesystem::resize_file(path, sizeof header + 64 * records);
  return path;
}

// Records enough for a zero_stream to be read in ranges by several threads (at
// least 16 MiB).
inline constexpr std::uint64_t ranged_records = std::uint64_t{1} << 18;

// The fixture of tests that run the programs: a temporary folder of the test's
// own, removed after it, the files and streams it makes there, and the
// subscriber table its runs of kavro_flow name with -i.
// faketime names a semaphore and a shared memory in /dev/shm after its own pid
// and removes them when it exits: one killed with its run (the tests that kill a
// run's group) leaves them, and a later faketime given the same pid then fails
// ("sem_open: File exists"). Those of pids no longer alive go.
inline void clear_stale_faketime_names() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = e.path().filename().string();
    std::string pid;
    for (const std::string_view prefix : {"sem.faketime_sem_", "faketime_shm_"})
      if (name.starts_with(prefix)) pid = name.substr(prefix.size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
    if (::kill(std::stoi(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove(e.path(), ec);
  }
}

class program_test : public ::testing::Test {
 protected:
  program_test() { clear_stale_faketime_names(); }

  // DIR/NAME holding `text`, its folders made as needed.
  std::filesystem::path file(const std::string& name, const std::string& text) const {
    const std::filesystem::path p = dir / name;
    std::filesystem::create_directories(p.parent_path());
    write_file(p, text);
    return p;
  }

  // The stream DIR/NAME made by kavro_text2flow from flow list text (see text2flow).
  std::filesystem::path stream(const std::string& name, const std::string& flows, const std::string& opts = "") const {
    return text2flow(dir, name, flows, opts);
  }

  // Writes the subscriber table DIR/NAME holding `text`, `table` from then on.
  void write_table(const std::string& text, const std::string& name = "t.txt") { table = file(name, text); }

  // The set-up of a fixture whose runs have their clock frozen (frozen_clock,
  // run_flow_at), called from its SetUp after its base's: unless the test is
  // skipped or failed by then, it needs faketime and gets the subscriber table
  // DIR/NAME holding `table_text`. Whether the test goes on, so that the fixture
  // sets up the rest only then.
  bool set_up_frozen_runs(const std::string& table_text, const std::string& name = "t.txt") {
    if (!IsSkipped() && !HasFatalFailure()) need_faketime();
    if (IsSkipped() || HasFatalFailure()) return false;
    write_table(table_text, name);
    return true;
  }

  temp_dir dir;
  std::filesystem::path table;  // the subscriber table, once written

 private:
  // A function of its own: KAVRO_NEED returns from it, not from the caller.
  static void need_faketime() { KAVRO_NEED_PROGRAM("faketime", "faketime"); }
};

}  // namespace test_support

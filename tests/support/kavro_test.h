// What the tests that run the programs share: the kavro_flow command, a frozen
// clock, streams made by kavro_text2flow, and one way to say what a test needs.
// The SQL it is compared with comes from expected_sql.h; files, quoting and
// running commands from run_cmd.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "expected_sql.h"
#include "run_cmd.h"

namespace test_support {

// CI=true: the test run has installed everything the tests need, so a test that
// finds something missing fails instead of skipping.
inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// $KAVRO_FLOW_WRAPPER (e.g. valgrind, from scripts/valgrind-e2e.sh), or "".
inline std::string flow_wrapper() {
  const char* w = std::getenv("KAVRO_FLOW_WRAPPER");
  return w != nullptr ? std::string(w) : std::string();
}

// The program as a command word, behind the wrapper when one is set.
inline std::string flow_cmd() {
  const std::string w = flow_wrapper();
  return (w.empty() ? "" : w + " ") + sh_quote(KAVRO_FLOW_BIN);
}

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

// The stream DIR/NAME written by kavro_text2flow (with options such as "-z 6" or
// "-V 8.2") from flow list text; its text is kept as DIR/NAME.txt. On failure the
// test fails and the path is empty.
inline std::filesystem::path text2flow(const temp_dir& dir, const std::string& name, const std::string& flows,
                                       const std::string& opts = "") {
  const std::filesystem::path text = dir / (name + ".txt");
  const std::filesystem::path out = dir / name;
  write_file(text, flows);
  const cmd_result r =
      run_cmd(sh_quote(KAVRO_TEXT2FLOW_BIN) + " " + opts + " -o " + sh_quote(out) + " " + sh_quote(text));
  if (r.status != 0) {
    ADD_FAILURE() << "kavro_text2flow " << opts << " " << name << ": status " << r.status << "\n" << r.err;
    return {};
  }
  return out;
}

}  // namespace test_support

// The test needs `have` to hold (`what` says what is missing and how to get it):
// without it the test is skipped on a developer's machine and fails under CI=true.
// A statement for TEST bodies and SetUp; it returns from them when `have` is false.
#define KAVRO_NEED(have, what)                                                          \
  do {                                                                                  \
    if (!(have)) {                                                                      \
      if (::test_support::in_ci()) GTEST_FAIL() << "missing under CI=true: " << (what); \
      GTEST_SKIP() << "skipped, missing: " << (what);                                   \
    }                                                                                   \
  } while (false)

// The test needs PROGRAM on PATH, from Debian package PACKAGE.
#define KAVRO_NEED_PROGRAM(program, package) \
  KAVRO_NEED(::test_support::on_path(program), program " (apt-get install " package ")")

// The test needs the fixture corpus.
#define KAVRO_NEED_FIXTURES() \
  KAVRO_NEED(::test_support::fixtures_present(), "the fixture streams in " KAVRO_FIXTURES_DIR)

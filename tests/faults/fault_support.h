// Shared by the fault tests: the kavro_flow command (behind $KAVRO_FLOW_WRAPPER, e.g.
// valgrind, when set), quoting, and streams made by kavro_text2flow.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "run_cmd.h"

namespace fault_support {

inline std::string wrapper() {
  const char* w = std::getenv("KAVRO_FLOW_WRAPPER");
  return w != nullptr ? std::string(w) : std::string();
}

// The program as a command word, wrapped when a wrapper is set.
inline std::string flow_cmd() {
  const std::string w = wrapper();
  return (w.empty() ? "" : w + " ") + KAVRO_FLOW_BIN;
}

inline std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Flow list text of n flows leaving distinct local addresses 10.A.B.C.
inline std::string many_flows(int n, int first = 0) {
  std::string t = "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n";
  for (int i = first; i < first + n; ++i)
    t += "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255) + ",8.8.8.8,1000,1,1,1,6\n";
  return t;
}

// A stream written by kavro_text2flow (extra options such as "-z 6") from flow text.
inline std::filesystem::path make_stream(const test_support::temp_dir& dir, const std::string& name,
                                         const std::string& flows, const std::string& opts = "") {
  const auto text = dir / (name + ".txt");
  test_support::write_file(text, flows);
  const auto out = dir / name;
  const auto r = test_support::run_cmd(std::string(KAVRO_TEXT2FLOW_BIN) + " " + opts + " -o " +
                                       q(out) + " " + q(text));
  if (r.status != 0) return {};
  return out;
}

}  // namespace fault_support

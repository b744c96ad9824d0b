// A whole run of kavro_flow in the test's own process, through the environment
// that main would hand over: standard input from a file, standard output and the
// messages captured, the clock, the time zone and the CPUs chosen by the test.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/run/run.h"
#include "expected_sql.h"

namespace test_support {

struct captured_messages final : kavro::message_sink {
  std::vector<std::string> lines;  // reported lines, without the program's name
  std::string text;                // text written as it is (the usage text)
  void report(std::string_view line) override { lines.emplace_back(line); }
  void write(std::string_view t) override { text.append(t); }
};

// What the test chooses of the world around the run.
struct run_world {
  std::filesystem::path in = "/dev/null";  // standard input
  std::filesystem::path out;               // standard output; empty: captured
  std::int64_t now = run_time;             // the wall clock
  std::int64_t utc_offset = 0;             // local time is UTC plus this many seconds
  std::optional<std::string> tz;           // TZ as the run sees it
  unsigned cpus = 2;
  std::optional<std::size_t> parallel_merge_from;  // none: the run's own
  double seconds = 0.25;                           // what the steady clock says at every reading
  // The client of --client: the program's own (/bin/sh) unless the test fakes it.
  std::function<kavro::result<kavro::client_run>(const kavro::client_call&)> client = kavro::run_client;
  std::function<void()> hold_signals;     // called where the program holds its signals
  std::function<void()> release_signals;  // called where it stops holding them (--retries)
  std::uint64_t jitter_start = 1;         // of the pauses' jitter (--retries)
};

struct in_process_run {
  int status = -1;
  std::string out;                 // standard output
  std::vector<std::string> lines;  // messages reported
  std::string text;                // text written as it is
  int clock_readings = 0;          // how often the wall clock was read
  std::vector<double> pauses;      // the pauses asked for, in seconds, in order (none is waited)
};

inline in_process_run run_in_process(const std::vector<std::string>& args, const run_world& w = {}) {
  in_process_run r;
  captured_messages messages;
  const int out = w.out.empty() ? memfd_create("kavro-out", MFD_CLOEXEC) : ::open(w.out.c_str(), O_WRONLY | O_CLOEXEC);
  kavro::run_environment env;
  env.in = kavro::unique_fd(::open(w.in.c_str(), O_RDONLY | O_CLOEXEC));
  env.out = out;
  env.messages = &messages;
  env.now = [&r, t = w.now] {
    ++r.clock_readings;
    return t;
  };
  env.seconds = [s = w.seconds] { return s; };
  env.time_zone = w.tz;
  env.local_time = [off = w.utc_offset](std::int64_t t) -> std::optional<std::tm> {
    const auto at = static_cast<std::time_t>(t + off);
    std::tm tm{};
    if (gmtime_r(&at, &tm) == nullptr) return std::nullopt;
    return tm;
  };
  env.cpus = w.cpus;
  env.parallel_merge_from = w.parallel_merge_from;
  env.client = w.client;
  env.hold_signals = w.hold_signals;
  env.release_signals = w.release_signals;
  env.pause = [&r](double seconds) { r.pauses.push_back(seconds); };
  env.jitter_start = w.jitter_start;
  std::vector<std::string> words{"kavro_flow"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : words) argv.push_back(s.data());
  argv.push_back(nullptr);
  r.status = kavro::run(static_cast<int>(words.size()), argv.data(), std::move(env));
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(out, buf, sizeof buf, at);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(out);
  r.lines = std::move(messages.lines);
  r.text = std::move(messages.text);
  return r;
}

}  // namespace test_support

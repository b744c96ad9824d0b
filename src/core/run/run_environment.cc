/*
 * Binds a run to the real process: descriptors, clocks, environment variables, CPU count and
 * randomness go into one struct of values and callables. Messages go straight to standard error
 * through a shared write loop. Separately, a pair of functions blocks signals in the calling
 * thread and later puts back its earlier mask, which the caller must keep in between.
 */
#include "core/run/run_environment.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>

#include "base/text.h"

namespace kavro {

namespace {

constexpr std::string_view program_prefix = "kavro_flow: ";

// A short write drops only the bytes taken and loops for the rest; a signal before any byte went
// out just retries.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to say it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Counts the CPUs this process may be scheduled on, not those of the machine; falls back to 1,
// never 0.
unsigned cpus_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

void standard_error_sink::report(std::string_view what) {
  std::string line;
  line.reserve(program_prefix.size() + what.size() + 1);
  line.append(program_prefix);
  append_escaped(line, what);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
}

void standard_error_sink::write(std::string_view text) { write_all(STDERR_FILENO, text); }

// Takes ownership of in, but keeps only the address of messages, which must outlive the result.
run_environment process_environment(message_sink& messages, unique_fd in, int out) {
  run_environment env;
  env.in = std::move(in);
  env.out = out;
  env.messages = &messages;
  env.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  const auto started = std::chrono::steady_clock::now();
  env.seconds = [started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  if (const char* tz = std::getenv("TZ")) env.time_zone = tz;
  if (const char* tmp = std::getenv("TMPDIR")) env.temp_dir = tmp;
  env.local_time = [](std::int64_t t) -> std::optional<std::tm> {
    const auto at = static_cast<std::time_t>(t);
    std::tm tm{};
    if (localtime_r(&at, &tm) == nullptr) return std::nullopt;
    return tm;
  };
  env.cpus = cpus_available();
  env.client = run_client;
  env.pause = [](double seconds) {
    // Splits whole seconds from nanoseconds: 2.25 becomes 2 and 250000000.
    timespec left{static_cast<std::time_t>(seconds), static_cast<long>((seconds - std::floor(seconds)) * 1e9)};
    // An interrupted sleep leaves the unslept time in left, so the next pass waits only for that.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  };
  std::random_device randomness;
  env.jitter_start = std::uint64_t{randomness()} << 32 | randomness();
  return env;
}

namespace {

// Every signal but those that only a fault of the process itself raises (and
// SIGKILL and SIGSTOP, which cannot be held).
sigset_t ending_signals() {
  sigset_t held;
  sigfillset(&held);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&held, fault);
  return held;
}

}  // namespace

sigset_t hold_ending_signals() {
  const sigset_t held = ending_signals();
  sigset_t before;
  sigemptyset(&before);
  pthread_sigmask(SIG_BLOCK, &held, &before);
  return before;
}

// Restores the saved mask instead of unblocking, so signals already blocked before the hold stay
// blocked; pending ones that it unblocks are delivered now.
void release_ending_signals(const sigset_t& before) { pthread_sigmask(SIG_SETMASK, &before, nullptr); }

}  // namespace kavro

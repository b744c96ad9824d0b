// What a run takes from outside the program: standard input and output, where its
// messages go, the clock, the time zone, the number of CPUs and the database
// client it starts. main hands over
// the process's own (process_environment); a test hands over its own, so that a
// whole run can be driven and watched in process.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <signal.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "core/failure.h"
#include "core/run/client.h"

namespace kavro {

// Where the run's messages go: standard error, for the program.
class message_sink {
 public:
  virtual ~message_sink() = default;
  // One line of the run's own, without the program's name.
  virtual void report(std::string_view line) = 0;
  // Text written as it is (the usage text).
  virtual void write(std::string_view text) = 0;
};

struct run_environment {
  unique_fd in;                          // standard input: the run reads it and closes it
  int out = -1;                          // standard output: written, not closed
  message_sink* messages = nullptr;      // not owned
  std::function<std::int64_t()> now;     // the wall clock, seconds since 1970
  std::function<double()> seconds;       // a steady clock in seconds, for the run's duration
  std::optional<std::string> time_zone;  // TZ as set, nullopt when unset
  std::optional<std::string> temp_dir;   // TMPDIR as set, nullopt when unset: where --bulk makes its pipes
  // The local calendar time of a moment, in the time zone above; nullopt when it
  // cannot be had.
  std::function<std::optional<std::tm>(std::int64_t)> local_time;
  unsigned cpus = 1;  // the CPUs the run may use
  // Nodes in all the counting threads' counters from which their merge is shared
  // out (count_merge.h), however many addresses the counters share; none: the
  // merge's own bounds. Tests lower it, so that a few addresses are merged the
  // way millions are.
  std::optional<std::size_t> parallel_merge_from;
  // Called just before the end of the run's transaction is written: the program's
  // holds the signals that would end the process from then on, so that a run whose
  // end the database has does not end with a status saying it failed.
  std::function<void()> hold_signals;
  // Ends what hold_signals began, before a run that failed tries again
  // (--retries): a signal held meanwhile then ends the process, as it would have
  // before, a run that failed.
  std::function<void()> release_signals;
  // Waits this many seconds: the pause before a retry. Empty: no pause.
  std::function<void(double)> pause;
  // Where the pauses' jitter starts: the program's from the system's randomness,
  // so that loaders that met in a conflict do not meet again at the same moment.
  std::uint64_t jitter_start = 0;
  // Runs the database client of --client (client.h): the program's starts it
  // through /bin/sh; a test may hand over its own.
  std::function<result<client_run>(const client_call&)> client;
  // Called with the exit status once the run is over and has said all it will;
  // the program's ends the process there, so that the run's large structures are
  // not taken apart first. Empty: run() returns.
  std::function<void(int status)> end;
};

// Messages as the program writes them: "kavro_flow: LINE" on standard error, in
// one write, so that lines of a pipeline do not mix. Control characters (a file
// name may hold a newline) are shown as \xNN, so a message stays one line and
// cannot pass for another.
class standard_error_sink final : public message_sink {
 public:
  void report(std::string_view line) override;
  void write(std::string_view text) override;
};

// The process's own: descriptors 0 and 1 (or those given), the system clock, TZ
// and the local time of the C library, the CPUs the process may run on, the
// client run by /bin/sh.
run_environment process_environment(message_sink& messages, unique_fd in = unique_fd(STDIN_FILENO),
                                    int out = STDOUT_FILENO);

// Holds, from now on, the signals that would end the calling thread's process
// from outside it; for the program's run_environment::hold_signals, with the
// other threads gone. Returns the signal mask before.
sigset_t hold_ending_signals();
// Stops holding them, the mask again as it was before: for
// run_environment::release_signals.
void release_ending_signals(const sigset_t& before);

}  // namespace kavro

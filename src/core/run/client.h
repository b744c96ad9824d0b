// The database client a run hands its SQL to (--client COMMAND): started through
// /bin/sh -c, as cron would run it, its standard input a pipe that the run writes
// into, its standard output and error read while it runs, and waited for. What the
// run keeps of its output is bounded: the last few lines, cut short, for a message,
// and the lines of its standard output that begin with a marker the caller asks
// for (the answer to a query).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"

namespace kavro {

// How the client ended.
struct client_end {
  int status = 0;  // its exit status, when it exited
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool succeeded() const { return signal == 0 && status == 0; }
};

// A line of the client's standard output that begins with the marker asked for.
struct marked_line {
  std::string text;  // what follows the marker, without the line's end
  bool cut = false;  // longer than marked_line_bytes: only its start is kept
};

// What the client is given.
struct client_call {
  std::string command;  // for /bin/sh -c
  // Writes the client's standard input into fd, a pipe (blocking); the runner
  // closes it afterwards, so that the client sees its input end there. A failure
  // (the client went away: EPIPE) is kept and the client is waited for all the
  // same. Empty: the client's input ends at once.
  std::function<result<void>(int fd)> write_input;
  // Not empty: the lines of its standard output that begin with it are kept.
  std::string marker;
  // Not empty: says which lines of its output (either one) report an error; the
  // last of them is kept, so that a message names the error even when lines of
  // detail after it push it out of the last few.
  std::function<bool(std::string_view line)> error_line;
};

// What came of it.
struct client_run {
  client_end end;
  result<void> input;  // how writing its input went
  // The last lines it printed that hold a letter or a digit, on either output in
  // the order read, each cut to tail_line_bytes (at a character's start, "..."
  // after it).
  std::vector<std::string> last_lines;
  std::vector<marked_line> marked;  // with a marker, in order
  // With error_line: the last line it said reports an error, cut as last_lines are.
  std::optional<std::string> last_error;
};

inline constexpr std::size_t tail_lines = 5;
inline constexpr std::size_t tail_line_bytes = 200;
inline constexpr std::size_t marked_line_bytes = 65536;

// Starts /bin/sh -c COMMAND with the process's environment and working directory,
// SIGPIPE and SIGXFSZ at their defaults and no signal blocked (whatever the run
// does with them), calls write_input, closes the input and waits for the client.
// A failure only when the client cannot be started. The caller ignores SIGPIPE,
// so that a client that goes away is a failed write, not the caller's death.
result<client_run> run_client(const client_call& call);

// A write_input that writes `text`.
std::function<result<void>(int fd)> text_input(std::string text);

// Writes all of text into fd; "write error on WHERE: REASON" when it cannot.
result<void> write_all_to(int fd, std::string_view text, std::string_view where);

// One line for a client that failed: "the client exited with status 1: LINE | LINE",
// "the client was killed by signal 9 (SIGKILL), saying nothing"; its last error
// line first when the last lines do not hold it.
std::string client_failure_message(const client_run& r);

}  // namespace kavro

// Why a run, or a step of it, failed: what kind of failure, from which the run
// picks its exit status (in one place, run.cc), and the one line to report. Every
// step of the core that can fail returns a result<T> holding its value or this.
#pragma once

#include <string>

#include "base/result.h"

namespace kavro {

enum class failure_kind {
  usage,            // the command line asks for what cannot be done
  table_missing,    // no subscriber table given, or it cannot be opened
  table_malformed,  // the subscriber table is malformed or cannot be read
  input,            // an input is missing or cannot be opened
  damaged,          // an input opened is not a stream, or is damaged, cut short or fails to read
  lacks_fields,     // an input's records lack a field the counting needs
  sum_overflow,     // a sum would pass 2^64 - 1
  clock,            // the clock reads a time that the tables cannot hold
  refused,          // the load journal refuses the run (the same flows twice, a name too long)
  output,           // standard output could not be written
  client,           // the database client of --client failed, or could not be started
  conflict,         // the client failed on a conflict the database asks to retry (a deadlock)
  out_of_memory,    // memory the run needs could not be had
  internal,         // a fault of the program itself
  moving,           // the files cannot be moved as asked (a folder missing, on another file system)
  busy,             // another run holds the folder files are moved into
  not_moved,        // the run succeeded, but a file it was to move is where it was
};

struct failure {
  failure_kind kind = failure_kind::input;
  // One line, without the program's name; empty when the step that failed has
  // said what it had to say itself (the usage text).
  std::string message;
};

template <typename T>
using result = basic_result<T, failure>;

}  // namespace kavro

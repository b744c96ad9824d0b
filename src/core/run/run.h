// The run: command line, subscriber table, the streams, SQL on standard output.
#pragma once

#include "core/failure.h"
#include "core/run/run_environment.h"

namespace kavro {

// How a run ended, as its exit status.
enum class exit_status : int {
  ok = 0,
  failed = 1,      // a damaged or unreadable input, a write error, a bad option, memory
  bad_table = 2,   // the subscriber table is malformed or cannot be read
  client = 3,      // the database client of --client failed, or could not be started
  not_moved = 4,   // the run succeeded, but a file read (or one left out as damaged) was not moved
  busy = 75,       // another run moves files into the same folder (EX_TEMPFAIL: try again later)
  unusable = 255,  // no table given or it cannot be opened; records lack a needed field
};

// The exit status of a run that ends in a failure of this kind: the one place
// where failures become statuses.
exit_status status_of(failure_kind kind);

// Does one whole run over env (its standard input is read and closed) and returns
// its exit status; never exits. Messages go to env.messages. SIGPIPE and SIGXFSZ
// are the caller's business: with them ignored, a closed pipe or a file size
// limit is a failed write, reported, not a silent death.
int run(int argc, char** argv, run_environment env);

}  // namespace kavro

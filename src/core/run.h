// The run: command line, subscriber table, the streams, SQL on out_fd.
#pragma once

namespace kavro {

// How a run ended, as its exit status.
enum class exit_status : int {
  ok = 0,
  failed = 1,      // a damaged or unreadable input, a write error, a bad option, memory
  bad_table = 2,   // the subscriber table is malformed or cannot be read
  unusable = 255,  // no table given or it cannot be opened; records lack a needed field
};

// Does one whole run and returns its exit status; never exits. Diagnostics go to
// standard error. in_fd (standard input) is taken over and closed. SIGPIPE and
// SIGXFSZ are the caller's business: with them ignored, a closed pipe or a file
// size limit is a failed write, reported, not a silent death.
int run(int argc, char** argv, int in_fd, int out_fd);

}  // namespace kavro

// The run: command line, subscriber table, the stream on in_fd, SQL on out_fd.
#pragma once

namespace kavro {

// Does one whole run and returns its exit status (0, 1, 2 or 255); never exits.
// Diagnostics go to standard error. in_fd is closed by the stream reader.
// SIGPIPE is the caller's business: with it ignored, a closed pipe is a failed run.
int run(int argc, char** argv, int in_fd, int out_fd);

}  // namespace kavro

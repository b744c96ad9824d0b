// kavro_flow: per-subscriber traffic accounting from a flow-tools stream on
// standard input to SQL text on standard output.
#include <unistd.h>

#include <csignal>

#include "core/run.h"

int main(int argc, char** argv) {
  // A closed pipe must surface as a write error with a message, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  return kavro::run(argc, argv, STDIN_FILENO, STDOUT_FILENO);
}

// kavro_flow: per-subscriber traffic accounting from flow-tools streams to SQL
// text on standard output.
#include <unistd.h>

#include <csignal>

#include "core/run.h"
#include "core/threads.h"

int main(int argc, char** argv) {
  // A closed pipe or a file size limit must surface as a write error with a
  // message, not as a silent death halfway through a row.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  kavro::set_heap_policy_for_threads();
  return kavro::run(argc, argv, STDIN_FILENO, STDOUT_FILENO);
}

// kavro_flow: per-subscriber traffic accounting from flow-tools streams to SQL
// text on standard output.
#include <unistd.h>

#include <malloc.h>

#include <csignal>

#include "core/run.h"

int main(int argc, char** argv) {
  // A closed pipe or a file size limit must surface as a write error with a
  // message, not as a silent death halfway through a row.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // The counting threads grow their tables in many steps: heaps grown a few MiB at
  // a time spare the memory map's lock, which every growth takes for writing while
  // the other threads' page faults wait on it.
  mallopt(M_TOP_PAD, 4 << 20);
  return kavro::run(argc, argv, STDIN_FILENO, STDOUT_FILENO);
}

// kavro_flow: per-subscriber traffic accounting from flow-tools streams to SQL
// text on standard output.
#include <unistd.h>

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <utility>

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
  // Under an address-space limit (ulimit -v), each thread's own malloc arena would
  // reserve 64 MiB of it: fifteen threads would take a limit that the run's memory
  // is far from, or take it only when the threads happen to start first. One arena
  // keeps what the run needs, and so whether a limit suffices, what it uses.
  // A run of many files on many threads holds many descriptors at once: the soft
  // limit goes up to the hard one, which is the administrator's to set.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
  kavro::standard_error_sink messages;
  kavro::run_environment env = kavro::process_environment(messages);
  env.end = [](int status) { std::_Exit(status); };
  return kavro::run(argc, argv, std::move(env));
}

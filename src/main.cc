// kavro_flow: per-subscriber traffic accounting from flow-tools streams to SQL
// text on standard output.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <utility>

#include "core/count/threads.h"
#include "core/run/run.h"

int main(int argc, char** argv) {
  // A closed pipe or a file size limit must surface as a write error with a
  // message, not as a silent death halfway through a row.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  kavro::set_heap_policy_for_threads();
  // A run of many files on many threads holds many descriptors at once: the soft
  // limit goes up to the hard one, which is the administrator's to set.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  kavro::standard_error_sink messages;
  kavro::run_environment env = kavro::process_environment(messages);
  // The mask the process was started with, for a retry to go back to.
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  env.hold_signals = [&before] { before = kavro::hold_ending_signals(); };
  env.release_signals = [&before] { kavro::release_ending_signals(before); };
  env.end = [](int status) { std::_Exit(status); };
  return kavro::run(argc, argv, std::move(env));
}

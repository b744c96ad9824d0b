#include "core/threads.h"

#include <malloc.h>
#include <sys/resource.h>

#include <utility>

namespace kavro {

void set_heap_policy_for_threads() {
  // The counting threads grow their tables in many steps: heaps grown a few MiB at
  // a time spare the memory map's lock, which every growth takes for writing while
  // the other threads' page faults wait on it.
  mallopt(M_TOP_PAD, 4 << 20);
  // Under an address-space limit (ulimit -v), each thread's own malloc arena would
  // reserve 64 MiB of it: fifteen threads would take a limit that the run's memory
  // is far from, or take it only when the threads happen to start first. One arena
  // keeps what the run needs, and so whether a limit suffices, what it uses.
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
}

std::unique_ptr<small_thread> small_thread::start(std::function<void()> body) {
  auto t = std::unique_ptr<small_thread>(new small_thread(std::move(body)));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  pthread_attr_setstacksize(&attr, stack_bytes);
  const int rc = pthread_create(&t->id_, &attr, &small_thread::run, t.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return nullptr;
  t->started_ = true;
  return t;
}

small_thread::~small_thread() {
  if (started_) pthread_join(id_, nullptr);
}

void* small_thread::run(void* self) {
  static_cast<small_thread*>(self)->body_();
  return nullptr;
}

}  // namespace kavro

// The counting's threads and the heap's policy for them, together, since each is
// chosen for the other: threads with small stacks, and a heap that neither takes
// an address-space limit away from the threads nor makes their growth wait on one
// another.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kavro {

// Sets the heap's policy for a process that may count on several threads. Called
// once, before any thread starts (by main: a library does not set the process's
// heap for its caller).
void set_heap_policy_for_threads();

// A thread with a small stack of its own, joined when it goes. The counting needs
// little stack, and fifteen threads of the default 8 MiB would take 120 MiB of an
// address-space limit (ulimit -v) that the run's memory is nowhere near. The
// stack is mapped before the thread starts and unmapped once it is joined, so
// that what the threads took is the rest of the run's again.
class small_thread {
 public:
  static constexpr std::size_t stack_bytes = std::size_t{1} << 20;

  // A thread not yet started, its stack mapped; nullptr when the stack cannot be had.
  static std::unique_ptr<small_thread> make();
  // Runs body in the thread; false, and nothing run, when no thread can be had.
  bool start(std::function<void()> body);

  small_thread(const small_thread&) = delete;
  small_thread& operator=(const small_thread&) = delete;
  ~small_thread();

 private:
  small_thread(void* stack, std::size_t bytes) : stack_(stack), bytes_(bytes) {}
  static void* run(void* self);

  // The owner's alone, except body_, which the thread alone runs once started.
  void* stack_;
  std::size_t bytes_;
  std::function<void()> body_;
  pthread_t id_{};
  bool started_ = false;
};

// Runs task(i) once for each i below n, on up to `threads` threads (small_thread),
// the caller's among them, and returns when every task is done. The work after
// the counting shares out this way what it would otherwise do alone. Where fewer
// threads can be had, those there are take every task: never a failure. A task
// must not throw, and tasks must not depend on one another's order.
void run_parallel(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& task);

// Memory held back from the counting's extra threads while they are made, so
// that those made leave the rest of the run at least that much: with more memory
// a run takes more threads, never so many that it fails where fewer succeeded.
// Only under a limit on the address space or the data (ulimit -v, -d); otherwise
// nothing is held.
class memory_reserve {
 public:
  memory_reserve();
  memory_reserve(const memory_reserve&) = delete;
  memory_reserve& operator=(const memory_reserve&) = delete;
  ~memory_reserve() { release(); }

  // Holds `bytes` more; false when they cannot be had (nothing more is held then).
  bool hold(std::size_t bytes);
  // Gives all of it back.
  void release();

 private:
  bool limited_ = false;  // fixed at creation
  std::vector<std::pair<void*, std::size_t>> held_;
};

}  // namespace kavro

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

namespace kavro {

// Sets the heap's policy for a process that may count on several threads. Called
// once, before any thread starts (by main: a library does not set the process's
// heap for its caller).
void set_heap_policy_for_threads();

// A thread with a small stack, joined when it goes. The counting needs little
// stack, and fifteen threads of the default 8 MiB would take 120 MiB of an
// address-space limit (ulimit -v) that the run's memory is nowhere near.
class small_thread {
 public:
  static constexpr std::size_t stack_bytes = std::size_t{1} << 20;

  // Runs body in a new thread; nullptr when none can be had.
  static std::unique_ptr<small_thread> start(std::function<void()> body);

  small_thread(const small_thread&) = delete;
  small_thread& operator=(const small_thread&) = delete;
  ~small_thread();

 private:
  explicit small_thread(std::function<void()> body) : body_(std::move(body)) {}
  static void* run(void* self);

  std::function<void()> body_;  // fixed at creation; run by the new thread alone
  pthread_t id_{};              // the owner's alone: the thread never reads it
  bool started_ = false;        // the owner's alone
};

}  // namespace kavro

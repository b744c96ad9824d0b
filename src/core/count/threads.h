// The counting's threads and the heap's policy for them, together, since each is
// chosen for the other: threads with small stacks, and a heap that neither takes
// an address-space limit away from the threads nor makes their growth wait on one
// another.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// Whether the process runs under a limit on its address space or data (ulimit
// -v, -d), where what needs the least memory is chosen over what is faster.
bool memory_limited();

// Threads kept for a series of task sets run one after another, so that each set
// costs a wake-up rather than the threads' making. The work after the counting
// shares out this way what it would otherwise do alone.
class task_crew {
 public:
  // Up to threads - 1 small threads beside the caller's; fewer where no more can
  // be had, then those there are take every task: never a failure.
  explicit task_crew(unsigned threads = 1);
  // More threads, up to threads - 1 beside the caller's in all, as the
  // constructor makes them; not while run() runs.
  void grow(unsigned threads);
  task_crew(const task_crew&) = delete;
  task_crew& operator=(const task_crew&) = delete;
  ~task_crew();

  // Runs task(i) once for each i below n, on the crew's threads and the caller's,
  // and returns when every task is done. A task must not throw, and tasks must not
  // depend on one another's order.
  void run(std::size_t n, const std::function<void(std::size_t)>& task);
  // The threads that take tasks, the caller's included.
  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

 private:
  void help();
  void take();

  std::mutex lock_;
  std::condition_variable wake_;  // a new set, or the end
  std::condition_variable done_;  // every helper through the set
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t n_ = 0;
  std::atomic<std::size_t> next_{0};
  // The sets given so far, and the helpers not yet through this one: set and
  // read under lock_, and read without it by a helper or the caller that spins
  // a little before it sleeps, as the sets follow one another closely.
  std::atomic<std::uint64_t> set_{0};
  std::atomic<unsigned> busy_{0};
  std::atomic<bool> ending_{false};
  std::vector<std::unique_ptr<small_thread>> helpers_;
};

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

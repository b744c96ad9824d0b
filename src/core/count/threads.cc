#include "core/count/threads.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <new>
#include <utility>

namespace kavro {

namespace {

bool limited(int resource) {
  rlimit r{};
  return getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY;
}

// Private, writable and never touched: counted against both limits, backed by no
// memory.
void* map_untouched(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

void set_heap_policy_for_threads() {
  // The counting threads grow their tables in many steps: heaps grown a few MiB at
  // a time spare the memory map's lock, which every growth takes for writing while
  // the other threads' page faults wait on it.
  mallopt(M_TOP_PAD, 4 << 20);
  // Blocks of a few MiB (a worker's nodes at tens of thousands of addresses, the
  // merge's parts of them) come from the heap and go back to it, not to the
  // system: the threads that free them together at the merge would otherwise
  // wait on the memory map's lock in turn, one unmapping after another. Larger
  // blocks are still mapped, and the heap's top is still given back past twice
  // that, as glibc does by itself once it has raised the bound.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  if (!memory_limited()) return;
  // Under a limit on memory (ulimit -v, -d), whether a limit is enough must not
  // depend on how the threads ran, and the merge that frees blocks together runs
  // on one thread: blocks from 128 KiB on (glibc's own first bound) are mapped,
  // and given back to the system whole when freed. Kept in the heap, they left
  // holes where the threads freed them in turn, and what a run needed varied by
  // some MiB from one run to the next, so that a limit was enough once and not the
  // next time; mapped, it is the same every time, and less.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  // Under an address-space limit each thread's own malloc arena would reserve 64
  // MiB of it: fifteen threads would take a limit that the run's memory is far
  // from, or take it only when the threads happen to start first. One arena
  // keeps what the run needs, and so whether a limit suffices, what it uses.
  if (limited(RLIMIT_AS)) mallopt(M_ARENA_MAX, 1);
}

std::unique_ptr<small_thread> small_thread::make() {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t bytes = stack_bytes + page;  // a guard page below the stack
  void* stack = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return nullptr;
  mprotect(stack, page, PROT_NONE);
  std::unique_ptr<small_thread> t(new (std::nothrow) small_thread(stack, bytes));
  if (!t) munmap(stack, bytes);
  return t;
}

bool small_thread::start(std::function<void()> body) {
  body_ = std::move(body);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  int rc = pthread_attr_setstack(&attr, static_cast<char*>(stack_) + page, bytes_ - page);
  // Born with every signal blocked, so that a signal sent to the process reaches
  // the caller's thread alone: a run holds the signals that would end it there
  // while its transaction ends, and a thread kept for the work after the
  // counting must not take one meanwhile.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  if (rc == 0) rc = pthread_create(&id_, &attr, &small_thread::run, this);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attr);
  started_ = rc == 0;
  return started_;
}

small_thread::~small_thread() {
  if (started_) pthread_join(id_, nullptr);
  munmap(stack_, bytes_);
}

void* small_thread::run(void* self) {
  static_cast<small_thread*>(self)->body_();
  return nullptr;
}

bool memory_limited() { return limited(RLIMIT_AS) || limited(RLIMIT_DATA); }

task_crew::task_crew(unsigned threads) { grow(threads); }

void task_crew::grow(unsigned threads) {
  try {
    helpers_.reserve(threads > 1 ? threads - 1 : 0);
    for (std::size_t t = helpers_.size() + 1; t < threads; ++t) {
      std::unique_ptr<small_thread> h = small_thread::make();
      if (!h || !h->start([this] { help(); })) break;
      helpers_.push_back(std::move(h));
    }
  } catch (const std::bad_alloc&) {  // fewer helpers: the caller takes what they leave
  }
}

task_crew::~task_crew() {
  {
    const std::lock_guard<std::mutex> l(lock_);
    ending_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
  helpers_.clear();  // joined
}

namespace {

// Some tens of microseconds of asking before sleeping: sets that follow within it
// cost no wake-up.
template <typename Done>
bool spin_until(Done done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  return done();
}

}  // namespace

void task_crew::run(std::size_t n, const std::function<void(std::size_t)>& task) {
  {
    const std::lock_guard<std::mutex> l(lock_);
    task_ = &task;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    busy_.store(static_cast<unsigned>(helpers_.size()), std::memory_order_relaxed);
    set_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  take();
  // Every helper through this set before the next: none takes from it late.
  if (spin_until([this] { return busy_.load(std::memory_order_acquire) == 0; })) return;
  std::unique_lock<std::mutex> l(lock_);
  done_.wait(l, [this] { return busy_.load(std::memory_order_acquire) == 0; });
}

void task_crew::take() {
  for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < n_;
       i = next_.fetch_add(1, std::memory_order_relaxed))
    (*task_)(i);
}

void task_crew::help() {
  std::uint64_t seen = 0;
  for (;;) {
    const auto called = [&] {
      return ending_.load(std::memory_order_relaxed) || set_.load(std::memory_order_acquire) != seen;
    };
    if (!spin_until(called)) {
      std::unique_lock<std::mutex> l(lock_);
      wake_.wait(l, called);
    }
    if (ending_.load(std::memory_order_relaxed)) return;
    seen = set_.load(std::memory_order_acquire);
    take();
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const std::lock_guard<std::mutex> l(lock_);  // the caller is asleep or about to check
      done_.notify_one();
    }
  }
}

memory_reserve::memory_reserve() : limited_(memory_limited()) {}

bool memory_reserve::hold(std::size_t bytes) {
  if (!limited_) return true;
  try {
    held_.reserve(held_.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  void* p = map_untouched(bytes);
  if (p == nullptr) return false;
  held_.emplace_back(p, bytes);
  return true;
}

void memory_reserve::release() {
  for (const auto& [p, bytes] : held_) munmap(p, bytes);
  held_.clear();
}

}  // namespace kavro

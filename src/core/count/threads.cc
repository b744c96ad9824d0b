#include "core/count/threads.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  // Under an address-space limit (ulimit -v), each thread's own malloc arena would
  // reserve 64 MiB of it: fifteen threads would take a limit that the run's memory
  // is far from, or take it only when the threads happen to start first. One arena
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
  if (rc == 0) rc = pthread_create(&id_, &attr, &small_thread::run, this);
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

void run_parallel(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  const auto take = [&] {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed))
      task(i);
  };
  std::vector<std::unique_ptr<small_thread>> helpers;
  const std::size_t more = std::min<std::size_t>(n, std::max(threads, 1u)) - (n > 0 ? 1 : 0);
  try {
    helpers.reserve(more);
    for (std::size_t t = 0; t < more; ++t) {
      std::unique_ptr<small_thread> h = small_thread::make();
      if (!h || !h->start(take)) break;
      helpers.push_back(std::move(h));
    }
  } catch (const std::bad_alloc&) {  // fewer helpers: the caller takes what they leave
  }
  take();
  // helpers' destructors join them
}

memory_reserve::memory_reserve() : limited_(limited(RLIMIT_AS) || limited(RLIMIT_DATA)) {}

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

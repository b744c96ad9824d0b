#include "ftio/feeder.h"

#include <cstring>
#include <new>
#include <system_error>

namespace ft::detail {

std::unique_ptr<feeder> feeder::start(inflater& z) {
  std::unique_ptr<feeder> f(new (std::nothrow) feeder(z));
  if (!f) return nullptr;
  for (int b = 0; b < blocks; ++b) {
    if (!f->mem_[static_cast<std::size_t>(b)].allocate(block_size)) return nullptr;
    f->free_.push(b);
  }
  try {
    f->th_ = std::thread([p = f.get()] { p->produce(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return f;
}

feeder::~feeder() {
  stop_.store(true, std::memory_order_relaxed);
  free_.close();
  full_.close();
  if (th_.joinable()) th_.join();
}

void feeder::produce() {
  for (;;) {
    const std::optional<int> b = free_.pop();
    if (!b || stop_.load(std::memory_order_relaxed)) return;
    // One fill per block: the inflater fills all of it unless the input ends, so
    // every fill starts at a page boundary.
    const std::size_t n = z_.fill(mem_[static_cast<std::size_t>(*b)].data(), block_size);
    if (!full_.push({*b, n}) || n == 0) return;
  }
}

feeder::view feeder::next(const std::uint8_t* tail, std::size_t left) {
  const std::optional<filled> f = full_.pop();
  if (!f) return {nullptr, 0};  // only after the destructor began: not reached
  std::uint8_t* d = mem_[static_cast<std::size_t>(f->block)].data();
  if (left > 0) std::memcpy(d - left, tail, left);
  if (held_ >= 0) free_.push(held_);
  held_ = f->block;
  return {d, f->size};
}

}  // namespace ft::detail

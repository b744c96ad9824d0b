// The feeding thread: inflates a compressed stream into a ring of large blocks,
// a block ahead of the caller's thread, which takes records out of the block
// before. Blocks start at page boundaries; the bytes of a record cut by a block's
// end are copied into the room in front of the next block.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "ftio/bounded_queue.h"
#include "ftio/inflater.h"
#include "ftio/internal.h"

namespace ft::detail {

class feeder {
 public:
  static constexpr int blocks = 4;
  static constexpr std::size_t block_size = std::size_t{1} << 20;

  // Starts a thread that inflates from z, which it alone uses until it has handed
  // out the block of 0 bytes that ends the input; nullptr when no memory or thread
  // can be had.
  static std::unique_ptr<feeder> start(inflater& z);
  ~feeder();  // stops and joins the thread

  struct view {
    std::uint8_t* data;
    std::size_t size;  // 0: the input has ended (the inflater's status says why)
  };
  // Waits for the next block, copies the `left` bytes at `tail` (less than a
  // record, from the block before) right in front of it, then gives the block
  // before back to the thread.
  view next(const std::uint8_t* tail, std::size_t left);

 private:
  struct filled {
    int block;
    std::size_t size;
  };
  explicit feeder(inflater& z) : z_(z) {}
  void produce();

  inflater& z_;
  std::array<page_buffer, blocks> mem_;
  bounded_queue<int> free_{blocks};
  bounded_queue<filled> full_{blocks};
  int held_ = -1;  // the block the caller's thread is taking records from
  std::atomic<bool> stop_{false};
  std::thread th_;
};

}  // namespace ft::detail

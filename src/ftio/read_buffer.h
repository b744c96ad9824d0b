// A page-aligned buffer with a page of room in front: what the reader fills from
// the stream. A caller reading one stream or part after another can keep one and
// lend it to each reader, so that it is allocated, and its pages faulted in, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace ft {

class read_buffer {
 public:
  read_buffer() = default;
  // False when the memory cannot be had.
  bool allocate(std::size_t capacity);
  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // Bytes of room in front of data().
  std::size_t room() const { return room_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  struct free_deleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, free_deleter> mem_;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0, room_ = 0;
};

}  // namespace ft

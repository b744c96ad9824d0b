// Buffered output to a file descriptor: text is formatted into a large buffer and
// written out in big blocks. The first write error stops all further writing and
// is kept, so that the run can report it and fail.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace kavro {

class out_buffer {
 public:
  explicit out_buffer(int fd, std::size_t capacity = std::size_t{1} << 20)
      : fd_(fd), buf_(capacity < 64 ? 64 : capacity) {}  // room for any one number

  void put(std::string_view s) {
    if (s.size() > buf_.size() - len_) {
      flush();
      if (s.size() > buf_.size()) {
        write_all(s.data(), s.size());
        return;
      }
    }
    std::memcpy(buf_.data() + len_, s.data(), s.size());
    len_ += s.size();
  }
  void put(char c) {
    if (len_ == buf_.size()) flush();
    buf_[len_++] = c;
  }
  template <typename Int>
  void put_int(Int v) {
    if (buf_.size() - len_ < 24) flush();
    const auto res = std::to_chars(buf_.data() + len_, buf_.data() + buf_.size(), v);
    len_ = static_cast<std::size_t>(res.ptr - buf_.data());
  }

  // Writes out what is buffered. False once any write has failed.
  bool flush();
  // errno of the first failed write, 0 if none.
  int error() const { return error_; }

 private:
  void write_all(const char* p, std::size_t n);

  int fd_;
  std::vector<char> buf_;
  std::size_t len_ = 0;
  int error_ = 0;
};

}  // namespace kavro

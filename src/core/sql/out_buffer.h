// Buffered output to a file descriptor: text is formatted into a large buffer and
// written out in big blocks. The first write error stops all further writing and
// is kept, so that the run can report it and fail.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace kavro {

// Decimal digits of v at p, as std::to_chars writes them, two digits per step;
// returns the end. Needs room for 20 characters.
inline char* format_u64(char* p, std::uint64_t v) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  static constexpr std::uint64_t pow10[20] = {1ull,
                                              10ull,
                                              100ull,
                                              1000ull,
                                              10000ull,
                                              100000ull,
                                              1000000ull,
                                              10000000ull,
                                              100000000ull,
                                              1000000000ull,
                                              10000000000ull,
                                              100000000000ull,
                                              1000000000000ull,
                                              10000000000000ull,
                                              100000000000000ull,
                                              1000000000000000ull,
                                              10000000000000000ull,
                                              100000000000000000ull,
                                              1000000000000000000ull,
                                              10000000000000000000ull};
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  // log10 estimate from the bit length (1233/4096 ~ log10(2)), then one correction.
  const unsigned t = (static_cast<unsigned>(64 - std::countl_zero(v)) * 1233u) >> 12;
  const unsigned n = t + (v >= pow10[t] ? 1u : 0u);
  char* end = p + n;
  char* q = end;
  while (v >= 100) {
    const std::uint64_t r = v % 100;
    v /= 100;
    q -= 2;
    std::memcpy(q, pairs + 2 * r, 2);
  }
  if (v >= 10) {
    q -= 2;
    std::memcpy(q, pairs + 2 * v, 2);
  } else {
    *--q = static_cast<char>('0' + v);
  }
  return end;
}

class out_buffer {
 public:
  // At least min_capacity, so that any one row or upsert fits whole (see room()).
  static constexpr std::size_t min_capacity = 4096;
  explicit out_buffer(int fd, std::size_t capacity = std::size_t{1} << 20)
      : fd_(fd), buf_(capacity < min_capacity ? min_capacity : capacity) {}

  // Text of a quarter of the capacity or more goes out as it is, after what is
  // buffered: copying it would cost about what the write it saves does.
  void put(std::string_view s) {
    if (s.size() > buf_.size() - len_ || s.size() >= buf_.size() / 4) {
      flush();
      if (s.size() >= buf_.size() / 4) {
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
  // Unchecked appending for text of a known bound: room(n) makes n bytes free
  // (n at most the capacity) and returns where they start; advance(end) takes
  // the bytes written up to end.
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) flush();
    return buf_.data() + len_;
  }
  void advance(char* end) { len_ = static_cast<std::size_t>(end - buf_.data()); }
  std::size_t capacity() const { return buf_.size(); }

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

// The subscriber table's text as the parser sees it: a cursor over the bytes not
// yet parsed, which reads more only when what is asked for (a whole number or
// address, the byte after it, white space up to a point) runs to the end of what
// it holds. Parsed bytes are dropped at each read, so it holds one read and the
// token in progress, however long the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/failure.h"

namespace kavro {

class table_source {
 public:
  // Puts the next bytes at `to`: 1 to `max` of them, 0 at the end of the text, or
  // why they cannot be read.
  using reader = std::function<result<std::size_t>(char* to, std::size_t max)>;

  // Reads from `read`, `first_read` bytes at most the first time, then
  // `read_size` at most.
  table_source(reader read, std::size_t first_read, std::size_t read_size);
  // The whole text, held by the caller.
  explicit table_source(std::string_view text);

  static constexpr int end_of_text = -1;
  static constexpr std::uint64_t unbounded = UINT64_MAX;

  // The byte at the cursor, or end_of_text.
  int peek() {
    if (pos_ == size_ && !fill()) return end_of_text;
    return static_cast<unsigned char>(data_[pos_]);
  }
  // The byte n after the cursor, which must be held (after a run of n bytes) or
  // lie past the end of the text.
  int at(std::size_t n) const { return pos_ + n < size_ ? static_cast<unsigned char>(data_[pos_ + n]) : end_of_text; }
  // The bytes held from the cursor on: a token that ends within them is whole.
  std::string_view held() const { return {data_ + pos_, size_ - pos_}; }
  // Whether the text at the cursor begins with w.
  bool starts_with(std::string_view w);
  // Moves the cursor over n held bytes, none of them a newline.
  void advance(std::size_t n) { pos_ += n; }

  // Skips white space, counting lines.
  void skip_space() {
    do {
      while (pos_ < size_ && is_space(data_[pos_])) {
        if (data_[pos_] == '\n') ++line_;
        ++pos_;
      }
    } while (pos_ == size_ && fill());
  }
  // Skips white space, counting lines, but not past the offset `stop`.
  void skip_space(std::uint64_t stop);

  // The run of decimal digits (and dots, with Dots) at the cursor, whole, with the
  // byte after it held unless the text ends there; or, when the run reaches the
  // offset `stop`, as much of it as was read by then.
  template <bool Dots>
  std::string_view run(std::uint64_t stop = unbounded) {
    std::size_t i = pos_;
    for (;;) {
      while (i < size_ && in_run<Dots>(data_[i])) ++i;
      if (i < size_ || dropped_ + i >= stop) break;
      const std::size_t scanned = i - pos_;
      const bool more = fill();  // moves the bytes held, whether or not more came
      i = pos_ + scanned;
      if (!more) break;
    }
    return {data_ + pos_, i - pos_};
  }

  // As run<false>(), and in `value` the run's digits read as a number in the same
  // pass: exact for a run of at most ten digits.
  std::string_view digits(std::uint64_t& value) {
    std::uint64_t v = 0;
    std::size_t i = pos_;
    for (; i < size_ && is_digit(data_[i]); ++i) v = v * 10 + static_cast<unsigned>(data_[i] - '0');
    if (i == size_ && !ended_) {
      // The run goes on past the bytes held: read it whole, then its value.
      const std::string_view r = run<false>();
      v = 0;
      for (const char c : r) v = v * 10 + static_cast<unsigned>(c - '0');
      value = v;
      return r;
    }
    value = v;
    return {data_ + pos_, i - pos_};
  }

  // Where the cursor is: bytes before it, and its line (from 1).
  std::uint64_t offset() const { return dropped_ + pos_; }
  std::size_t line() const { return line_; }

  // Why reading stopped early, if it did: the text then ends where the failed
  // read began, and the parse's outcome is this failure instead.
  const std::optional<failure>& read_failure() const { return failure_; }

  // Bytes set aside for the text held.
  std::size_t capacity() const { return buf_.capacity(); }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

 private:
  template <bool Dots>
  static bool in_run(char c) {
    if constexpr (Dots) return is_digit(c) || c == '.';
    return is_digit(c);
  }

  // Drops the parsed bytes and reads more after those held; false when none came.
  bool fill();

  reader read_;
  std::size_t want_ = 0;       // the size of the next read
  std::size_t read_size_ = 0;  // of the reads after the first
  std::vector<char> buf_;      // when reading: the bytes held, from data_
  const char* data_ = nullptr;
  std::size_t pos_ = 0;   // the cursor, in data_
  std::size_t size_ = 0;  // bytes held in data_
  std::uint64_t dropped_ = 0;
  std::size_t line_ = 1;
  bool ended_ = false;
  std::optional<failure> failure_;
};

}  // namespace kavro

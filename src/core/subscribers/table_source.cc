/*
 * Slides a window over the text: scans move the cursor through the held bytes and, on reaching
 * their end, call fill(), which shifts the unparsed rest to the front and appends one read.
 */
#include "core/subscribers/table_source.h"

#include <cstring>
#include <utility>

namespace kavro {

table_source::table_source(reader read, std::size_t first_read, std::size_t read_size)
    : read_(std::move(read)), want_(first_read), read_size_(read_size), buf_(read_size) {
  data_ = buf_.data();
}

table_source::table_source(std::string_view text) : data_(text.data()), size_(text.size()), ended_(true) {}

void table_source::skip_space(std::uint64_t stop) {
  for (;;) {
    // A stop behind the cursor must give no room, as the unsigned difference would wrap.
    const std::uint64_t room = stop > offset() ? stop - offset() : 0;
    const std::size_t end = room < size_ - pos_ ? pos_ + static_cast<std::size_t>(room) : size_;
    while (pos_ < end && is_space(data_[pos_])) {
      if (data_[pos_] == '\n') ++line_;
      ++pos_;
    }
    if (pos_ < size_ || offset() >= stop || !fill()) return;
  }
}

bool table_source::starts_with(std::string_view w) {
  while (size_ - pos_ < w.size() && fill()) {
  }
  return std::string_view(data_ + pos_, size_ - pos_).starts_with(w);
}

bool table_source::fill() {
  if (ended_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, size_ - pos_);
    size_ -= pos_;
    // dropped_ gains what pos_ loses, so offset() stays the same across the shift.
    dropped_ += pos_;
    pos_ = 0;
  }
  // Room for a whole read: a token longer than a read makes the buffer grow.
  if (buf_.size() - size_ < want_) buf_.resize(size_ + want_);
  // The resize may have moved the buffer; views taken before a fill must not be used after it.
  data_ = buf_.data();
  result<std::size_t> got = read_(buf_.data() + size_, want_);
  want_ = read_size_;
  if (!got) {
    failure_ = std::move(got).error();
    ended_ = true;
    return false;
  }
  if (*got == 0) {
    ended_ = true;
    return false;
  }
  size_ += *got;
  return true;
}

}  // namespace kavro

// Rows into multi-row statements: each statement is its head, its rows joined by a
// separator, and its tail. A statement is ended before a row that would take it
// past its number of rows or its bytes, and the next one is opened, so that no
// statement of a run, however many or long its rows, passes what a server takes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "core/sql/out_buffer.h"

namespace kavro {

// The most bytes of any one statement a run writes: an eighth of the 16 MiB
// max_allowed_packet of MariaDB and of its client by default, and half the 4 MiB
// of the smaller defaults still met (MySQL 5.7, MariaDB before 10.2.4).
inline constexpr std::size_t statement_byte_bound = std::size_t{2} << 20;

// The most rows of any one multi-row statement.
inline constexpr std::size_t rows_per_statement = 10000;

class statement_rows {
 public:
  // The separator is at most 4 bytes; a statement's bytes count its head, rows,
  // separators and tail.
  statement_rows(out_buffer& out, std::string_view head, std::string_view separator, std::string_view tail,
                 std::size_t max_rows = rows_per_statement, std::size_t max_bytes = statement_byte_bound)
      : out_(out),
        head_(head),
        tail_(tail),
        separator_size_(separator.size() < sizeof separator_ ? separator.size() : sizeof separator_),
        max_rows_(max_rows),
        row_limit_(max_bytes > separator_size_ + tail.size() ? max_bytes - separator_size_ - tail.size() : 0) {
    std::memcpy(separator_, separator.data(), separator_size_);
  }
  statement_rows(const statement_rows&) = delete;
  statement_rows& operator=(const statement_rows&) = delete;

  // The next row, of at most n bytes, formatted in place: writes its statement's
  // head or the separator and returns where the row goes, with n bytes free (n
  // plus the head at most the buffer's capacity). end_row(end) takes the row.
  char* begin_row(std::size_t n) {
    if (fits(n)) [[likely]] {
      char* p = out_.room(sizeof separator_ + n);
      std::memcpy(p, separator_, sizeof separator_);  // a fixed size: no call
      row_start_ = p;
      return p + separator_size_;
    }
    finish();
    char* p = out_.room(head_.size() + n);
    std::memcpy(p, head_.data(), head_.size());
    row_start_ = p;
    return p + head_.size();
  }
  void end_row(char* end) {
    bytes_ += static_cast<std::size_t>(end - row_start_);
    ++rows_;
    out_.advance(end);
  }

  // The next row as text of any length.
  void put_row(std::string_view row) {
    if (fits(row.size())) {
      out_.put(std::string_view(separator_, separator_size_));
      bytes_ += separator_size_;
    } else {
      finish();
      out_.put(head_);
      bytes_ = head_.size();
    }
    out_.put(row);
    bytes_ += row.size();
    ++rows_;
  }

  // Rows formatted ahead, back to back in `text`, each after the separator, row i
  // ending at ends[i]: the statements that begin_row(n) and end_row would make of
  // them one by one (n the room each row was asked with), each statement's rows
  // copied as one run. Where a statement ends is found from the rows' ends, a
  // search per statement rather than a step per row.
  void put_rows(std::string_view text, std::span<const std::uint32_t> ends, std::size_t n) {
    std::size_t run = 0;  // where the rows not yet put start
    for (std::size_t i = 0; i < ends.size();) {
      const std::size_t start = i == 0 ? 0 : ends[i - 1];  // of row i, its separator first
      if (!fits(n)) {                                      // row i opens the next statement
        out_.put(text.substr(run, start - run));
        finish();
        out_.put(head_);
        run = start + separator_size_;  // a statement's first row goes without its separator
        bytes_ = head_.size() + (ends[i] - run);
        rows_ = 1;
        ++i;
        continue;
      }
      // Row j after i fits while the rows before it are fewer than max_rows_ and
      // its start, ends[j - 1], leaves the room of n bytes: the first row past
      // either opens the next statement.
      const std::size_t by_rows = i + (max_rows_ - rows_);
      const std::size_t free = row_limit_ - n - bytes_;
      const auto past = std::upper_bound(ends.begin() + static_cast<std::ptrdiff_t>(i), ends.end(), start + free);
      const std::size_t by_bytes = static_cast<std::size_t>(past - ends.begin()) + 1;
      const std::size_t next = std::min({by_rows, by_bytes, ends.size()});
      bytes_ += ends[next - 1] - start;
      rows_ += next - i;
      i = next;
    }
    out_.put(text.substr(run, (ends.empty() ? 0 : ends.back()) - run));
  }

  // Ends the open statement, if any: after the last row.
  void finish() {
    if (rows_ == 0) return;
    out_.put(tail_);
    rows_ = 0;
    bytes_ = 0;
  }

 private:
  // Whether a row of n bytes goes into the open statement; otherwise it opens the
  // next (the first row of a statement goes whatever its size).
  bool fits(std::size_t n) const { return rows_ != 0 && rows_ < max_rows_ && bytes_ + n <= row_limit_; }

  out_buffer& out_;
  std::string_view head_, tail_;
  char separator_[4] = {};
  std::size_t separator_size_;
  std::size_t max_rows_;
  std::size_t row_limit_;  // the most bytes of a statement before a row, its separator and the tail
  std::size_t rows_ = 0;   // in the open statement; 0: none open
  std::size_t bytes_ = 0;  // of the open statement so far
  char* row_start_ = nullptr;
};

}  // namespace kavro

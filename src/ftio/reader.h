// Reading a stream: its header, then its records in host byte order, handed out
// in place a batch at a time, and at the end why reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "ftio/fields.h"
#include "ftio/header.h"
#include "ftio/read_buffer.h"
#include "ftio/result.h"

namespace ft {

// Why reading stopped.
enum class end_reason {
  reading,               // not stopped yet
  eof,                   // the clean end of the stream
  truncated_record,      // the input ended inside a record
  corrupt_compressed,    // compressed data failed to inflate (bad data or checksum)
  truncated_compressed,  // the input ended before the end of the compressed data
  trailing_data,         // bytes after the end of the compressed data
  read_error,            // read() failed
  count_mismatch,        // a finished header's flow count differs from the records read
  shrank,                // a file ended before the records its part was to read
  out_of_memory,         // no memory for the read buffers (at the first batch)
};
// One line that says what the reason means.
const char* describe(end_reason r);

// Records handed out by one call: `count` records of `stride` bytes from `data`,
// valid until the next call.
struct batch {
  const std::uint8_t* data = nullptr;
  std::size_t count = 0;
  std::size_t stride = 0;
  const std::uint8_t* operator[](std::size_t i) const { return data + i * stride; }
  // False for the batch of none that says reading has stopped.
  explicit operator bool() const { return count != 0; }
};

struct read_options {
  // Compressed input is inflated by a thread of its own, a block ahead of the
  // records handed out; off, it is inflated in the caller's thread.
  bool inflate_ahead = true;
  // A buffer the reader borrows for the blocks it reads (or inflates in the
  // caller's thread); it must outlive the reader. Its size is the block size, if
  // at least min_block_size; an empty or smaller one the reader allocates at
  // default_block_size. nullptr: the reader has a buffer of its own.
  read_buffer* buffer = nullptr;
  static constexpr std::size_t default_block_size = std::size_t{1} << 20;
  static constexpr std::size_t min_block_size = std::size_t{64} << 10;
};

class reader {
 public:
  // Takes fd (closed by the destructor, or here on failure) and reads the
  // stream's header from it, leaving the descriptor at the first record byte;
  // nothing past the header is read, and the read buffers are made at the first
  // next_batch().
  static result<reader> open(kavro::unique_fd fd, const read_options& opts = {});

  // Whether part() can be used: a plain (uncompressed) stream on a descriptor that
  // allows positioned reads.
  bool splittable() const;
  // For a splittable stream: the whole records its file holds now, from its size.
  std::uint64_t records_stored() const;
  // A reader of `records` records from record `first` of this stream (to the end
  // when nullopt), reading the same file through fd, which it takes (closed also on
  // failure), with positioned reads. fd must be a descriptor of the stream's own
  // file; its offset does not matter. The part that reads to the end judges the
  // end as a whole stream's reader would (a cut record, the header's flow count);
  // a part that meets the end of the file early ends with end_reason::shrank.
  // Safe to call from several threads at once.
  // `buffer` is lent as read_options::buffer is.
  result<reader> part(kavro::unique_fd fd, std::uint64_t first, std::optional<std::uint64_t> records,
                      read_buffer* buffer = nullptr) const;
  // The same through this reader's own descriptor, which all such parts share
  // (positioned reads leave its offset alone): one descriptor for a file however
  // many parts read it. This reader must outlive them.
  result<reader> part(std::uint64_t first, std::optional<std::uint64_t> records, read_buffer* buffer = nullptr) const;

  reader(reader&&) noexcept;
  reader& operator=(reader&&) noexcept;
  ~reader();  // closes the descriptor; a thread of its own is stopped first

  const ft::header& header() const;
  const record_layout& layout() const;
  // Whether the format declares every field of `need`.
  bool has_fields(field_set need) const { return layout().declares(need); }

  // The next records, at most max_records (which must be at least 1); a batch of
  // none once the stream has stopped, and from then on (see end()).
  batch next_batch(std::size_t max_records);

  end_reason end() const;
  // One line on why reading stopped: describe(end()), with the system's reason
  // for a read error.
  std::string end_message() const;
  // Records handed out so far (from `first`, for a part).
  std::uint64_t records_read() const;

  struct state;

 private:
  explicit reader(std::unique_ptr<state> s);
  // A part reading through fd, or through this reader's descriptor when fd is empty.
  result<reader> make_part(kavro::unique_fd fd, std::uint64_t first, std::optional<std::uint64_t> records,
                           read_buffer* buffer) const;
  std::unique_ptr<state> s_;
};

}  // namespace ft

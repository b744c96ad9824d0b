// The inflater seam: "fill the next stretch of inflated bytes" from a compressed
// stream's descriptor. Two implementations of this one class, one per library:
// inflate_zlib.cc (zlib) and inflate_isal.cc (ISA-L). Both end the same way on the
// same input, so the reader does not know which one it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ftio/reader.h"
#include "ftio/result.h"

namespace ft::detail {

class inflater {
 public:
  // Reads the compressed data from fd, which stays the caller's.
  static result<inflater> open(int fd);

  inflater(inflater&&) noexcept;
  inflater& operator=(inflater&&) noexcept;
  ~inflater();

  // Inflates into out (cap bytes at most) and returns how many bytes it put there:
  // cap, unless the compressed data ended or went bad. 0 means no more bytes:
  // status() then says why. Bytes of a call that met damaged data are not
  // returned.
  std::size_t fill(std::uint8_t* out, std::size_t cap);
  // end_reason::reading while bytes may follow; else eof, truncated_compressed,
  // corrupt_compressed, trailing_data or read_error.
  end_reason status() const;
  // errno of a read error.
  int error_number() const;

  struct impl;

 private:
  explicit inflater(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

// Compressed bytes read at a time.
inline constexpr std::size_t inflate_input_size = std::size_t{256} << 10;

}  // namespace ft::detail

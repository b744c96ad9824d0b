// Internals shared by the library's sources: byte swapping, header parsing and
// encoding, page-aligned buffers, system-call loops, message formatting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ftio/fields.h"
#include "ftio/header.h"
#include "ftio/read_buffer.h"
#include "ftio/reader.h"
#include "ftio/result.h"

namespace ft::detail {

inline constexpr std::uint8_t magic1 = 0xCF, magic2 = 0x10;
inline constexpr std::uint8_t stream_version = 3;  // the one the writer writes
inline constexpr std::uint16_t d_version_unknown = 0xFFFF;

constexpr byte_order host_order() {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return byte_order::big;
#else
  return byte_order::little;
#endif
}

inline std::uint16_t bswap16(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t bswap32(std::uint32_t v) { return __builtin_bswap32(v); }

// Where the multi-byte fields of a record are, for swapping between byte orders.
struct swap_plan {
  struct item {
    std::uint16_t off;
    std::uint8_t width;
  };
  std::uint8_t n = 0;
  std::array<item, field_count> items{};
};
swap_plan make_swap_plan(const record_layout& l);
// The 60-byte record of stream version 1, as stored.
swap_plan v1_stream_swap_plan();
inline constexpr std::size_t v1_stream_record_size = 60;

// Swaps each field at its own width, in place. rec may be unaligned.
inline void swap_record(const swap_plan& p, std::uint8_t* rec) {
  for (std::uint8_t i = 0; i < p.n; ++i) {
    std::uint8_t* f = rec + p.items[i].off;
    if (p.items[i].width == 4) {
      std::uint32_t v;
      std::memcpy(&v, f, 4);
      v = bswap32(v);
      std::memcpy(f, &v, 4);
    } else {
      std::uint16_t v;
      std::memcpy(&v, f, 2);
      v = bswap16(v);
      std::memcpy(f, &v, 2);
    }
  }
}

// A stream-version-1 record (host order) in the v1 or v5 layout; `to` holds
// layout.size bytes.
void convert_v1_record(const std::uint8_t* from, std::uint8_t* to, std::uint16_t d_version);

// Reads exactly the header from fd.
result<header> read_header(int fd);
// The layout of the record format the header names, or why it is not read.
result<const record_layout*> check_format(const header& h);
// A stream-version-3 header with the items whose header_item bit is set in
// h.items, in ascending type order, padded to a multiple of 4.
std::vector<std::uint8_t> encode_header(const header& h);

// One line of text, printf-style.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
error make_error(error_kind kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "what: <strerror(errno_value)>"
error system_error(error_kind kind, const char* what, int errno_value);

// read()/write() loops that retry on EINTR and partial transfers.
long read_some(int fd, std::uint8_t* p, std::size_t n);                      // >0, 0 = end, -1 = error
long read_full(int fd, std::uint8_t* p, std::size_t n);                      // bytes read (< n at end), -1
long pread_some(int fd, std::uint8_t* p, std::size_t n, std::uint64_t off);  // as read_some
bool write_full(int fd, const std::uint8_t* p, std::size_t n);               // false with errno set

// After the end of the compressed data, with nothing of the input left buffered:
// eof if the input ends there, trailing_data if more bytes come, read_error (errno
// in *err) if reading fails. buf is scratch room for one read.
end_reason end_after_compressed_data(int fd, std::uint8_t* buf, std::size_t cap, int* err);

// The system's page size.
std::size_t page_size();

using page_buffer = ft::read_buffer;

}  // namespace ft::detail

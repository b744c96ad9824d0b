// Internals of the stream library shared by its source files: record layouts and
// byte swapping, header parsing and encoding, the inflater seam, the stream state.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ftio/ftio.h"

namespace ft {

// Index of each field in ft_fields(), in that table's order.
enum field_index : int {
  fi_unix_secs, fi_unix_nsecs, fi_sysuptime, fi_exaddr, fi_dflows, fi_dpkts,
  fi_doctets, fi_first, fi_last, fi_engine_type, fi_engine_id, fi_srcaddr,
  fi_dstaddr, fi_nexthop, fi_input, fi_output, fi_srcport, fi_dstport, fi_prot,
  fi_tos, fi_tcp_flags, fi_src_mask, fi_dst_mask, fi_src_as, fi_dst_as,
  fi_in_encaps, fi_out_encaps, fi_peer_nexthop, fi_router_sc, fi_extra_pkts,
  fi_marked_tos, fi_src_tag, fi_dst_tag, fi_count
};

// One record format: its size and the offset of every field it has (-1 = absent).
struct rec_layout {
  std::uint16_t d_version = 0;
  std::uint8_t agg_method = 0;
  std::uint16_t size = 0;
  std::uint64_t xfields = 0;
  std::array<std::int16_t, fi_count> off{};
};

// The layout of ver's format (d_version, and agg_method for 8), or nullptr.
const rec_layout* find_layout(std::uint16_t d_version, std::uint8_t agg_method);

// Where the multi-byte fields of a record are, for swapping between byte orders.
struct swap_plan {
  struct item {
    std::uint8_t off, width;
  };
  std::uint8_t n = 0;
  std::array<item, fi_count> items{};
};
swap_plan make_swap_plan(const rec_layout& l);
// The old 60-byte record of stream version 1.
swap_plan v1_stream_swap_plan();
inline constexpr std::size_t v1_stream_rec_size = 60;

inline std::uint16_t bswap16(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t bswap32(std::uint32_t v) { return __builtin_bswap32(v); }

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

inline constexpr std::uint8_t host_byte_order() {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return FT_HEADER_BIG_ENDIAN;
#else
  return FT_HEADER_LITTLE_ENDIAN;
#endif
}

// Header parsing. Reads exactly the header from fd and fills h; returns 0, or -1
// after one line on stderr.
int read_header(int fd, ftio_header* h);
// Checks the record format named by h; returns its layout or nullptr after a line on
// stderr.
const rec_layout* check_format(const ftio_header& h);
// Encodes a stream-version-3 header with the TLVs whose FT_FIELD_* bit is set in
// h.fields, in ascending type order, padded to a multiple of 4.
std::vector<std::uint8_t> encode_header(const ftio_header& h);

// The inflater seam: "fill the next chunk of inflated bytes". Record logic only sees
// inflater_fill; another inflater can replace this one behind the same calls.
// An inflater other than zlib's keeps its state in an inflater_impl, defined (and
// freed) by its own source file; the zlib one leaves impl empty.
struct inflater_impl;
void inflater_impl_free(inflater_impl* p);
struct inflater_impl_deleter {
  void operator()(inflater_impl* p) const { inflater_impl_free(p); }
};
struct inflater {
  std::unique_ptr<inflater_impl, inflater_impl_deleter> impl;
  z_stream zs{};
  bool live = false;   // inflateInit done
  bool ended = false;  // the zlib end marker and checksum were seen
  ftio_end status = ftio_end::reading;
  std::unique_ptr<std::uint8_t[]> in;
  std::size_t in_cap = 0;
};
int inflater_init(inflater& z);
// Inflates up to cap bytes into out and returns how many. 0 means no more bytes:
// z.status then says why (eof, zlib_truncated, zlib_corrupt, trailing_data,
// read_error). Bytes of a call that met damaged data are not returned.
std::size_t inflater_fill(inflater& z, int fd, std::uint8_t* out, std::size_t cap);
void inflater_end(inflater& z);

// read()/write() loops that retry on EINTR and partial transfers.
long read_some(int fd, std::uint8_t* p, std::size_t n);    // >0, 0 = EOF, -1 = error
long read_full(int fd, std::uint8_t* p, std::size_t n);    // bytes read (< n at EOF), -1
int write_full(int fd, const std::uint8_t* p, std::size_t n);  // 0 or -1 (errno set)
// After the end of the compressed data, with nothing of the input left buffered:
// eof if the input ends there, trailing_data if more bytes come, read_error (after
// a line on standard error) if reading fails. buf is scratch room for one read.
ftio_end end_after_compressed_data(int fd, std::uint8_t* buf, std::size_t cap);

inline std::uint64_t records_read(const ftio_state* s);

struct writer_state;
void writer_state_free(writer_state* w);
struct writer_deleter {
  void operator()(writer_state* w) const { writer_state_free(w); }
};
int writer_close(ftio_state* s);

// Record buffer: one read() or inflate chunk. 256 KiB stays in a core's L2 cache,
// which measured faster than 1 MiB for the read() copy and for the records handed out.
inline constexpr std::size_t read_buf_size = std::size_t{256} << 10;
inline constexpr std::size_t zin_buf_size = std::size_t{256} << 10;  // compressed input

// The feeding thread (ftio_feed.cc). feeder_start runs fill(s, p, cap) in a thread
// of its own, block after block, until it returns 0; nullptr when no thread or
// memory could be had (the caller then reads in its own thread). feeder_next waits
// for the next block, copies the `left` bytes at `tail` right in front of it (left
// is less than one record), gives the previous block back and returns the block's
// byte count with *data at its first byte; 0 once the input has ended (the fill
// function's status then says why). feeder_free stops and joins the thread.
struct feeder;
using feed_fill = std::size_t (*)(ftio_state* s, std::uint8_t* p, std::size_t cap);
feeder* feeder_start(ftio_state* s, feed_fill fill);
std::size_t feeder_next(feeder* f, const std::uint8_t* tail, std::size_t left, std::uint8_t** data);
void feeder_free(feeder* f);
struct feeder_deleter {
  void operator()(feeder* f) const { feeder_free(f); }
};

struct ftio_state {
  int fd = -1;
  bool writing = false;
  ftio_header hdr;
  ftver ver;
  const rec_layout* layout = nullptr;
  std::size_t rec_size = 0;   // as handed out / passed in
  std::size_t disk_size = 0;  // as stored in the stream
  bool swap = false;
  swap_plan plan;

  // Reading.
  bool compressed = false;
  bool v1_stream = false;
  bool slow = false;  // records need swapping or converting: not handed out as they are
  std::unique_ptr<std::uint8_t[]> buf;
  std::uint8_t* base = nullptr;  // start of the current block: buf, or a feeder block
  std::uint8_t* cur = nullptr;   // next record byte
  std::uint8_t* lim = nullptr;   // end of the bytes of the current block
  bool feed_tried = false;       // the feeding thread was asked for (at the first block)
  ftio_end reason = ftio_end::reading;
  ftio_end src_status = ftio_end::reading;  // why the plain input stopped
  // Records handed out before the current buffer contents; the total adds those
  // taken from the buffer since ((cur - base) / disk_size), so the per-record path
  // keeps no counter of its own.
  std::uint64_t rec_base = 0;
  inflater z;
  alignas(8) std::uint8_t conv[FT_IO_MAXREC] = {};  // converted stream-v1 record

  // Writing.
  std::unique_ptr<writer_state, writer_deleter> w;

  // Last, so that it goes first: the thread stops before what it uses.
  std::unique_ptr<feeder, feeder_deleter> feed;

  ~ftio_state() {
    feed.reset();
    inflater_end(z);
  }
};

inline std::uint64_t records_read(const ftio_state* s) {
  return s->rec_base + static_cast<std::uint64_t>(s->cur - s->base) / s->disk_size;
}

}  // namespace ft

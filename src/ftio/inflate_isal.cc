// The ISA-L inflater behind the seam of inflater.h: zlib's contract with ISA-L's
// faster inflate. ISA-L parses the zlib wrapper and verifies the Adler-32
// (crc_flag ISAL_ZLIB); the two header bytes are also checked here as zlib checks
// them (method 8, a window of at most 32 KiB, no preset dictionary, FCHECK), so
// that every stream zlib rejects is rejected here too.
#include <isa-l/igzip_lib.h>

#include <cerrno>
#include <new>

#include "ftio/inflater.h"
#include "ftio/internal.h"

namespace ft::detail {

struct inflater::impl {
  int fd = -1;
  inflate_state st;
  std::uint8_t hdr[2];
  unsigned hdr_n = 0;  // header bytes seen so far
  bool ended = false;
  end_reason status = end_reason::reading;
  int err = 0;
  page_buffer in;

  // After the end marker and checksum: any byte still buffered (in the input or in
  // ISA-L's bit buffer, which reads ahead in words) or still to come is trailing data.
  void check_after_end() {
    if (st.avail_in > 0 || st.read_in_length >= 8) {
      status = end_reason::trailing_data;
      return;
    }
    status = end_after_compressed_data(fd, in.data(), in.capacity(), &err);
  }
};

namespace {

// The zlib header as zlib's inflate accepts it.
bool header_ok(const std::uint8_t* h) {
  return (h[0] & 0x0F) == 8 && (h[0] >> 4) <= 7 && ((h[0] << 8) | h[1]) % 31 == 0 && (h[1] & 0x20) == 0;
}

}  // namespace

result<inflater> inflater::open(int fd) {
  auto p = std::unique_ptr<impl>(new (std::nothrow) impl);
  if (!p || !p->in.allocate(inflate_input_size))
    return error{error_kind::out_of_memory, "out of memory for the inflater"};
  p->fd = fd;
  isal_inflate_init(&p->st);
  p->st.crc_flag = ISAL_ZLIB;
  return inflater(std::move(p));
}

inflater::inflater(std::unique_ptr<impl> p) : p_(std::move(p)) {}
inflater::inflater(inflater&&) noexcept = default;
inflater& inflater::operator=(inflater&&) noexcept = default;
inflater::~inflater() = default;

end_reason inflater::status() const { return p_->status; }
int inflater::error_number() const { return p_->err; }

std::size_t inflater::fill(std::uint8_t* out, std::size_t cap) {
  impl& d = *p_;
  inflate_state& st = d.st;
  if (d.status != end_reason::reading) return 0;
  if (d.ended) {
    d.check_after_end();
    return 0;
  }
  st.next_out = out;
  st.avail_out = static_cast<std::uint32_t>(cap);
  // The inflater runs before each read, not only after one: its bit buffer and
  // pending output may hold the end of the stream when the input buffer is empty,
  // so end-of-file means a cut only once it has made what it can of all it holds.
  while (st.avail_out > 0) {
    const std::uint32_t in_before = st.avail_in;
    const std::uint32_t out_before = st.avail_out;
    const int r = isal_inflate(&st);
    if (r != ISAL_DECOMP_OK && r != ISAL_END_INPUT && r != ISAL_OUT_OVERFLOW) {
      // Bad data, a bad checksum, a dictionary asked for: what this call inflated
      // cannot be trusted.
      d.status = end_reason::corrupt_compressed;
      return 0;
    }
    if (st.block_state == ISAL_BLOCK_FINISH) {
      d.ended = true;
      break;
    }
    if (st.avail_out == 0) break;
    if (st.avail_in > 0) {
      if (st.avail_in == in_before && st.avail_out == out_before) {
        // Input and room both there and no progress: nothing more will come of it.
        d.status = end_reason::corrupt_compressed;
        return 0;
      }
      continue;
    }
    const long n = read_some(d.fd, d.in.data(), d.in.capacity());
    if (n < 0) {
      d.err = errno;
      d.status = end_reason::read_error;
      break;
    }
    if (n == 0) {
      d.status = end_reason::truncated_compressed;
      break;
    }
    st.next_in = d.in.data();
    st.avail_in = static_cast<std::uint32_t>(n);
    if (d.hdr_n < 2) {
      std::uint32_t i = 0;
      while (d.hdr_n < 2 && i < st.avail_in) d.hdr[d.hdr_n++] = st.next_in[i++];
      if (d.hdr_n == 2 && !header_ok(d.hdr)) {
        d.status = end_reason::corrupt_compressed;
        return 0;
      }
    }
  }
  const std::size_t produced = cap - st.avail_out;
  if (produced == 0 && d.ended && d.status == end_reason::reading) d.check_after_end();
  return produced;
}

}  // namespace ft::detail

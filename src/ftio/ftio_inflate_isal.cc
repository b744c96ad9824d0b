// The ISA-L inflater behind the "fill the next chunk of inflated bytes" seam: the
// same contract as the zlib one (ftio_inflate.cc), with ISA-L's faster streaming
// inflate. ISA-L parses the zlib wrapper and verifies the Adler-32 of the data
// (crc_flag ISAL_ZLIB); the two header bytes are also checked here as zlib checks
// them (method 8, window of at most 32 KiB, no preset dictionary, FCHECK), so that
// every stream zlib rejects is rejected here too.
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ftio/ftio_internal.h"

namespace ft {

struct inflater_impl {
  inflate_state st;
  std::uint8_t hdr[2];
  unsigned hdr_n = 0;  // header bytes seen so far
};

void inflater_impl_free(inflater_impl* p) { delete p; }

int inflater_init(inflater& z) {
  z.impl.reset(new inflater_impl);
  isal_inflate_init(&z.impl->st);
  z.impl->st.crc_flag = ISAL_ZLIB;
  z.live = true;
  z.in_cap = zin_buf_size;
  z.in = std::make_unique_for_overwrite<std::uint8_t[]>(z.in_cap);
  return 0;
}

void inflater_end(inflater& z) {
  z.impl.reset();
  z.live = false;
}

namespace {

// After the end marker and checksum: any byte still buffered (in the input or in
// ISA-L's bit buffer, which reads ahead in words) or still to come is trailing data.
void check_after_end(inflater& z, int fd) {
  const inflate_state& st = z.impl->st;
  if (st.avail_in > 0 || st.read_in_length >= 8) {
    z.status = ftio_end::trailing_data;
    return;
  }
  z.status = end_after_compressed_data(fd, z.in.get(), z.in_cap);
}

// The zlib header as zlib's inflate accepts it.
bool header_ok(const std::uint8_t* h) {
  return (h[0] & 0x0F) == 8 && (h[0] >> 4) <= 7 && ((h[0] << 8) | h[1]) % 31 == 0 &&
         (h[1] & 0x20) == 0;
}

}  // namespace

std::size_t inflater_fill(inflater& z, int fd, std::uint8_t* out, std::size_t cap) {
  if (z.status != ftio_end::reading) return 0;
  inflater_impl& d = *z.impl;
  inflate_state& st = d.st;
  if (z.ended) {
    check_after_end(z, fd);
    return 0;
  }
  st.next_out = out;
  st.avail_out = static_cast<std::uint32_t>(cap);
  while (st.avail_out > 0) {
    if (st.avail_in == 0) {
      const long n = read_some(fd, z.in.get(), z.in_cap);
      if (n < 0) {
        fterr_warnx("read(): %s", std::strerror(errno));
        z.status = ftio_end::read_error;
        break;
      }
      if (n == 0) {
        z.status = ftio_end::zlib_truncated;
        break;
      }
      st.next_in = z.in.get();
      st.avail_in = static_cast<std::uint32_t>(n);
      if (d.hdr_n < 2) {
        std::uint32_t i = 0;
        while (d.hdr_n < 2 && i < st.avail_in) d.hdr[d.hdr_n++] = st.next_in[i++];
        if (d.hdr_n == 2 && !header_ok(d.hdr)) {
          z.status = ftio_end::zlib_corrupt;
          return 0;
        }
      }
    }
    const int r = isal_inflate(&st);
    if (r != ISAL_DECOMP_OK && r != ISAL_END_INPUT && r != ISAL_OUT_OVERFLOW) {
      // Bad data, bad checksum, a dictionary asked for: what this call inflated
      // cannot be trusted, so none of it is handed out.
      z.status = ftio_end::zlib_corrupt;
      return 0;
    }
    if (st.block_state == ISAL_BLOCK_FINISH) {
      z.ended = true;
      break;
    }
  }
  const std::size_t produced = cap - st.avail_out;
  if (produced == 0 && z.ended && z.status == ftio_end::reading) check_after_end(z, fd);
  return produced;
}

}  // namespace ft

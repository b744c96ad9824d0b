// The zlib inflater behind the "fill the next chunk of inflated bytes" seam.
//
// Unlike libft, which keeps looping on bytes after the end of the zlib stream and
// says nothing when the input stops before the end marker, this inflater reports
// trailing_data and zlib_truncated.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ftio/ftio_internal.h"

namespace ft {

void inflater_impl_free(inflater_impl*) {}  // never made: zlib keeps its state in zs

int inflater_init(inflater& z) {
  z.zs = z_stream{};
  if (inflateInit(&z.zs) != Z_OK) {
    fterr_warnx("ftio_init: inflateInit(): failed");
    return -1;
  }
  z.live = true;
  z.in_cap = zin_buf_size;
  z.in = std::make_unique_for_overwrite<std::uint8_t[]>(z.in_cap);
  return 0;
}

void inflater_end(inflater& z) {
  if (z.live) inflateEnd(&z.zs);
  z.live = false;
}

namespace {

// After the end marker: any byte still buffered or still to come is trailing data.
void check_after_end(inflater& z, int fd) {
  if (z.zs.avail_in > 0) {
    z.status = ftio_end::trailing_data;
    return;
  }
  z.status = end_after_compressed_data(fd, z.in.get(), z.in_cap);
}

}  // namespace

std::size_t inflater_fill(inflater& z, int fd, std::uint8_t* out, std::size_t cap) {
  if (z.status != ftio_end::reading) return 0;
  if (z.ended) {
    check_after_end(z, fd);
    return 0;
  }
  z.zs.next_out = out;
  z.zs.avail_out = static_cast<uInt>(cap);
  while (z.zs.avail_out > 0) {
    if (z.zs.avail_in == 0) {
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
      z.zs.next_in = z.in.get();
      z.zs.avail_in = static_cast<uInt>(n);
    }
    const int r = inflate(&z.zs, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      z.ended = true;
      break;
    }
    if (r == Z_OK) continue;
    if (r == Z_BUF_ERROR && (z.zs.avail_in == 0 || z.zs.avail_out == 0)) continue;
    // Z_DATA_ERROR (bad data or checksum), Z_NEED_DICT, Z_MEM_ERROR, ...: what this
    // call inflated cannot be trusted, so none of it is handed out.
    z.status = ftio_end::zlib_corrupt;
    return 0;
  }
  const std::size_t produced = cap - z.zs.avail_out;
  if (produced == 0 && z.ended && z.status == ftio_end::reading) check_after_end(z, fd);
  return produced;
}

}  // namespace ft

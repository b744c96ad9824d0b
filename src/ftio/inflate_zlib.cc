// The zlib inflater behind the seam of inflater.h.
#include <zlib.h>

#include <cerrno>
#include <new>

#include "ftio/inflater.h"
#include "ftio/internal.h"

namespace ft::detail {

struct inflater::impl {
  int fd = -1;
  z_stream zs{};
  bool live = false;   // inflateInit done
  bool ended = false;  // the end marker and checksum were seen
  end_reason status = end_reason::reading;
  int err = 0;
  page_buffer in;

  ~impl() {
    if (live) inflateEnd(&zs);
  }

  // After the end marker: any byte still buffered or still to come is trailing data.
  void check_after_end() {
    if (zs.avail_in > 0) {
      status = end_reason::trailing_data;
      return;
    }
    status = end_after_compressed_data(fd, in.data(), in.capacity(), &err);
  }
};

result<inflater> inflater::open(int fd) {
  auto p = std::unique_ptr<impl>(new (std::nothrow) impl);
  if (!p || !p->in.allocate(inflate_input_size))
    return error{error_kind::out_of_memory, "out of memory for the inflater"};
  p->fd = fd;
  if (inflateInit(&p->zs) != Z_OK) return error{error_kind::out_of_memory, "inflateInit(): failed"};
  p->live = true;
  return inflater(std::move(p));
}

inflater::inflater(std::unique_ptr<impl> p) : p_(std::move(p)) {}
inflater::inflater(inflater&&) noexcept = default;
inflater& inflater::operator=(inflater&&) noexcept = default;
inflater::~inflater() = default;

end_reason inflater::status() const { return p_->status; }
int inflater::error_number() const { return p_->err; }

std::size_t inflater::fill(std::uint8_t* out, std::size_t cap) {
  impl& z = *p_;
  if (z.status != end_reason::reading) return 0;
  if (z.ended) {
    z.check_after_end();
    return 0;
  }
  z.zs.next_out = out;
  z.zs.avail_out = static_cast<uInt>(cap);
  // zlib runs before each read, not only after one: the output of a match it could
  // not finish for want of room may be the last of the stream when the input
  // buffer is empty, so end-of-file means a cut only once it has made what it can.
  while (z.zs.avail_out > 0) {
    const int r = inflate(&z.zs, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      z.ended = true;
      break;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) {
      // Bad data or checksum, a dictionary asked for, no memory: what this call
      // inflated cannot be trusted.
      z.status = end_reason::corrupt_compressed;
      return 0;
    }
    if (z.zs.avail_out == 0) break;
    if (z.zs.avail_in > 0) {
      // Z_BUF_ERROR with input and room left: no progress is possible.
      if (r == Z_BUF_ERROR) {
        z.status = end_reason::corrupt_compressed;
        return 0;
      }
      continue;
    }
    const long n = read_some(z.fd, z.in.data(), z.in.capacity());
    if (n < 0) {
      z.err = errno;
      z.status = end_reason::read_error;
      break;
    }
    if (n == 0) {
      z.status = end_reason::truncated_compressed;
      break;
    }
    z.zs.next_in = z.in.data();
    z.zs.avail_in = static_cast<uInt>(n);
  }
  const std::size_t produced = cap - z.zs.avail_out;
  if (produced == 0 && z.ended && z.status == end_reason::reading) z.check_after_end();
  return produced;
}

}  // namespace ft::detail

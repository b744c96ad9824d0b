// read()/write() loops: retry on EINTR, keep going after partial transfers.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ftio/ftio_internal.h"

namespace ft {

// Returns whatever one read() delivers, which may be fewer than n bytes; 0 means end of input, and
// -1 leaves errno for the caller's message.
long read_some(int fd, std::uint8_t* p, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -1;
  }
}

// A result below n means the input ended first; on -1 the count of bytes already stored is lost.
long read_full(int fd, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const long r = read_some(fd, p + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

int write_full(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Without this, a write that takes nothing would repeat forever.
    if (r == 0) {
      errno = EIO;
      return -1;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return 0;
}

// Probes for bytes after the compressed data; what it reads overwrites buf.
ftio_end end_after_compressed_data(int fd, std::uint8_t* buf, std::size_t cap) {
  const long n = read_some(fd, buf, cap);
  if (n < 0) {
    fterr_warnx("read(): %s", std::strerror(errno));
    return ftio_end::read_error;
  }
  return n > 0 ? ftio_end::trailing_data : ftio_end::eof;
}

}  // namespace ft

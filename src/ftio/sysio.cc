// System-call loops, page-aligned buffers and message formatting.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ftio/internal.h"

namespace ft::detail {

// A signal that interrupts the read before any byte arrives starts it again, so -1 means a real
// failure with errno still set. Fewer than n bytes is a normal answer, and 0 for a nonzero n is
// the end of the input.
long read_some(int fd, std::uint8_t* p, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -1;
  }
}

// Keeps asking until n bytes are in, so a count below n means the input ended there. A failure
// after some bytes gives -1 and the count read so far is lost.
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

// Reads at off and leaves the descriptor's own position alone, so it can be mixed with sequential
// reads.
long pread_some(int fd, std::uint8_t* p, std::size_t n, std::uint64_t off) {
  for (;;) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -1;
  }
}

bool write_full(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No error number comes with a zero return, so one is set here for callers that put errno in a
    // message. Going round again could loop for ever.
    if (r == 0) {
      errno = EIO;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A single read settles it, since even one byte means more data follows. The contents of buf are
// overwritten, and *err is set only with read_error.
end_reason end_after_compressed_data(int fd, std::uint8_t* buf, std::size_t cap, int* err) {
  const long n = read_some(fd, buf, cap);
  if (n < 0) {
    *err = errno;
    return end_reason::read_error;
  }
  return n > 0 ? end_reason::trailing_data : end_reason::eof;
}

std::size_t page_size() {
  static const std::size_t size = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

}  // namespace ft::detail

namespace ft {

bool read_buffer::allocate(std::size_t capacity) {
  const std::size_t page = detail::page_size();
  // With 4096-byte pages a capacity of 5000 becomes (5000 + 4095) / 4096 = 2 pages, or 8192 bytes.
  const std::size_t rounded = (capacity + page - 1) / page * page;
  // A page of room in front; aligned_alloc wants a multiple of the alignment.
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(page, page + rounded));
  if (p == nullptr) return false;
  mem_.reset(p);
  data_ = p + page;
  capacity_ = capacity;
  room_ = page;
  return true;
}

}  // namespace ft

namespace ft::detail {

namespace {
std::string vformat(const char* fmt, va_list ap) {
  char buf[512];
  // Text past 511 bytes is cut; the result still ends in a zero byte.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}
}  // namespace

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

error make_error(error_kind kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  error e{kind, vformat(fmt, ap)};
  va_end(ap);
  return e;
}

error system_error(error_kind kind, const char* what, int errno_value) {
  return error{kind, std::string(what) + ": " + std::strerror(errno_value)};
}

}  // namespace ft::detail

#include "core/sql/out_buffer.h"

#include <unistd.h>

#include <cerrno>

namespace kavro {

void out_buffer::write_all(const char* p, std::size_t n) {
  while (n > 0 && error_ == 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
    } else if (w == 0) {
      error_ = EIO;  // a write that makes no progress would loop forever
    } else {
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
}

bool out_buffer::flush() {
  write_all(buf_.data(), len_);
  len_ = 0;
  return error_ == 0;
}

}  // namespace kavro

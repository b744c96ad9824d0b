// For the fuzz targets: the input bytes as a file descriptor, as the program meets them.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// A memfd holding the given bytes, positioned at their start; traps when it cannot.
inline int memfd_with(const char* name, const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create(name, 0);
  if (fd < 0) __builtin_trap();
  for (std::size_t off = 0; off < size;) {
    const ssize_t n = write(fd, data + off, size - off);
    if (n <= 0) __builtin_trap();
    off += static_cast<std::size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
  return fd;
}

// bare_read: the floor of the plain scenario. Reads standard input to its end into
// a 1 MiB buffer (the reader's block size) and touches one byte per block, as the
// least a program can do to get the stream's bytes in.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

int main() {
  constexpr std::size_t size = std::size_t{1} << 20;
  const auto buf = std::make_unique_for_overwrite<unsigned char[]>(size);
  unsigned long long total = 0;
  unsigned sum = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.get(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("bare_read: read");
      return 1;
    }
    if (n == 0) break;
    total += static_cast<unsigned long long>(n);
    sum += buf[0];
  }
  std::printf("%llu bytes (%u)\n", total, sum & 1u);
  return 0;
}

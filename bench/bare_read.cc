// bare_read: the floor of the plain scenarios. Reads standard input, or each file
// named, to its end into one page-aligned 1 MiB buffer and touches one byte per
// block: the least a program can do to get the stream's bytes in. The kernel
// copies into a page-aligned destination fastest, so the floor is aligned too.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr std::size_t block = std::size_t{1} << 20;

struct free_deleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

bool read_all(int fd, unsigned char* buf, unsigned long long& total, unsigned& sum) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("bare_read: read");
      return false;
    }
    if (n == 0) return true;
    total += static_cast<unsigned long long>(n);
    sum += buf[0];
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::unique_ptr<unsigned char, free_deleter> buf(static_cast<unsigned char*>(std::aligned_alloc(4096, block)));
  if (!buf) return 1;
  unsigned long long total = 0;
  unsigned sum = 0;
  if (argc < 2 && !read_all(STDIN_FILENO, buf.get(), total, sum)) return 1;
  for (int i = 1; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY);
    if (fd < 0) {
      std::perror(argv[i]);
      return 1;
    }
    const bool ok = read_all(fd, buf.get(), total, sum);
    ::close(fd);
    if (!ok) return 1;
  }
  std::printf("%llu bytes (%u)\n", total, sum & 1u);
  return 0;
}

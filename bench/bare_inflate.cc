// bare_inflate: the floor of the compressed scenario. Reads the stream header with
// the project's reader, then inflates the zlib data that follows with zlib alone
// (256 KiB input blocks, 1 MiB output buffer, the reader's sizes), checksum included.
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "ftio/reader.h"

int main() {
  // The reader reads exactly the header and leaves the descriptor at the data; it
  // is given a copy of standard input, which the inflating below goes on with.
  {
    const ft::result<ft::reader> r = ft::reader::open(kavro::unique_fd(::dup(STDIN_FILENO)));
    if (!r) {
      std::fprintf(stderr, "bare_inflate: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  constexpr std::size_t in_size = std::size_t{256} << 10, out_size = std::size_t{1} << 20;
  const auto in = std::make_unique_for_overwrite<unsigned char[]>(in_size);
  const auto out = std::make_unique_for_overwrite<unsigned char[]>(out_size);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return 1;
  unsigned long long total = 0;
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      const ssize_t n = ::read(STDIN_FILENO, in.get(), in_size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fputs("bare_inflate: input ended early\n", stderr);
        return 1;
      }
      zs.next_in = in.get();
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = out.get();
    zs.avail_out = static_cast<uInt>(out_size);
    r = inflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
      std::fputs("bare_inflate: bad data\n", stderr);
      return 1;
    }
    total += out_size - zs.avail_out;
  }
  inflateEnd(&zs);
  std::printf("%llu bytes\n", total);
  return 0;
}

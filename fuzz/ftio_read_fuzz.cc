// Fuzz target: arbitrary bytes as a stream on a descriptor, read to the end. Whatever
// the bytes, ftio_init either fails or the records come out and reading stops with a
// reason. The records read are then written again (other byte order, a zlib level
// picked from the input) and read back: they must come back unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ftio/ftio.h"
#include "memfd_with.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_with("stream", data, size);
  ft::ftio io;
  if (ft::ftio_init(&io, fd, ft::FT_IO_FLAG_READ) < 0) {
    close(fd);
    return 0;
  }
  ft::ftver ver;
  ft::ftio_get_ver(&io, &ver);
  const std::size_t rec_size = ft::ftio_rec_size(&ver);
  if (rec_size == 0 || rec_size > ft::FT_IO_MAXREC) __builtin_trap();
  ft::fts3rec_offsets o;
  if (ft::fts3rec_compute_offsets(&o, &ver) != 0) __builtin_trap();
  std::vector<std::uint8_t> recs;
  std::uint64_t n = 0;
  while (const void* r = ft::ftio_read(&io)) {
    if (recs.size() < 200 * rec_size) {
      const auto* p = static_cast<const std::uint8_t*>(r);
      recs.insert(recs.end(), p, p + rec_size);
    }
    ++n;
  }
  const ft::ftio_end end = ft::ftio_end_reason(&io);
  if (end == ft::ftio_end::reading || n != ft::ftio_get_rec_total(&io)) __builtin_trap();
  if (ft::ftio_read(&io) != nullptr || ft::ftio_end_reason(&io) != end) __builtin_trap();
  const ft::ftio_header hdr = *ft::ftio_get_header(&io);
  ft::ftio_close(&io);

  // Round trip through the writer.
  ft::ftio_write_options wo;
  wo.d_version = ver.d_version;
  wo.agg_method = ver.agg_method;
  wo.byte_order = hdr.byte_order == ft::FT_HEADER_BIG_ENDIAN ? ft::FT_HEADER_LITTLE_ENDIAN
                                                             : ft::FT_HEADER_BIG_ENDIAN;
  wo.z_level = static_cast<int>(size % 3) * 3;  // 0, 3 or 6
  wo.cap_hostname = hdr.cap_hostname;
  const int wfd = memfd_create("ftio_fuzz_w", 0);
  ft::ftio w;
  if (ft::ftio_init_write(&w, wfd, wo) != 0) __builtin_trap();
  for (std::size_t off = 0; off < recs.size(); off += rec_size)
    if (ft::ftio_write(&w, recs.data() + off) != 0) __builtin_trap();
  // ftio_close closes the descriptor, so keep a second one to read the result.
  const int rfd = dup(wfd);
  if (ft::ftio_close(&w) != 0) __builtin_trap();
  if (lseek(rfd, 0, SEEK_SET) != 0) __builtin_trap();
  ft::ftio r;
  if (ft::ftio_init(&r, rfd, ft::FT_IO_FLAG_READ) != 0) __builtin_trap();
  std::size_t off = 0;
  while (const void* p = ft::ftio_read(&r)) {
    if (off + rec_size > recs.size() || std::memcmp(p, recs.data() + off, rec_size) != 0)
      __builtin_trap();
    off += rec_size;
  }
  if (off != recs.size() || ft::ftio_end_reason(&r) != ft::ftio_end::eof) __builtin_trap();
  ft::ftio_close(&r);
  return 0;
}

// Fuzz target: arbitrary bytes as a stream on a descriptor, read to the end.
// Whatever the bytes, open() either fails with an error or the records come out
// and reading stops with a reason. The same stream read in the caller's thread
// (compressed) or in two parts (plain) must give the same records and end. The
// records read are then written again (other byte order, a zlib level picked from
// the input) and read back: they must come back unchanged.
//
// The readers borrow buffers kept for the whole process, as the program's counting
// does: blocks of the default size, the inflating thread's size too, so that a
// damaged compressed stream gives the same records before its end either way; the
// two parts of a plain stream read blocks of the least size, so that inputs of some
// 64 KiB cross a block's end. The copy is read back in the caller's thread.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ftio/read_buffer.h"
#include "ftio/reader.h"
#include "ftio/writer.h"
#include "memfd_with.h"

namespace {

struct reading {
  std::vector<std::uint8_t> recs;  // the first 200
  std::uint64_t n = 0;
  ft::end_reason end = ft::end_reason::reading;
};

// Reads to the end in batches of sizes taken from `step`.
void read_into(ft::reader& r, reading& out, std::size_t step) {
  const std::size_t size = r.layout().size;
  for (std::size_t i = 0;; ++i) {
    const std::size_t max = (i * 7 + step) % 97 + 1;
    const ft::batch b = r.next_batch(max);
    if (b.count > max || (b.count > 0 && b.stride != size)) __builtin_trap();
    if (!b) break;
    for (std::size_t j = 0; j < b.count; ++j, ++out.n)
      if (out.recs.size() < 200 * size) out.recs.insert(out.recs.end(), b[j], b[j] + size);
  }
  out.end = r.end();
  if (out.end == ft::end_reason::reading || r.next_batch(5) || r.end() != out.end) __builtin_trap();
}

bool same(const reading& a, const reading& b) { return a.n == b.n && a.end == b.end && a.recs == b.recs; }

// The buffers the readers borrow, made once.
struct buffers {
  ft::read_buffer first, second, head, tail, back;
  buffers() {
    for (ft::read_buffer* b : {&first, &second, &back})
      if (!b->allocate(ft::read_options::default_block_size)) __builtin_trap();
    for (ft::read_buffer* b : {&head, &tail})
      if (!b->allocate(ft::read_options::min_block_size)) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_with("stream", data, size);
  const int again = dup(fd);
  static buffers kept;
  ft::read_options first;
  first.buffer = &kept.first;
  ft::result<ft::reader> opened = ft::reader::open(kavro::unique_fd(fd), first);
  if (!opened) {
    if (opened.error().message.empty() || opened.error().message.find('\n') != std::string::npos) __builtin_trap();
    close(again);
    return 0;
  }
  ft::reader& rd = *opened;
  const ft::record_layout& layout = rd.layout();
  if (layout.size == 0 || layout.size > ft::max_record_size) __builtin_trap();
  if (ft::find_layout(rd.header().d_version, rd.header().agg_method) != &layout) __builtin_trap();
  if (rd.header().compressed() == rd.splittable()) __builtin_trap();
  reading whole;
  read_into(rd, whole, size);
  if (whole.n != rd.records_read()) __builtin_trap();
  if (rd.end_message().empty()) __builtin_trap();

  // The other way of reading the same bytes.
  if (lseek(again, 0, SEEK_SET) != 0) __builtin_trap();
  ft::read_options here;
  here.inflate_ahead = false;
  here.buffer = &kept.second;
  ft::result<ft::reader> second = ft::reader::open(kavro::unique_fd(again), here);
  if (!second) __builtin_trap();
  reading other;
  if (second->splittable()) {
    const std::uint64_t cut = size % (whole.n + 1);
    ft::result<ft::reader> head = second->part(kavro::unique_fd(dup(again)), 0, cut, &kept.head);
    ft::result<ft::reader> tail = second->part(kavro::unique_fd(dup(again)), cut, std::nullopt, &kept.tail);
    if (!head || !tail) __builtin_trap();
    read_into(*head, other, size / 3);
    if (other.end != ft::end_reason::eof || other.n != cut) __builtin_trap();
    read_into(*tail, other, size / 5);
  } else {
    read_into(*second, other, size / 3);
  }
  if (!same(whole, other)) __builtin_trap();
  const ft::header hdr = rd.header();

  // Round trip through the writer.
  ft::write_options wo;
  wo.d_version = layout.d_version;
  wo.agg_method = layout.agg_method;
  wo.byte_order = hdr.byte_order == ft::byte_order::big ? ft::byte_order::little : ft::byte_order::big;
  wo.z_level = static_cast<int>(size % 3) * 3;  // 0, 3 or 6
  wo.cap_hostname = hdr.cap_hostname;
  const int wfd = memfd_create("ftio_fuzz_w", 0);
  const int rfd = dup(wfd);  // close() closes the writer's descriptor
  ft::result<ft::writer> w = ft::writer::open(kavro::unique_fd(wfd), wo);
  if (!w) __builtin_trap();
  for (std::size_t off = 0; off < whole.recs.size(); off += layout.size)
    if (!w->write(whole.recs.data() + off)) __builtin_trap();
  if (!w->close()) __builtin_trap();
  if (lseek(rfd, 0, SEEK_SET) != 0) __builtin_trap();
  ft::read_options last;  // in this thread: the inflating thread is the first reading's to check
  last.inflate_ahead = false;
  last.buffer = &kept.back;
  ft::result<ft::reader> back = ft::reader::open(kavro::unique_fd(rfd), last);
  if (!back) __builtin_trap();
  reading copy;
  read_into(*back, copy, size / 7);
  if (copy.recs != whole.recs || copy.end != ft::end_reason::eof) __builtin_trap();
  return 0;
}

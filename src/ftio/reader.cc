// Reading a stream: the header at open(), the records at next_batch(), from
// buffers made at the first batch.
//
// Plain records are read in the caller's thread, so that they are still in its
// cache when handed out; compressed ones are inflated a block ahead by a thread of
// their own (feeder.h), or in the caller's thread without inflate_ahead. Every
// buffer a read or the inflater fills starts at a page boundary, where the
// kernel's copy into it runs at full speed (a few bytes past one it can take
// twice as long); the bytes of a record cut by a block's end are copied into the
// room in front of the next block, so the next read still starts there.
#include "ftio/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "ftio/feeder.h"
#include "ftio/inflater.h"
#include "ftio/internal.h"

namespace ft {

namespace {

using namespace detail;

// Bytes read at a time from a plain stream, and inflated at a time in the
// caller's thread, unless the caller lends a buffer of its own size: a block the
// size of a core's L2 cache.
constexpr std::size_t plain_block_size = read_options::default_block_size;
// Stream-version-1 records converted per batch.
constexpr std::size_t v1_batch_records = 256;

}  // namespace

struct reader::state {
  // What open() learnt; a part copies it.
  kavro::unique_fd fd;
  int in = -1;  // the descriptor read: fd's, or for a part that shares it its parent's
  read_options opts;
  ft::header hdr;
  const record_layout* layout = nullptr;
  std::size_t disk_size = 0;  // bytes of a record as stored
  bool swap = false;
  bool v1_stream = false;
  bool slow = false;  // records are swapped or converted before they are handed out
  swap_plan plan;
  bool seekable = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t data_start = 0;  // file offset of the first record, when seekable

  // This reader's records: all of the stream, or a part read with pread().
  bool is_part = false;
  std::uint64_t first = 0;                  // for a part
  std::optional<std::uint64_t> end_offset;  // a part with a record count
  std::uint64_t pos = 0;                    // file offset of the next byte read

  bool started = false;
  page_buffer own_buf;
  page_buffer* buf = &own_buf;           // or the caller's, lent through read_options
  std::unique_ptr<std::uint8_t[]> conv;  // converted stream-version-1 records
  std::uint8_t* cur = nullptr;           // next record byte
  std::uint8_t* lim = nullptr;           // end of the bytes at hand
  std::uint64_t handed = 0;
  end_reason reason = end_reason::reading;
  end_reason src_end = end_reason::reading;  // why the input stopped
  int err = 0;                               // errno of a read error

  std::optional<inflater> z;
  // Last, so that it goes first: the thread stops before what it uses.
  std::unique_ptr<feeder> feed;

  state() = default;
  state(const state&) = delete;
  state& operator=(const state&) = delete;
  ~state() {
    feed.reset();
    z.reset();
  }

  bool start();
  [[gnu::noinline]] bool refill();
  std::size_t fill(std::uint8_t* p, std::size_t cap);
  void finish(end_reason src);
  batch next(std::size_t max);
  [[gnu::noinline]] batch next_slow(std::uint8_t* p, std::size_t n);
};

bool reader::state::start() {
  started = true;
  if (hdr.compressed()) {
    auto zi = inflater::open(in);
    if (!zi) {
      reason = end_reason::out_of_memory;
      return false;
    }
    z.emplace(std::move(zi).value());
    if (opts.inflate_ahead) feed = feeder::start(*z);  // nullptr: inflate here instead
  }
  if (v1_stream) {
    conv.reset(new (std::nothrow) std::uint8_t[v1_batch_records * layout->size]);
    if (!conv) {
      reason = end_reason::out_of_memory;
      return false;
    }
  }
  if (!feed) {
    if (opts.buffer != nullptr) buf = opts.buffer;
    if (buf->capacity() < read_options::min_block_size && !buf->allocate(plain_block_size)) {
      reason = end_reason::out_of_memory;
      return false;
    }
  }
  cur = lim = feed ? nullptr : buf->data();
  return true;
}

std::size_t reader::state::fill(std::uint8_t* p, std::size_t cap) {
  if (src_end != end_reason::reading) return 0;
  if (z) {
    const std::size_t n = z->fill(p, cap);
    if (n == 0) {
      src_end = z->status();
      err = z->error_number();
    }
    return n;
  }
  // A read that ends at a page boundary of the file leaves the next one starting
  // at a boundary of both the file and the buffer, the copy the kernel does fastest.
  if (seekable && cap > page_size()) cap -= static_cast<std::size_t>(pos % page_size());
  long n;
  if (is_part) {
    if (end_offset) cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, *end_offset - pos));
    if (cap == 0) {
      src_end = end_reason::eof;
      return 0;
    }
    n = pread_some(in, p, cap, pos);
  } else {
    n = read_some(in, p, cap);
  }
  if (n > 0) pos += static_cast<std::uint64_t>(n);
  if (n < 0) {
    err = errno;
    src_end = end_reason::read_error;
    return 0;
  }
  if (n == 0) src_end = end_offset ? end_reason::shrank : end_reason::eof;
  return static_cast<std::size_t>(n);
}

void reader::state::finish(end_reason src) {
  if (src != end_reason::eof)
    reason = src;
  else if (lim > cur)
    reason = end_reason::truncated_record;
  else if (!end_offset && hdr.counted() && first + handed != hdr.flows_count)
    reason = end_reason::count_mismatch;
  else
    reason = end_reason::eof;
}

// Makes at least one whole record available at cur, or records why not.
bool reader::state::refill() {
  if (reason != end_reason::reading) return false;
  if (!started && !start()) return false;
  for (;;) {
    const std::size_t left = static_cast<std::size_t>(lim - cur);
    std::uint8_t* d;
    std::size_t n;
    if (feed) {
      const feeder::view v = feed->next(cur, left);
      d = v.data;
      n = v.size;
      if (n == 0) {
        src_end = z->status();
        err = z->error_number();
      }
    } else {
      d = buf->data();
      if (left > 0) std::memmove(d - left, cur, left);
      n = fill(d, buf->capacity());
    }
    cur = d - left;
    lim = d + n;
    if (n == 0) {
      finish(src_end);
      return false;
    }
    if (static_cast<std::size_t>(lim - cur) >= disk_size) return true;
  }
}

batch reader::state::next(std::size_t max) {
  const std::size_t have = static_cast<std::size_t>(lim - cur);
  std::size_t n = max;
  if (max == 0 || max > have / disk_size) {  // the division only for a short buffer
    if (have < disk_size && !refill()) return {};
    n = std::clamp<std::size_t>(static_cast<std::size_t>(lim - cur) / disk_size, 1, std::max<std::size_t>(max, 1));
  }
  std::uint8_t* const p = cur;
  if (!slow) {
    cur += n * disk_size;
    handed += n;
    return {p, n, disk_size};
  }
  return next_slow(p, n);
}

// Records that are swapped in place or converted into the conversion buffer.
batch reader::state::next_slow(std::uint8_t* p, std::size_t n) {
  if (v1_stream) n = std::min(n, v1_batch_records);
  cur += n * disk_size;
  handed += n;
  if (swap)
    for (std::size_t i = 0; i < n; ++i) swap_record(plan, p + i * disk_size);
  if (!v1_stream) return {p, n, disk_size};
  for (std::size_t i = 0; i < n; ++i)
    convert_v1_record(p + i * disk_size, conv.get() + i * layout->size, layout->d_version);
  return {conv.get(), n, layout->size};
}

const char* describe(end_reason r) {
  switch (r) {
    case end_reason::reading: return "stream still being read";
    case end_reason::eof: return "end of stream";
    case end_reason::truncated_record: return "stream ends inside a record (input cut short)";
    case end_reason::corrupt_compressed: return "compressed stream is corrupt (inflate failed or checksum mismatch)";
    case end_reason::truncated_compressed:
      return "compressed stream ends before its end marker and checksum (input cut short)";
    case end_reason::trailing_data: return "unexpected bytes after the end of the compressed stream";
    case end_reason::read_error: return "read error on the input";
    case end_reason::count_mismatch: return "number of records differs from the flow count in the finished header";
    case end_reason::shrank: return "the file shrank while it was being read";
    case end_reason::out_of_memory: return "out of memory for the read buffers";
  }
  return "unknown end of stream";
}

result<reader> reader::open(kavro::unique_fd fd, const read_options& opts) {
  try {
    auto s = std::make_unique<state>();
    const int d = fd.get();
    s->fd = std::move(fd);
    s->in = d;
    s->opts = opts;
    struct stat sb;
    const off_t at = ::lseek(d, 0, SEEK_CUR);
    if (at >= 0 && ::fstat(d, &sb) == 0 && S_ISREG(sb.st_mode)) {
      s->seekable = true;
      s->dev = sb.st_dev;
      s->ino = sb.st_ino;
    }
    result<ft::header> h = read_header(d);
    if (!h) return h.error();
    s->hdr = std::move(h).value();
    s->hdr.items |= header_item::flags;
    const result<const record_layout*> l = check_format(s->hdr);
    if (!l) return l.error();
    s->layout = l.value();
    s->v1_stream = s->hdr.s_version == 1;
    s->disk_size = s->v1_stream ? v1_stream_record_size : s->layout->size;
    s->swap = s->hdr.byte_order != host_order();
    s->plan = s->v1_stream ? v1_stream_swap_plan() : make_swap_plan(*s->layout);
    s->slow = s->swap || s->v1_stream;
    s->data_start = s->seekable ? static_cast<std::uint64_t>(at) + s->hdr.size : 0;
    s->pos = s->data_start;
    return reader(std::move(s));
  } catch (const std::bad_alloc&) {
    return error{error_kind::out_of_memory, "out of memory"};
  }
}

bool reader::splittable() const { return s_->seekable && !s_->hdr.compressed(); }

std::uint64_t reader::records_stored() const {
  struct stat sb;
  if (!splittable() || ::fstat(s_->in, &sb) != 0) return 0;
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  return size > s_->data_start ? (size - s_->data_start) / s_->disk_size : 0;
}

result<reader> reader::part(kavro::unique_fd fd, std::uint64_t first, std::optional<std::uint64_t> records,
                            read_buffer* buffer) const {
  const state& o = *s_;
  if (!splittable())
    return error{error_kind::bad_argument, "the stream cannot be read in parts (compressed, or not a regular file)"};
  struct stat sb;
  if (::fstat(fd.get(), &sb) != 0) return system_error(error_kind::io, "fstat()", errno);
  if (!S_ISREG(sb.st_mode) || sb.st_dev != o.dev || sb.st_ino != o.ino)
    return error{error_kind::bad_argument, "a part's descriptor must be of the stream's own file"};
  return make_part(std::move(fd), first, records, buffer);
}

result<reader> reader::part(std::uint64_t first, std::optional<std::uint64_t> records, read_buffer* buffer) const {
  if (!splittable())
    return error{error_kind::bad_argument, "the stream cannot be read in parts (compressed, or not a regular file)"};
  return make_part(kavro::unique_fd(), first, records, buffer);
}

result<reader> reader::make_part(kavro::unique_fd fd, std::uint64_t first, std::optional<std::uint64_t> records,
                                 read_buffer* buffer) const {
  const state& o = *s_;
  constexpr std::uint64_t max_off = std::numeric_limits<off_t>::max();
  if (first > (max_off - o.data_start) / o.disk_size ||
      (records && *records > (max_off - o.data_start) / o.disk_size - first))
    return error{error_kind::bad_argument, "records past the largest file offset asked for"};
  try {
    auto s = std::make_unique<state>();
    s->in = fd ? fd.get() : o.in;
    s->fd = std::move(fd);
    s->hdr = o.hdr;
    s->opts = o.opts;
    s->opts.buffer = buffer;
    s->layout = o.layout;
    s->disk_size = o.disk_size;
    s->swap = o.swap;
    s->v1_stream = o.v1_stream;
    s->slow = o.slow;
    s->plan = o.plan;
    s->seekable = true;
    s->dev = o.dev;
    s->ino = o.ino;
    s->data_start = o.data_start;
    s->is_part = true;
    s->first = first;
    s->pos = o.data_start + first * o.disk_size;
    if (records) s->end_offset = s->pos + *records * o.disk_size;
    return reader(std::move(s));
  } catch (const std::bad_alloc&) {
    return error{error_kind::out_of_memory, "out of memory"};
  }
}

reader::reader(std::unique_ptr<state> s) : s_(std::move(s)) {}
reader::reader(reader&&) noexcept = default;
reader& reader::operator=(reader&&) noexcept = default;
reader::~reader() = default;

const ft::header& reader::header() const { return s_->hdr; }
const record_layout& reader::layout() const { return *s_->layout; }
batch reader::next_batch(std::size_t max_records) { return s_->next(max_records); }
end_reason reader::end() const { return s_->reason; }

std::string reader::end_message() const {
  std::string m = describe(s_->reason);
  if (s_->reason == end_reason::read_error) (m += ": ") += std::strerror(s_->err);
  return m;
}

std::uint64_t reader::records_read() const { return s_->handed; }

}  // namespace ft

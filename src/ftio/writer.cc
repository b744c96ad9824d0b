// Writing stream-version-3 streams: a chosen format and byte order, plain or zlib.
//
// The header is written the way flow-tools leaves a finished file: items in
// ascending type order, DONE, the flow count and the capture times. On a seekable
// descriptor a header with placeholders goes out first and is rewritten in place
// at close (same length); otherwise (a pipe, or a file opened for appending, where
// pwrite cannot place bytes) the stream is kept in memory and written whole at
// close. The first failure is kept and returned by every later call.
#include "ftio/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "ftio/internal.h"

namespace ft {

namespace {

using namespace detail;

constexpr std::size_t stage_size = std::size_t{256} << 10;  // records before a flush
constexpr std::size_t zout_size = std::size_t{256} << 10;

}  // namespace

// Records gather in stage in their final byte order, pass through zlib when z_live is set, and end
// in sink(), which picks the descriptor or mem. The header values stay in hdr from open() to
// finish(), where only the flags, count and times are filled in anew.
struct writer::state {
  kavro::unique_fd fd;
  write_options opts;
  const record_layout* layout = nullptr;
  bool swap = false;
  swap_plan plan;
  ft::header hdr;
  bool seekable = false;
  off_t hdr_off = 0;
  std::size_t hdr_len = 0;
  std::vector<std::uint8_t> mem;  // data bytes, when not seekable
  std::unique_ptr<std::uint8_t[]> stage;
  std::size_t used = 0;
  bool z_live = false;
  z_stream zs{};
  std::unique_ptr<std::uint8_t[]> zout;
  std::uint64_t count = 0;
  std::uint32_t min_secs = 0, max_secs = 0;
  std::optional<error> failed;
  bool closed = false;

  state() = default;
  state(const state&) = delete;
  state& operator=(const state&) = delete;
  // z_live is set only after deflateInit() succeeded, so deflateEnd() never sees a z_stream that
  // was not set up.
  ~state() {
    if (z_live) deflateEnd(&zs);
  }

  // Keeps the error in failed, which write() and finish() look at first, and also returns it so
  // that callers can fail in one statement.
  result<void> fail(error e) {
    failed = e;
    return e;
  }
  result<void> sink(const std::uint8_t* p, std::size_t n);
  result<void> deflate_out(const std::uint8_t* p, std::size_t n, int flush);
  result<void> flush_stage(int zflush);
  void fill_header(bool final);
  result<void> finish();
};

result<void> writer::state::sink(const std::uint8_t* p, std::size_t n) {
  if (!seekable) {
    try {
      mem.insert(mem.end(), p, p + n);
    } catch (const std::bad_alloc&) {
      return fail(error{error_kind::out_of_memory, "out of memory for the stream held until close"});
    }
    return {};
  }
  if (!write_full(fd.get(), p, n)) return fail(system_error(error_kind::io, "write()", errno));
  return {};
}

// Feeds n bytes to zlib and passes on each bufferful of output. n must fit in a uInt; the callers
// send at most stage_size bytes.
result<void> writer::state::deflate_out(const std::uint8_t* p, std::size_t n, int flush) {
  zs.next_in = const_cast<std::uint8_t*>(p);
  zs.avail_in = static_cast<uInt>(n);
  for (;;) {
    zs.next_out = zout.get();
    zs.avail_out = static_cast<uInt>(zout_size);
    const int r = deflate(&zs, flush);
    // Z_BUF_ERROR is not a failure: it comes when a call finds nothing to do, for example after
    // the previous one used up the input and filled zout exactly.
    if (r == Z_STREAM_ERROR) return fail(error{error_kind::io, "deflate(): failed"});
    const std::size_t have = zout_size - zs.avail_out;
    if (have > 0)
      if (auto w = sink(zout.get(), have); !w) return w;
    // Without Z_FINISH, used-up input is not enough: a full output buffer may mean zlib holds
    // more, so the loop ends only once room is left over. With Z_FINISH only Z_STREAM_END shows
    // that the end of the zlib stream is out.
    if (flush == Z_FINISH ? r == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out > 0)) return {};
  }
}

// zflush matters only for compressed streams. The stage counts as empty afterwards even on
// failure, when its records are given up and the kept error stops further writes.
result<void> writer::state::flush_stage(int zflush) {
  result<void> r = z_live ? deflate_out(stage.get(), used, zflush) : sink(stage.get(), used);
  used = 0;
  return r;
}

// open() calls this with final false to get a header of the right length, finish() with true once
// the count and times are known. z_live must be settled before the first call, as the compressed
// flag comes from it.
void writer::state::fill_header(bool final) {
  hdr.flags = z_live ? header_flag::compressed : 0;
  hdr.flows_count = static_cast<std::uint32_t>(count);
  // A count past 2^32-1 cannot be stated: DONE stays off, so no reader checks it.
  if (final && count <= std::numeric_limits<std::uint32_t>::max()) hdr.flags |= header_flag::done;
  // With no records, min_secs and max_secs hold no measured time, so both fields are 0.
  hdr.cap_start = count ? min_secs : 0;
  hdr.cap_end = count ? max_secs : 0;
}

result<void> writer::state::finish() {
  if (failed) return *failed;
  // A compressed stream is flushed even with no staged records, because zlib still has to write
  // its ending; an empty one would otherwise lack a complete zlib stream.
  if (used > 0 || z_live)
    if (auto r = flush_stage(Z_FINISH); !r) return r;
  fill_header(true);
  const std::vector<std::uint8_t> h = encode_header(hdr);
  // A longer header written in place would cover the first records, and a shorter one would leave
  // old bytes before them.
  if (h.size() != hdr_len)  // only fixed-width values change
    return fail(error{error_kind::io, "rewriting the header: its size changed"});
  if (!seekable) {
    // The switch must come after flush_stage(), whose last bytes still belong at the end of mem.
    // The header then goes out first and the held data follows.
    seekable = true;  // from here on, sink() writes to the descriptor
    if (auto r = sink(h.data(), h.size()); !r) return r;
    return sink(mem.data(), mem.size());
  }
  // pwrite() may take only part of the header, so each turn goes on at hdr_off + done. The
  // descriptor's position stays after the data.
  for (std::size_t done = 0; done < h.size();) {
    const ssize_t n = ::pwrite(fd.get(), h.data() + done, h.size() - done, hdr_off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error(error_kind::io, "rewriting the header", errno));
    if (n == 0) return fail(error{error_kind::io, "rewriting the header: short write"});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

result<writer> writer::open(kavro::unique_fd fd, const write_options& opts) {
  // agg_method counts for format 8 only; for the others it is taken as 0, whatever the caller set.
  const std::uint8_t am = opts.d_version == 8 ? opts.agg_method : 0;
  const record_layout* l = find_layout(opts.d_version, am);
  if (l == nullptr) {
    if (opts.d_version == 8) return make_error(error_kind::unsupported, "unsupported agg_method %u (1 to 14)", am);
    return make_error(error_kind::unsupported, "unsupported d_version %u", opts.d_version);
  }
  if (opts.byte_order != byte_order::little && opts.byte_order != byte_order::big)
    return make_error(error_kind::bad_argument, "byte order must be 1 (little) or 2 (big), not %u",
                      static_cast<unsigned>(opts.byte_order));
  if (opts.z_level < 0 || opts.z_level > 9)
    return make_error(error_kind::bad_argument, "compression level must be 0 to 9, not %d", opts.z_level);
  if (opts.cap_hostname.size() + opts.comments.size() + 64 > max_header_size)
    return make_error(error_kind::bad_argument, "host name and comments do not fit in a %zu-byte header",
                      max_header_size);
  try {
    auto s = std::make_unique<state>();
    // The number is copied because fd gives up ownership on the next line. From there the state
    // owns the descriptor, so an early return or an exception closes it.
    const int d = fd.get();
    s->fd = std::move(fd);
    s->opts = opts;
    s->layout = l;
    s->swap = opts.byte_order != host_order();
    s->plan = make_swap_plan(*l);
    s->stage = std::make_unique_for_overwrite<std::uint8_t[]>(stage_size);

    ft::header& h = s->hdr;
    h.byte_order = opts.byte_order;
    h.s_version = stream_version;
    h.d_version = opts.d_version;
    h.agg_version = opts.d_version == 8 ? 2 : 0;
    h.agg_method = am;
    h.items = header_item::ex_ver | header_item::flags | header_item::flow_count;
    if (opts.d_version == 8) h.items |= header_item::agg_ver | header_item::agg_method;
    if (opts.cap_times) h.items |= header_item::cap_start | header_item::cap_end;
    if (!opts.cap_hostname.empty()) {
      h.cap_hostname = opts.cap_hostname;
      h.items |= header_item::cap_hostname;
    }
    if (!opts.comments.empty()) {
      h.comments = opts.comments;
      h.items |= header_item::comments;
    }
    if (opts.z_level > 0) {
      if (deflateInit(&s->zs, opts.z_level) != Z_OK) return error{error_kind::out_of_memory, "deflateInit(): failed"};
      // Set before zout is allocated, so that if that allocation throws, the state's destructor
      // still frees zlib's memory.
      s->z_live = true;
      s->zout = std::make_unique_for_overwrite<std::uint8_t[]>(zout_size);
    }
    s->fill_header(false);
    const std::vector<std::uint8_t> encoded = encode_header(h);
    h.size = static_cast<std::uint32_t>(encoded.size());
    // The length of this first encoding is what finish() holds the final header to, so the items
    // and strings must not change after this point.
    s->hdr_len = encoded.size();

    struct stat sb;
    const int fl = ::fcntl(d, F_GETFL);
    if (fl < 0 || ::fstat(d, &sb) < 0) return system_error(error_kind::io, "fstat()", errno);
    // The stream starts wherever the descriptor stands: at offset 100, the header is later
    // rewritten at 100, not at 0. A failed lseek(), as on a pipe, is no error and only selects the
    // in-memory way.
    s->hdr_off = ::lseek(d, 0, SEEK_CUR);
    s->seekable = S_ISREG(sb.st_mode) && s->hdr_off >= 0 && !(fl & O_APPEND);
    if (s->seekable)
      if (auto r = s->sink(encoded.data(), encoded.size()); !r) return r.error();
    return writer(std::move(s));
  } catch (const std::bad_alloc&) {
    return error{error_kind::out_of_memory, "out of memory"};
  }
}

writer::writer(std::unique_ptr<state> s) : s_(std::move(s)) {}
writer::writer(writer&&) noexcept = default;
// The stream held so far is finished before its state is replaced, and an error from that is
// dropped. Without the self-check, assigning a writer to itself would close it.
writer& writer::operator=(writer&& o) noexcept {
  if (this != &o) {
    if (s_ && !s_->closed) (void)close();
    s_ = std::move(o.s_);
  }
  return *this;
}
writer::~writer() {
  if (s_ && !s_->closed) (void)close();
}

const record_layout& writer::layout() const { return *s_->layout; }

// The record is copied before it is changed, so the caller's bytes stay in host order. The count
// grows only at the end, so a record refused by a failed flush is not counted.
result<void> writer::write(const void* record) {
  state& s = *s_;
  if (s.failed) return *s.failed;
  if (s.closed) return error{error_kind::bad_argument, "write(): the writer is closed"};
  const std::size_t size = s.layout->size;
  // Records are never split between flushes. With 60-byte records 4369 fit (262140 of 262144
  // bytes), and the next one empties the stage first.
  if (s.used + size > stage_size)
    if (auto r = s.flush_stage(Z_NO_FLUSH); !r) return r;
  std::uint8_t* dst = s.stage.get() + s.used;
  std::memcpy(dst, record, size);
  // The time has to be read before swap_record(), while the copy is still in host order.
  std::uint32_t secs;
  std::memcpy(&secs, dst, 4);  // unix_secs is at 0 in every format
  if (s.count == 0 || secs < s.min_secs) s.min_secs = secs;
  if (s.count == 0 || secs > s.max_secs) s.max_secs = secs;
  if (s.swap) swap_record(s.plan, dst);
  s.used += size;
  ++s.count;
  return {};
}

result<void> writer::close() {
  state& s = *s_;
  if (s.closed) return error{error_kind::bad_argument, "close(): the writer is closed"};
  // Set before finishing, so that after a failure neither a second close() nor the destructor
  // tries to write the ending again.
  s.closed = true;
  result<void> r = [&]() -> result<void> {
    try {
      return s.finish();
    } catch (const std::bad_alloc&) {
      return s.fail(error{error_kind::out_of_memory, "out of memory"});
    }
  }();
  // The descriptor is closed whether or not finish() succeeded, but a close error is reported only
  // when nothing failed earlier, so the first cause is the one returned.
  if (s.fd.close() < 0 && r) return s.fail(system_error(error_kind::io, "close()", errno));
  return r;
}

}  // namespace ft

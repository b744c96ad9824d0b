// Writing stream-version-3 streams: chosen format and byte order, plain or zlib.
//
// The header is written the way flow-tools leaves a finished file: items in ascending
// type order, DONE, the flow count and the capture times. On a seekable descriptor a
// header with placeholders goes out first and is rewritten in place at close (same
// length); otherwise (pipe, or a file opened for appending, where pwrite cannot place
// bytes) the stream is kept in memory and written whole at close. Any failed write
// makes every later call, and ftio_close, fail: success is never reported after one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "ftio/ftio_internal.h"

namespace ft {

namespace {
constexpr std::size_t stage_size = std::size_t{256} << 10;  // records before a flush
constexpr std::size_t zout_size = std::size_t{256} << 10;
}  // namespace

// Held by ftio_state through s->w. Records collect in stage; from there they go, through zs and
// zout when compressing, to sink(), which picks the descriptor or mem.
struct writer_state {
  ftio_write_options opts;
  bool seekable = false;
  // Descriptor position at opening, which need not be 0; the header rewrite at close goes back to
  // it.
  off_t hdr_off = 0;
  std::size_t hdr_len = 0;
  std::vector<std::uint8_t> mem;  // data bytes, when not seekable
  std::unique_ptr<std::uint8_t[]> stage = std::make_unique_for_overwrite<std::uint8_t[]>(stage_size);
  std::size_t used = 0;
  // Set only once deflateInit has succeeded, since it lets the destructor call deflateEnd, routes
  // flush_stage through deflate_out and sets the COMPRESS flag.
  bool z_live = false;
  z_stream zs{};
  std::unique_ptr<std::uint8_t[]> zout;
  std::uint64_t count = 0;
  std::uint32_t min_secs = 0, max_secs = 0;
  // Set by sink() and deflate_out() and not cleared again; ftio_write and writer_close test it
  // before doing more.
  bool failed = false;

  ~writer_state() {
    if (z_live) deflateEnd(&zs);
  }
};

void writer_state_free(writer_state* w) { delete w; }

namespace {

int sink(ftio_state* s, const std::uint8_t* p, std::size_t n) {
  writer_state* w = s->w.get();
  if (!w->seekable) {
    w->mem.insert(w->mem.end(), p, p + n);
    return 0;
  }
  if (write_full(s->fd, p, n) < 0) {
    fterr_warnx("write(): %s", std::strerror(errno));
    w->failed = true;
    return -1;
  }
  return 0;
}

// Feeds n bytes to zlib and passes on what collects in zout. Z_STREAM_ERROR is the one result
// treated as failure: Z_BUF_ERROR can come up when the last pass filled zout exactly and nothing
// is left to do, and the test at the end of the loop then returns.
int deflate_out(ftio_state* s, const std::uint8_t* p, std::size_t n, int flush) {
  writer_state* w = s->w.get();
  w->zs.next_in = const_cast<std::uint8_t*>(p);
  w->zs.avail_in = static_cast<uInt>(n);
  for (;;) {
    w->zs.next_out = w->zout.get();
    w->zs.avail_out = static_cast<uInt>(zout_size);
    const int r = deflate(&w->zs, flush);
    if (r == Z_STREAM_ERROR) {
      fterr_warnx("deflate(): failed");
      w->failed = true;
      return -1;
    }
    const std::size_t have = zout_size - w->zs.avail_out;
    if (have > 0 && sink(s, w->zout.get(), have) < 0) return -1;
    // A full zout may mean more output is waiting, so with Z_NO_FLUSH both consumed input and
    // spare room are needed; Z_FINISH has to go on until Z_STREAM_END, when the trailer is out.
    if (flush == Z_FINISH ? r == Z_STREAM_END : (w->zs.avail_in == 0 && w->zs.avail_out > 0))
      return 0;
  }
}

// zflush matters only when compressing. The stage counts as empty even after a failure, because
// failed stops further writes.
int flush_stage(ftio_state* s, int zflush) {
  writer_state* w = s->w.get();
  const int rc = w->z_live ? deflate_out(s, w->stage.get(), w->used, zflush)
                           : sink(s, w->stage.get(), w->used);
  w->used = 0;
  return rc;
}

// Refreshes only the values that change between opening and close, leaving h.fields alone so that
// both encodings have the same length. At opening count is 0, so the count and times go out as
// zeros without DONE.
void fill_header(ftio_state* s, bool final) {
  writer_state* w = s->w.get();
  ftio_header& h = s->hdr;
  h.flags = w->z_live ? FT_HEADER_FLAG_COMPRESS : 0;
  h.flows_count = static_cast<std::uint32_t>(w->count);
  // A count past 2^32-1 cannot be stated: leave DONE off so no reader checks it.
  if (final && w->count <= std::numeric_limits<std::uint32_t>::max())
    h.flags |= FT_HEADER_FLAG_DONE;
  h.cap_start = w->count ? w->min_secs : 0;
  h.cap_end = w->count ? w->max_secs : 0;
}

}  // namespace

// io is assigned only after the checks and the first write have succeeded, so a failed call leaves
// it as it was; fd is not closed here.
int ftio_init_write(ftio* io, int fd, const ftio_write_options& opts) {
  const std::uint8_t am = opts.d_version == 8 ? opts.agg_method : 0;
  const rec_layout* l = find_layout(opts.d_version, am);
  if (l == nullptr) {
    if (opts.d_version == 8) fterr_warnx("ftio_init_write: unsupported agg_method %u (1 to 14)", am);
    else fterr_warnx("ftio_init_write: unsupported d_version %u", opts.d_version);
    return -1;
  }
  if (opts.byte_order != FT_HEADER_LITTLE_ENDIAN && opts.byte_order != FT_HEADER_BIG_ENDIAN) {
    fterr_warnx("ftio_init_write: byte order must be 1 (little) or 2 (big), not %u", opts.byte_order);
    return -1;
  }
  if (opts.z_level < 0 || opts.z_level > 9) {
    fterr_warnx("ftio_init_write: compression level must be 0 to 9, not %d", opts.z_level);
    return -1;
  }
  auto s = std::make_unique<ftio_state>();
  s->writing = true;
  s->fd = fd;
  s->layout = l;
  s->rec_size = s->disk_size = l->size;
  s->swap = opts.byte_order != host_byte_order();
  s->plan = make_swap_plan(*l);
  s->ver.s_version = FT_IO_SVERSION;
  s->ver.d_version = opts.d_version;
  s->ver.agg_version = opts.d_version == 8 ? 2 : 0;
  s->ver.agg_method = am;
  s->w.reset(new writer_state);
  writer_state* w = s->w.get();
  w->opts = opts;

  ftio_header& h = s->hdr;
  h.byte_order = opts.byte_order;
  h.s_version = FT_IO_SVERSION;
  h.d_version = opts.d_version;
  h.agg_version = s->ver.agg_version;
  h.agg_method = am;
  h.fields = FT_FIELD_EX_VER | FT_FIELD_HEADER_FLAGS | FT_FIELD_FLOW_COUNT;
  if (opts.d_version == 8) h.fields |= FT_FIELD_AGG_VER | FT_FIELD_AGG_METHOD;
  if (opts.cap_times) h.fields |= FT_FIELD_CAP_START | FT_FIELD_CAP_END;
  if (!opts.cap_hostname.empty()) {
    h.cap_hostname = opts.cap_hostname;
    h.fields |= FT_FIELD_CAP_HOSTNAME;
  }
  if (!opts.comments.empty()) {
    h.comments = opts.comments;
    h.fields |= FT_FIELD_COMMENTS;
  }
  if (opts.cap_hostname.size() + opts.comments.size() + 64 > FT_IO_MAXHEADER) {
    fterr_warnx("ftio_init_write: host name and comments do not fit in a %zu-byte header",
                FT_IO_MAXHEADER);
    return -1;
  }
  if (opts.z_level > 0) {
    if (deflateInit(&w->zs, opts.z_level) != Z_OK) {
      fterr_warnx("ftio_init_write: deflateInit(): failed");
      return -1;
    }
    w->z_live = true;
    w->zout = std::make_unique_for_overwrite<std::uint8_t[]>(zout_size);
  }
  // Needs z_live settled, as the COMPRESS flag comes from it.
  fill_header(s.get(), false);
  const std::vector<std::uint8_t> hdr = encode_header(h);
  h.header_size = static_cast<std::uint32_t>(hdr.size());
  w->hdr_len = hdr.size();

  struct stat sb;
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fstat(fd, &sb) < 0) {
    fterr_warnx("ftio_init_write: %s", std::strerror(errno));
    return -1;
  }
  w->hdr_off = lseek(fd, 0, SEEK_CUR);
  // lseek returns -1 on a pipe, hence the test of hdr_off. When this is false no placeholder is
  // written, since writer_close puts the final header ahead of mem.
  w->seekable = S_ISREG(sb.st_mode) && w->hdr_off >= 0 && !(fl & O_APPEND);
  if (w->seekable && sink(s.get(), hdr.data(), hdr.size()) < 0) return -1;
  io->st = std::move(s);
  return 0;
}

int ftio_write(ftio* io, const void* rec) {
  ftio_state* s = io->st.get();
  if (s == nullptr || !s->writing) return -1;
  writer_state* w = s->w.get();
  if (w->failed) return -1;
  // The stage holds whole records only. With a rec_size of 64 it takes 262144 / 64 = 4096 of them,
  // and the 4097th call flushes first.
  if (w->used + s->rec_size > stage_size && flush_stage(s, Z_NO_FLUSH) < 0) return -1;
  std::uint8_t* dst = w->stage.get() + w->used;
  std::memcpy(dst, rec, s->rec_size);
  std::uint32_t secs;
  std::memcpy(&secs, dst, 4);  // unix_secs is at 0 in every format
  if (w->count == 0 || secs < w->min_secs) w->min_secs = secs;
  if (w->count == 0 || secs > w->max_secs) w->max_secs = secs;
  // Swapping comes after the time was read, because from here on dst is in the stream's byte
  // order.
  if (s->swap) swap_record(s->plan, dst);
  w->used += s->rec_size;
  ++w->count;
  return 0;
}

// Closes the descriptor whatever happened before. The header is rewritten only if all data went
// out, so after a failed data write a seekable file keeps its placeholder without DONE.
int writer_close(ftio_state* s) {
  writer_state* w = s->w.get();
  int rc = w->failed ? -1 : 0;
  // A compressed stream is flushed even with an empty stage, because Z_FINISH still has to write
  // the end of the zlib data.
  if (rc == 0 && (w->used > 0 || w->z_live)) rc = flush_stage(s, Z_FINISH);
  if (rc == 0) {
    fill_header(s, true);
    const std::vector<std::uint8_t> hdr = encode_header(s->hdr);
    if (hdr.size() != w->hdr_len) {  // cannot happen: only fixed-width values change
      fterr_warnx("ftio_close: header size changed during rewrite");
      rc = -1;
    } else if (w->seekable) {
      std::size_t done = 0;
      while (rc == 0 && done < hdr.size()) {
        const ssize_t n = pwrite(s->fd, hdr.data() + done, hdr.size() - done,
                                 w->hdr_off + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fterr_warnx("ftio_close: rewriting the header: %s",
                      n < 0 ? std::strerror(errno) : "short write");
          rc = -1;
        } else {
          done += static_cast<std::size_t>(n);
        }
      }
    } else {
      w->seekable = true;  // from here on, sink() writes to the descriptor
      if (sink(s, hdr.data(), hdr.size()) < 0 || sink(s, w->mem.data(), w->mem.size()) < 0)
        rc = -1;
    }
  }
  // An earlier failure has been reported already, so a close error is printed only when it is the
  // first.
  if (::close(s->fd) < 0 && rc == 0) {
    fterr_warnx("close(): %s", std::strerror(errno));
    rc = -1;
  }
  return rc;
}

}  // namespace ft

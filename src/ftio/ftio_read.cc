// Opening a stream for reading and handing out its records.
//
// Compressed input is inflated in blocks by a feeding thread (ftio_feed.cc) while
// the records of the block before are handed out; plain input (or compressed input
// when no thread can be had) is read in blocks into one buffer. Records are handed
// out in place, swapped in place when the stream's byte order is not the host's. A
// record cut by a block end is moved in front of the next block. Nothing is allocated or formatted per record.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ftio/ftio_internal.h"

namespace ft {

ftio::ftio() = default;
ftio::~ftio() = default;
ftio::ftio(ftio&&) noexcept = default;
ftio& ftio::operator=(ftio&&) noexcept = default;

int ftio_init(ftio* io, int fd, int flag) {
  if (!(flag & FT_IO_FLAG_READ)) {
    fterr_warnx(flag & FT_IO_FLAG_WRITE ? "ftio_init: writers are opened with ftio_init_write"
                                        : "ftio_init: neither reading nor writing requested");
    return -1;
  }
  auto s = std::make_unique<ftio_state>();
  if (read_header(fd, &s->hdr) < 0) return -1;
  s->hdr.fields |= FT_FIELD_HEADER_FLAGS;
  s->layout = check_format(s->hdr);
  if (s->layout == nullptr) return -1;
  s->ver.s_version = s->hdr.s_version;
  s->ver.d_version = s->hdr.d_version;
  s->ver.agg_version = s->hdr.agg_version;
  s->ver.agg_method = s->hdr.agg_method;
  s->v1_stream = s->hdr.s_version == 1;
  s->rec_size = s->layout->size;
  s->disk_size = s->v1_stream ? v1_stream_rec_size : s->layout->size;
  s->swap = s->hdr.byte_order != host_byte_order();
  s->plan = s->v1_stream ? v1_stream_swap_plan() : make_swap_plan(*s->layout);
  s->compressed = (s->hdr.flags & FT_HEADER_FLAG_COMPRESS) != 0;
  if (s->compressed && inflater_init(s->z) < 0) return -1;
  s->slow = s->swap || s->v1_stream;
  s->buf = std::make_unique_for_overwrite<std::uint8_t[]>(read_buf_size);
  s->base = s->cur = s->lim = s->buf.get();
  s->fd = fd;
  io->st = std::move(s);
  return 0;
}

int ftio_get_ver(ftio* io, ftver* ver) {
  if (!io->st) return -1;
  const std::uint8_t set = ver->set;
  *ver = io->st->ver;
  ver->set = set;
  return 0;
}

int ftio_check_xfield(ftio* io, std::uint64_t need) {
  if (!io->st || !io->st->layout) return -1;
  return (need & io->st->layout->xfields) == need ? 0 : -1;
}

ftio_end ftio_end_reason(const ftio* io) {
  return io->st ? io->st->reason : ftio_end::reading;
}

std::uint64_t ftio_get_rec_total(const ftio* io) {
  const ftio_state* s = io->st.get();
  return s && !s->writing ? records_read(s) : 0;
}

const ftio_header* ftio_get_header(const ftio* io) {
  return io->st ? &io->st->hdr : nullptr;
}

namespace {

std::size_t fill(ftio_state* s, std::uint8_t* p, std::size_t cap) {
  if (s->compressed) return inflater_fill(s->z, s->fd, p, cap);
  if (s->src_status != ftio_end::reading) return 0;
  const long n = read_some(s->fd, p, cap);
  if (n < 0) {
    fterr_warnx("read(): %s", std::strerror(errno));
    s->src_status = ftio_end::read_error;
    return 0;
  }
  if (n == 0) s->src_status = ftio_end::eof;
  return static_cast<std::size_t>(n);
}

void finish(ftio_state* s) {
  const ftio_end st = s->compressed ? s->z.status : s->src_status;
  if (st != ftio_end::eof) {
    s->reason = st;
  } else if (s->lim > s->cur) {
    s->reason = ftio_end::truncated_record;
  } else if ((s->hdr.flags & FT_HEADER_FLAG_DONE) && (s->hdr.fields & FT_FIELD_FLOW_COUNT) &&
             records_read(s) != s->hdr.flows_count) {
    s->reason = ftio_end::count_mismatch;
  } else {
    s->reason = ftio_end::eof;
  }
}

// refill through the feeding thread: the next block, with the bytes left of a cut
// record copied in front of it.
bool refill_fed(ftio_state* s) {
  for (;;) {
    const std::size_t left = static_cast<std::size_t>(s->lim - s->cur);
    s->rec_base = records_read(s);
    std::uint8_t* data = nullptr;
    const std::size_t n = feeder_next(s->feed.get(), s->cur, left, &data);
    s->base = s->cur = data - left;
    s->lim = data + n;
    if (n == 0) {
      finish(s);
      return false;
    }
    if (static_cast<std::size_t>(s->lim - s->cur) >= s->disk_size) return true;
  }
}

// Makes at least one whole record available at s->cur, or records why not.
bool refill(ftio_state* s) {
  if (s->reason != ftio_end::reading) return false;
  // The feeding thread only for compressed input, where inflating is the bulk of
  // the work. Plain bytes read in this thread are still in its cache when handed
  // out; read by another core they would have to cross over, which measured
  // slower than the read itself (S1 plain: 0.28 s fed, 0.25 s not).
  if (!s->feed_tried) {  // at the first block: ftio_init itself reads nothing more
    s->feed_tried = true;
    if (s->compressed) s->feed.reset(feeder_start(s, fill));
  }
  if (s->feed) return refill_fed(s);
  std::uint8_t* const base = s->buf.get();
  const std::size_t left = static_cast<std::size_t>(s->lim - s->cur);
  s->rec_base = records_read(s);
  if (left > 0 && s->cur != base) std::memmove(base, s->cur, left);
  s->base = s->cur = base;
  s->lim = base + left;
  while (static_cast<std::size_t>(s->lim - base) < s->disk_size) {
    const std::size_t n = fill(s, s->lim, read_buf_size - static_cast<std::size_t>(s->lim - base));
    if (n == 0) {
      finish(s);
      return false;
    }
    s->lim += n;
  }
  return true;
}

template <typename T>
void copy_field(std::uint8_t* to, std::size_t to_off, const std::uint8_t* from,
                std::size_t from_off) {
  std::memcpy(to + to_off, from + from_off, sizeof(T));
}

// A stream-version-1 record (host order) into the v1 or v5 layout.
const void* convert_v1(ftio_state* s, const std::uint8_t* r) {
  std::uint8_t* c = s->conv;
  std::memset(c, 0, s->rec_size);
  copy_field<std::uint32_t>(c, 0, r, 0);
  std::uint32_t msecs;
  std::memcpy(&msecs, r + 4, 4);
  const std::uint32_t nsecs = msecs * 1000000u;  // u32 arithmetic, as flow-tools does
  std::memcpy(c + 4, &nsecs, 4);
  copy_field<std::uint32_t>(c, 16, r, 8);    // srcaddr
  copy_field<std::uint32_t>(c, 20, r, 12);   // dstaddr
  copy_field<std::uint32_t>(c, 24, r, 16);   // nexthop
  copy_field<std::uint16_t>(c, 28, r, 20);   // input
  copy_field<std::uint16_t>(c, 30, r, 22);   // output
  std::memcpy(c + 32, r + 24, 16);           // dPkts, dOctets, First, Last
  copy_field<std::uint16_t>(c, 48, r, 40);   // srcport
  copy_field<std::uint16_t>(c, 50, r, 42);   // dstport
  c[52] = r[46];                             // prot
  c[53] = r[47];                             // tos
  c[54] = r[48];                             // flags -> tcp_flags
  if (s->ver.d_version == 5) {
    c[58] = r[56];                           // src_mask
    c[59] = r[57];                           // dst_mask
    copy_field<std::uint16_t>(c, 60, r, 52); // src_as
    copy_field<std::uint16_t>(c, 62, r, 54); // dst_as
  }
  return c;
}

}  // namespace

namespace {

[[gnu::noinline]] const void* read_slow(ftio_state* s) {
  if (s == nullptr || s->writing) return nullptr;
  if (static_cast<std::size_t>(s->lim - s->cur) < s->disk_size && !refill(s)) return nullptr;
  std::uint8_t* rec = s->cur;
  s->cur += s->disk_size;
  if (s->swap) swap_record(s->plan, rec);
  if (s->v1_stream) return convert_v1(s, rec);
  return rec;
}

}  // namespace

const void* ftio_read(ftio* io) {
  ftio_state* s = io->st.get();
  // Fast path: a whole record in the buffer that needs no swapping or conversion.
  if (s != nullptr && !s->slow && static_cast<std::size_t>(s->lim - s->cur) >= s->disk_size) {
    std::uint8_t* rec = s->cur;
    s->cur += s->disk_size;
    return rec;
  }
  return read_slow(s);
}

std::size_t ftio_read_batch(ftio* io, const void** recs, std::size_t max) {
  ftio_state* s = io->st.get();
  if (s == nullptr || s->slow || max == 0) {  // swapped or converted: one at a time
    if (max == 0) return 0;
    recs[0] = read_slow(s);
    return recs[0] != nullptr ? 1 : 0;
  }
  // Only records of the buffer as it is: a refill moves or releases it, and
  // with it the records handed out before.
  std::size_t avail = static_cast<std::size_t>(s->lim - s->cur) / s->disk_size;
  if (avail == 0) {
    recs[0] = read_slow(s);
    return recs[0] != nullptr ? 1 : 0;
  }
  const std::size_t n = avail < max ? avail : max;
  const std::size_t step = s->disk_size;
  const std::uint8_t* p = s->cur;
  for (std::size_t i = 0; i < n; ++i, p += step) recs[i] = p;
  s->cur += n * step;
  return n;
}

int ftio_close(ftio* io) {
  ftio_state* s = io->st.get();
  if (s == nullptr) {
    fterr_warnx("ftio_close: stream not open");
    return -1;
  }
  int rc = 0;
  if (s->writing) {
    rc = writer_close(s);
  } else {
    s->feed.reset();  // stops the feeding thread before its descriptor and inflater go
    inflater_end(s->z);
    if (::close(s->fd) < 0) {
      fterr_warnx("close(): %s", std::strerror(errno));
      rc = -1;
    }
  }
  io->st.reset();
  return rc;
}

}  // namespace ft

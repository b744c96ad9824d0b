// Stream header: reading and checking (stream versions 1 and 3), and encoding
// (stream version 3).
//
// Stricter than libft, on purpose: a header item (TLV) running past the header, a
// known item whose length differs from its fixed width, a header length under 8 or
// over FT_IO_MAXHEADER, and a byte-order byte other than 1 or 2 all fail here, where
// libft silently stops the walk, misreads the items that follow, or allocates
// whatever the header claims.
#include <cerrno>
#include <cstring>

#include "ftio/ftio_internal.h"

namespace ft {

namespace {

// Each enumerator is one more than the one before, so the order is part of the stream format:
// tlv_flow_count is 10 and tlv_comments is 16. The presence bit of type t is 1 << (t - 1), so 10
// goes with 0x200, FT_FIELD_FLOW_COUNT.
enum tlv_type : std::uint16_t {
  tlv_vendor = 0x01, tlv_ex_ver, tlv_agg_ver, tlv_agg_method, tlv_exporter_ip,
  tlv_cap_start, tlv_cap_end, tlv_header_flags, tlv_rot_schedule, tlv_flow_count,
  tlv_flow_lost, tlv_flow_misordered, tlv_pkt_corrupt, tlv_seq_reset,
  tlv_cap_hostname, tlv_comments
};

// Reads integers at byte offsets from p and turns them into host order. It checks no bounds: the
// caller must know that off + 2 or off + 4 bytes are there. The memcpy matters because header
// items are not aligned; after an item with a 1-byte value the next one starts at an odd offset.
struct reader {
  const std::uint8_t* p;
  bool swap;
  std::uint16_t u16(std::size_t off) const {
    std::uint16_t v;
    std::memcpy(&v, p + off, 2);
    return swap ? bswap16(v) : v;
  }
  std::uint32_t u32(std::size_t off) const {
    std::uint32_t v;
    std::memcpy(&v, p + off, 4);
    return swap ? bswap32(v) : v;
  }
};

// The text ends at the first NUL or after max bytes, so a field filled to its last byte without a
// NUL is still read within bounds.
std::string bounded_string(const std::uint8_t* p, std::size_t max) {
  const auto* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, max));
}

// Takes values from fixed offsets, so b must hold all 360 bytes, which read_header makes sure of.
// There is nothing to walk and it cannot fail.
int parse_v1(const std::uint8_t* b, bool swap, ftio_header* h) {
  reader r{b, swap};
  h->d_version = r.u16(4);
  // An unknown format (0xFFFF) counts as format 1, which check_format then accepts for stream
  // version 1.
  if (h->d_version == FT_HEADER_D_VERSION_UNKNOWN) h->d_version = 1;
  h->cap_start = r.u32(8);
  h->cap_end = r.u32(12);
  h->flags = r.u32(16) | FT_HEADER_FLAG_XLATE;
  h->rotation = r.u32(20);
  h->flows_count = r.u32(24);
  h->flows_lost = r.u32(28);
  h->flows_misordered = r.u32(32);
  // libft sets odd present-bits here (the TLV numbers of CAP_START/END instead of
  // their bits); we set the bits of the items this header really carries.
  h->fields = FT_FIELD_EX_VER | FT_FIELD_CAP_START | FT_FIELD_CAP_END |
              FT_FIELD_HEADER_FLAGS | FT_FIELD_ROT_SCHEDULE | FT_FIELD_FLOW_COUNT |
              FT_FIELD_FLOW_LOST | FT_FIELD_FLOW_MISORDERED;
  // The hostname takes bytes 36 to 103 and the comments 104 to 359. An empty string counts as
  // absent and leaves its presence bit clear.
  if (b[36] != 0) {
    h->cap_hostname = bounded_string(b + 36, 68);
    h->fields |= FT_FIELD_CAP_HOSTNAME;
  }
  if (b[104] != 0) {
    h->comments = bounded_string(b + 104, 256);
    h->fields |= FT_FIELD_COMMENTS;
  }
  h->header_size = 360;
  return 0;
}

// Walks the type, length, value items that follow the 8 fixed bytes. d must be at least 8, or the
// unsigned d - p in the loop test would wrap. When a type occurs twice the later value wins.
int parse_tlvs(const std::uint8_t* b, std::size_t d, bool swap, ftio_header* h) {
  reader r{b, swap};
  std::size_t p = 8;
  while (d - p >= 4) {  // 1-3 bytes left over are padding
    const std::uint16_t t = r.u16(p), len = r.u16(p + 2);
    p += 4;
    // p now stands at the value. Comparing len with what is left keeps p from ever passing d,
    // which the unsigned loop test relies on. With d = 16, an item at 8 has its value at 12, so a
    // length of 4 fits and 5 fails.
    if (len > d - p) {
      fterr_warnx("ftio_init: header item type %u (length %u) runs past the end of the %zu-byte header",
                  t, len, d);
      return -1;
    }
    // Stays 0 for strings and skipped types, which may have any length that fits. A known integer
    // item must match exactly, so a length of 0 fails for it too.
    unsigned want = 0;  // fixed width of a known integer item
    std::uint32_t* u32_dest = nullptr;
    std::uint32_t bit = 0;
    switch (t) {
      case tlv_vendor: want = 1; bit = FT_FIELD_VENDOR; break;
      case tlv_ex_ver: want = 2; bit = FT_FIELD_EX_VER; break;
      case tlv_agg_ver: want = 1; bit = FT_FIELD_AGG_VER; break;
      case tlv_agg_method: want = 1; bit = FT_FIELD_AGG_METHOD; break;
      case tlv_exporter_ip: want = 4; u32_dest = &h->exporter_ip; bit = FT_FIELD_EXPORTER_IP; break;
      case tlv_cap_start: want = 4; u32_dest = &h->cap_start; bit = FT_FIELD_CAP_START; break;
      case tlv_cap_end: want = 4; u32_dest = &h->cap_end; bit = FT_FIELD_CAP_END; break;
      case tlv_header_flags: want = 4; u32_dest = &h->flags; bit = FT_FIELD_HEADER_FLAGS; break;
      case tlv_rot_schedule: want = 4; u32_dest = &h->rotation; bit = FT_FIELD_ROT_SCHEDULE; break;
      case tlv_flow_count: want = 4; u32_dest = &h->flows_count; bit = FT_FIELD_FLOW_COUNT; break;
      case tlv_flow_lost: want = 4; u32_dest = &h->flows_lost; bit = FT_FIELD_FLOW_LOST; break;
      case tlv_flow_misordered: want = 4; u32_dest = &h->flows_misordered; bit = FT_FIELD_FLOW_MISORDERED; break;
      case tlv_pkt_corrupt: want = 4; u32_dest = &h->pkts_corrupt; bit = FT_FIELD_PKT_CORRUPT; break;
      case tlv_seq_reset: want = 4; u32_dest = &h->seq_reset; bit = FT_FIELD_SEQ_RESET; break;
      case tlv_cap_hostname:
        h->cap_hostname = bounded_string(b + p, len);
        h->fields |= FT_FIELD_CAP_HOSTNAME;
        break;
      case tlv_comments:
        h->comments = bounded_string(b + p, len);
        h->fields |= FT_FIELD_COMMENTS;
        break;
      default:  // null filler, interface maps, unknown: skipped
        break;
    }
    if (want != 0) {
      if (len != want) {
        fterr_warnx("ftio_init: header item type %u has length %u, expected %u", t, len, want);
        return -1;
      }
      h->fields |= bit;
      // A vendor item matches none of these branches: its width is checked and its bit set, but
      // its value is not kept.
      if (u32_dest) *u32_dest = r.u32(p);
      else if (t == tlv_ex_ver) h->d_version = r.u16(p);
      else if (t == tlv_agg_ver) h->agg_version = b[p];
      else if (t == tlv_agg_method) h->agg_method = b[p];
    }
    p += len;
  }
  // Records start at d even when the walk stopped up to 3 bytes earlier at padding.
  h->header_size = static_cast<std::uint32_t>(d);
  return 0;
}

}  // namespace

// Reads in steps, because only the first 4 bytes tell how the header goes on: 356 more for version
// 1, or a 4-byte length and then the rest for version 3. *h is untouched if those first 4 bytes
// are rejected, but may be partly filled after a later failure.
int read_header(int fd, ftio_header* h) {
  std::uint8_t top[8];
  long n = read_full(fd, top, 4);
  if (n < 0) {
    fterr_warnx("ftio_init: read(): %s", std::strerror(errno));
    return -1;
  }
  if (n < 4) {
    fterr_warnx("ftio_init: input ends inside the stream header (%ld of its first 4 bytes)", n);
    return -1;
  }
  if (top[0] != FT_HEADER_MAGIC1 || top[1] != FT_HEADER_MAGIC2) {
    fterr_warnx("ftio_init: bad magic number (not a flow-tools stream)");
    return -1;
  }
  const std::uint8_t bo = top[2], sv = top[3];
  if (sv != 1 && sv != 3) {
    fterr_warnx("ftio_init: stream format must be 1 or 3, not %u", sv);
    return -1;
  }
  // Must come before swap is derived: that test only asks whether the orders differ, so any other
  // value would pass as the opposite order.
  if (bo != FT_HEADER_LITTLE_ENDIAN && bo != FT_HEADER_BIG_ENDIAN) {
    fterr_warnx("ftio_init: byte order %u in the header is neither 1 (little-endian) nor 2 (big-endian)",
                bo);
    return -1;
  }
  const bool swap = bo != host_byte_order();
  *h = ftio_header{};
  h->byte_order = bo;
  h->s_version = sv;

  if (sv == 1) {
    std::uint8_t b[360];
    // The bytes already read go back in front, so the offsets in parse_v1 count from the start of
    // the header.
    std::memcpy(b, top, 4);
    n = read_full(fd, b + 4, sizeof b - 4);
    if (n < 0) {
      fterr_warnx("ftio_init: read(): %s", std::strerror(errno));
      return -1;
    }
    if (static_cast<std::size_t>(n) < sizeof b - 4) {
      fterr_warnx("ftio_init: input ends inside the stream header (%ld of 360 bytes)", n + 4);
      return -1;
    }
    return parse_v1(b, swap, h);
  }

  n = read_full(fd, top + 4, 4);
  if (n < 0) {
    fterr_warnx("ftio_init: read(): %s", std::strerror(errno));
    return -1;
  }
  if (n < 4) {
    fterr_warnx("ftio_init: input ends inside the header length field");
    return -1;
  }
  std::uint32_t d;
  std::memcpy(&d, top + 4, 4);
  if (swap) d = bswap32(d);
  // Both limits are needed before the next read: d - 8 is unsigned and would wrap for a smaller d,
  // and b holds just FT_IO_MAXHEADER bytes.
  if (d < 8) {
    fterr_warnx("ftio_init: header length %u is too short (at least 8)", d);
    return -1;
  }
  if (d > FT_IO_MAXHEADER) {
    fterr_warnx("ftio_init: header length %u exceeds the limit of %zu bytes", d, FT_IO_MAXHEADER);
    return -1;
  }
  std::uint8_t b[FT_IO_MAXHEADER];
  std::memcpy(b, top, 8);
  n = read_full(fd, b + 8, d - 8);
  if (n < 0) {
    fterr_warnx("ftio_init: read(): %s", std::strerror(errno));
    return -1;
  }
  if (static_cast<std::size_t>(n) < d - 8) {
    fterr_warnx("ftio_init: input ends inside the stream header (%ld of %u bytes)", n + 8, d);
    return -1;
  }
  return parse_tlvs(b, d, swap, h);
}

// Returns the record layout, or nullptr after one line on standard error. A version 1 header has
// no aggregation items, so format 8 in one fails on agg_version 0 before the stream version test
// is reached.
const rec_layout* check_format(const ftio_header& h) {
  if (h.d_version == 8) {
    if (h.agg_version != 2) {
      fterr_warnx("ftio_init: unsupported agg_version %u (only 2)", h.agg_version);
      return nullptr;
    }
    if (h.agg_method < 1 || h.agg_method > 14) {
      fterr_warnx("ftio_init: unsupported agg_method %u (1 to 14)", h.agg_method);
      return nullptr;
    }
  }
  if (h.s_version == 1 && h.d_version != 1 && h.d_version != 5) {
    // libft hands out unconverted 60-byte records with another format's offsets here.
    fterr_warnx("ftio_init: unsupported d_version %u for stream version 1 (only 1 and 5)",
                h.d_version);
    return nullptr;
  }
  const rec_layout* l = find_layout(h.d_version, h.agg_method);
  if (l == nullptr) fterr_warnx("ftio_init: unsupported d_version %u", h.d_version);
  return l;
}

// Writes the items whose bits are set in h.fields, whatever their values, so a count of 0 still
// takes its place. The size thus depends on the bits and the strings, not on the numbers: a header
// encoded again with final counts and times is as long as before. The vendor bit has no effect,
// and the stream version written is 3 whatever h.s_version says.
std::vector<std::uint8_t> encode_header(const ftio_header& h) {
  const bool swap = h.byte_order != host_byte_order();
  // Holds the place of the magic, byte order, version and length, which are filled in last, once
  // the size is known.
  std::vector<std::uint8_t> out(8, 0);
  auto put = [&](const void* p, std::size_t n) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), c, c + n);
  };
  auto put16 = [&](std::uint16_t v) {
    if (swap) v = bswap16(v);
    put(&v, 2);
  };
  auto put32 = [&](std::uint32_t v) {
    if (swap) v = bswap32(v);
    put(&v, 4);
  };
  auto tlv_head = [&](std::uint16_t t, std::uint16_t len) {
    put16(t);
    put16(len);
  };
  auto tlv32 = [&](std::uint32_t bit, std::uint16_t t, std::uint32_t v) {
    if (!(h.fields & bit)) return;
    tlv_head(t, 4);
    put32(v);
  };
  auto tlv_str = [&](std::uint32_t bit, std::uint16_t t, const std::string& s) {
    if (!(h.fields & bit)) return;
    // Stops at a NUL inside the string, as bounded_string does on reading. "abc" gets length 4,
    // and an empty string with its bit set gets length 1.
    const std::size_t len = strnlen(s.c_str(), s.size()) + 1;  // with the NUL
    tlv_head(t, static_cast<std::uint16_t>(len));
    put(s.c_str(), len - 1);
    out.push_back(0);
  };
  if (h.fields & FT_FIELD_EX_VER) {
    tlv_head(tlv_ex_ver, 2);
    put16(h.d_version);
  }
  if (h.fields & FT_FIELD_AGG_VER) {
    tlv_head(tlv_agg_ver, 1);
    out.push_back(h.agg_version);
  }
  if (h.fields & FT_FIELD_AGG_METHOD) {
    tlv_head(tlv_agg_method, 1);
    out.push_back(h.agg_method);
  }
  tlv32(FT_FIELD_EXPORTER_IP, tlv_exporter_ip, h.exporter_ip);
  tlv32(FT_FIELD_CAP_START, tlv_cap_start, h.cap_start);
  tlv32(FT_FIELD_CAP_END, tlv_cap_end, h.cap_end);
  tlv32(FT_FIELD_HEADER_FLAGS, tlv_header_flags, h.flags);
  tlv32(FT_FIELD_ROT_SCHEDULE, tlv_rot_schedule, h.rotation);
  tlv32(FT_FIELD_FLOW_COUNT, tlv_flow_count, h.flows_count);
  tlv32(FT_FIELD_FLOW_LOST, tlv_flow_lost, h.flows_lost);
  tlv32(FT_FIELD_FLOW_MISORDERED, tlv_flow_misordered, h.flows_misordered);
  tlv32(FT_FIELD_PKT_CORRUPT, tlv_pkt_corrupt, h.pkts_corrupt);
  tlv32(FT_FIELD_SEQ_RESET, tlv_seq_reset, h.seq_reset);
  tlv_str(FT_FIELD_CAP_HOSTNAME, tlv_cap_hostname, h.cap_hostname);
  tlv_str(FT_FIELD_COMMENTS, tlv_comments, h.comments);
  while (out.size() % 4 != 0) out.push_back(0);
  out[0] = FT_HEADER_MAGIC1;
  out[1] = FT_HEADER_MAGIC2;
  out[2] = h.byte_order;
  out[3] = FT_IO_SVERSION;
  // The length covers the 8 fixed bytes and the padding. Format, flags and flow count take 6 + 8 +
  // 8 bytes, making 30, padded to 32; parse_tlvs then finds 2 bytes left, too few for an item, and
  // stops.
  std::uint32_t d = static_cast<std::uint32_t>(out.size());
  if (swap) d = bswap32(d);
  std::memcpy(out.data() + 4, &d, 4);
  return out;
}

}  // namespace ft

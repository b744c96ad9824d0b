// The stream header: reading and checking it (stream versions 1 and 3), and
// encoding it (stream version 3). See docs/stream-format-notes.md for the checks
// this reader makes beyond the format's own.
#include <cerrno>
#include <cstring>

#include "ftio/internal.h"

namespace ft {

byte_order host_byte_order() { return detail::host_order(); }

namespace detail {

namespace {

// Values run on from tlv_vendor = 1, so tlv_flow_count is 10 and tlv_comments 16; an entry put in
// between would shift the types after it and misread existing streams.
enum tlv_type : std::uint16_t {
  tlv_vendor = 0x01,
  tlv_ex_ver,
  tlv_agg_ver,
  tlv_agg_method,
  tlv_exporter_ip,
  tlv_cap_start,
  tlv_cap_end,
  tlv_header_flags,
  tlv_rot_schedule,
  tlv_flow_count,
  tlv_flow_lost,
  tlv_flow_misordered,
  tlv_pkt_corrupt,
  tlv_seq_reset,
  tlv_cap_hostname,
  tlv_comments
};

// Reads integers at byte offsets from p and returns them in host order. memcpy is used because
// items of odd length can leave the next one unaligned; the caller checks the bounds.
struct bytes_in {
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

// Ends at the first NUL or at max, so a field filled to its last byte without a NUL is not read
// past.
std::string bounded_string(const std::uint8_t* p, std::size_t max) {
  const auto* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, max));
}

error header_read_error(int errno_value) { return system_error(error_kind::io, "read()", errno_value); }

// b must hold the whole 360-byte header: the host name takes bytes 36 to 103 and the comments 104
// to 359.
void parse_v1(const std::uint8_t* b, bool swap, header& h) {
  bytes_in r{b, swap};
  h.d_version = r.u16(4);
  if (h.d_version == d_version_unknown) h.d_version = 1;
  h.cap_start = r.u32(8);
  h.cap_end = r.u32(12);
  // translated is added whatever the stream says, so flags can differ from the stored value.
  h.flags = r.u32(16) | header_flag::translated;
  h.rotation = r.u32(20);
  h.flows_count = r.u32(24);
  h.flows_lost = r.u32(28);
  h.flows_misordered = r.u32(32);
  // The items this fixed header really carries.
  h.items = header_item::ex_ver | header_item::cap_start | header_item::cap_end | header_item::flags |
            header_item::rot_schedule | header_item::flow_count | header_item::flow_lost | header_item::flow_misordered;
  // An empty string leaves its item bit clear, so encode_header would not write the item.
  if (b[36] != 0) {
    h.cap_hostname = bounded_string(b + 36, 68);
    h.items |= header_item::cap_hostname;
  }
  if (b[104] != 0) {
    h.comments = bounded_string(b + 104, 256);
    h.items |= header_item::comments;
  }
  h.size = 360;
}

// Walks the items of a d-byte header, starting after its 8 fixed bytes. d must be at least 8,
// which read_header checks: p then never passes d, so the unsigned d - p does not wrap. An item
// that occurs twice overwrites the earlier value.
result<void> parse_tlvs(const std::uint8_t* b, std::size_t d, bool swap, header& h) {
  bytes_in r{b, swap};
  std::size_t p = 8;
  while (d - p >= 4) {  // 1-3 bytes left over are padding
    const std::uint16_t t = r.u16(p), len = r.u16(p + 2);
    p += 4;
    // Checked before the value is touched. With d = 20 and the first item at 8, p is now 12 and 8
    // bytes remain, so a len of 9 is refused.
    if (len > d - p)
      return make_error(error_kind::bad_header,
                        "header item type %u (length %u) runs past the end of the %zu-byte header", t, len, d);
    // Stays 0 for strings and skipped types, which may have any length that fits.
    unsigned want = 0;  // fixed width of a known integer item
    std::uint32_t* u32_dest = nullptr;
    std::uint32_t bit = 0;
    switch (t) {
      // The vendor byte is checked for length and noted in items, but its value is not kept.
      case tlv_vendor:
        want = 1;
        bit = header_item::vendor;
        break;
      case tlv_ex_ver:
        want = 2;
        bit = header_item::ex_ver;
        break;
      case tlv_agg_ver:
        want = 1;
        bit = header_item::agg_ver;
        break;
      case tlv_agg_method:
        want = 1;
        bit = header_item::agg_method;
        break;
      case tlv_exporter_ip:
        want = 4;
        u32_dest = &h.exporter_ip;
        bit = header_item::exporter_ip;
        break;
      case tlv_cap_start:
        want = 4;
        u32_dest = &h.cap_start;
        bit = header_item::cap_start;
        break;
      case tlv_cap_end:
        want = 4;
        u32_dest = &h.cap_end;
        bit = header_item::cap_end;
        break;
      case tlv_header_flags:
        want = 4;
        u32_dest = &h.flags;
        bit = header_item::flags;
        break;
      case tlv_rot_schedule:
        want = 4;
        u32_dest = &h.rotation;
        bit = header_item::rot_schedule;
        break;
      case tlv_flow_count:
        want = 4;
        u32_dest = &h.flows_count;
        bit = header_item::flow_count;
        break;
      case tlv_flow_lost:
        want = 4;
        u32_dest = &h.flows_lost;
        bit = header_item::flow_lost;
        break;
      case tlv_flow_misordered:
        want = 4;
        u32_dest = &h.flows_misordered;
        bit = header_item::flow_misordered;
        break;
      case tlv_pkt_corrupt:
        want = 4;
        u32_dest = &h.pkts_corrupt;
        bit = header_item::pkt_corrupt;
        break;
      case tlv_seq_reset:
        want = 4;
        u32_dest = &h.seq_reset;
        bit = header_item::seq_reset;
        break;
      case tlv_cap_hostname:
        h.cap_hostname = bounded_string(b + p, len);
        h.items |= header_item::cap_hostname;
        break;
      case tlv_comments:
        h.comments = bounded_string(b + p, len);
        h.items |= header_item::comments;
        break;
      default:  // null filler, interface maps, unknown: skipped
        break;
    }
    if (want != 0) {
      if (len != want)
        return make_error(error_kind::bad_header, "header item type %u has length %u, expected %u", t, len, want);
      h.items |= bit;
      // Items of width 1 and 2 have no u32_dest and are stored by type in the branches that
      // follow.
      if (u32_dest)
        *u32_dest = r.u32(p);
      else if (t == tlv_ex_ver)
        h.d_version = r.u16(p);
      else if (t == tlv_agg_ver)
        h.agg_version = b[p];
      else if (t == tlv_agg_method)
        h.agg_method = b[p];
    }
    // Items follow one another without padding, and unknown types are stepped over by their length
    // too.
    p += len;
  }
  h.size = static_cast<std::uint32_t>(d);
  return {};
}

}  // namespace

// On success exactly the header's bytes have been read, so fd is left at the first record. The
// first 4 bytes are read alone because they tell the version, and with it whether a fixed 360-byte
// header or a length field follows.
result<header> read_header(int fd) {
  std::uint8_t top[8];
  long n = read_full(fd, top, 4);
  if (n < 0) return header_read_error(errno);
  if (n < 4)
    return make_error(error_kind::bad_header, "input ends inside the stream header (%ld of its first 4 bytes)", n);
  if (top[0] != magic1 || top[1] != magic2)
    return error{error_kind::bad_header, "bad magic number (not a flow-tools stream)"};
  const std::uint8_t bo = top[2], sv = top[3];
  if (sv != 1 && sv != 3) return make_error(error_kind::unsupported, "stream format must be 1 or 3, not %u", sv);
  if (bo != static_cast<std::uint8_t>(byte_order::little) && bo != static_cast<std::uint8_t>(byte_order::big))
    return make_error(error_kind::bad_header,
                      "byte order %u in the header is neither 1 (little-endian) nor 2 (big-endian)", bo);
  const bool swap = bo != static_cast<std::uint8_t>(host_order());
  header h;
  h.byte_order = static_cast<byte_order>(bo);
  h.s_version = sv;

  if (sv == 1) {
    std::uint8_t b[360];
    // Puts back the 4 bytes already read, as parse_v1 counts its offsets from the start of the
    // stream.
    std::memcpy(b, top, 4);
    n = read_full(fd, b + 4, sizeof b - 4);
    if (n < 0) return header_read_error(errno);
    if (static_cast<std::size_t>(n) < sizeof b - 4)
      return make_error(error_kind::bad_header, "input ends inside the stream header (%ld of 360 bytes)", n + 4);
    parse_v1(b, swap, h);
    return h;
  }

  n = read_full(fd, top + 4, 4);
  if (n < 0) return header_read_error(errno);
  if (n < 4) return error{error_kind::bad_header, "input ends inside the header length field"};
  std::uint32_t d;
  std::memcpy(&d, top + 4, 4);
  if (swap) d = bswap32(d);
  // d counts the whole header, these 8 bytes included. Below 8 the unsigned d - 8 would wrap;
  // exactly 8 means no items, which leaves d_version at 0.
  if (d < 8) return make_error(error_kind::bad_header, "header length %u is too short (at least 8)", d);
  // Must come before the next read, because b has a fixed size.
  if (d > max_header_size)
    return make_error(error_kind::bad_header, "header length %u exceeds the limit of %zu bytes", d, max_header_size);
  std::uint8_t b[max_header_size];
  std::memcpy(b, top, 8);
  n = read_full(fd, b + 8, d - 8);
  if (n < 0) return header_read_error(errno);
  if (static_cast<std::size_t>(n) < d - 8)
    return make_error(error_kind::bad_header, "input ends inside the stream header (%ld of %u bytes)", n + 8, d);
  if (auto r = parse_tlvs(b, d, swap, h); !r) return r.error();
  return h;
}

// Decides whether the records of a well-formed header can be handled. Only format 8 has its agg
// fields checked; stream version 1 is limited to formats 1 and 5 even where find_layout knows
// more.
result<const record_layout*> check_format(const header& h) {
  if (h.d_version == 8) {
    if (h.agg_version != 2)
      return make_error(error_kind::unsupported, "unsupported agg_version %u (only 2)", h.agg_version);
    if (h.agg_method < 1 || h.agg_method > 14)
      return make_error(error_kind::unsupported, "unsupported agg_method %u (1 to 14)", h.agg_method);
  }
  if (h.s_version == 1 && h.d_version != 1 && h.d_version != 5)
    return make_error(error_kind::unsupported, "unsupported d_version %u for stream version 1 (only 1 and 5)",
                      h.d_version);
  const record_layout* l = find_layout(h.d_version, h.agg_method);
  if (l == nullptr) return make_error(error_kind::unsupported, "unsupported d_version %u", h.d_version);
  return l;
}

// Writes items whose bit is set in h.items, in ascending type order and in h.byte_order. The
// result is stream version 3 whatever h.s_version says; h.size is not used and a vendor bit is not
// encoded.
std::vector<std::uint8_t> encode_header(const header& h) {
  const bool swap = h.byte_order != host_order();
  // Room for magic, byte order, version and length, filled in at the end when the length is known.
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
    if (!(h.items & bit)) return;
    tlv_head(t, 4);
    put32(v);
  };
  auto tlv_str = [&](std::uint32_t bit, std::uint16_t t, const std::string& s) {
    if (!(h.items & bit)) return;
    // Stops at an embedded NUL, as bounded_string does on reading. The stored length counts the
    // terminator, so "abc" gets length 4.
    const std::size_t len = strnlen(s.c_str(), s.size()) + 1;  // with the NUL
    tlv_head(t, static_cast<std::uint16_t>(len));
    put(s.c_str(), len - 1);
    out.push_back(0);
  };
  if (h.items & header_item::ex_ver) {
    tlv_head(tlv_ex_ver, 2);
    put16(h.d_version);
  }
  if (h.items & header_item::agg_ver) {
    tlv_head(tlv_agg_ver, 1);
    out.push_back(h.agg_version);
  }
  if (h.items & header_item::agg_method) {
    tlv_head(tlv_agg_method, 1);
    out.push_back(h.agg_method);
  }
  tlv32(header_item::exporter_ip, tlv_exporter_ip, h.exporter_ip);
  tlv32(header_item::cap_start, tlv_cap_start, h.cap_start);
  tlv32(header_item::cap_end, tlv_cap_end, h.cap_end);
  tlv32(header_item::flags, tlv_header_flags, h.flags);
  tlv32(header_item::rot_schedule, tlv_rot_schedule, h.rotation);
  tlv32(header_item::flow_count, tlv_flow_count, h.flows_count);
  tlv32(header_item::flow_lost, tlv_flow_lost, h.flows_lost);
  tlv32(header_item::flow_misordered, tlv_flow_misordered, h.flows_misordered);
  tlv32(header_item::pkt_corrupt, tlv_pkt_corrupt, h.pkts_corrupt);
  tlv32(header_item::seq_reset, tlv_seq_reset, h.seq_reset);
  tlv_str(header_item::cap_hostname, tlv_cap_hostname, h.cap_hostname);
  tlv_str(header_item::comments, tlv_comments, h.comments);
  while (out.size() % 4 != 0) out.push_back(0);
  // The padding is at most 3 bytes, too short for an item head, so parse_tlvs stops there. With
  // ex_ver alone, 8 + 6 = 14 bytes grow to 16; the reader is at 14 with 2 left and ends.
  out[0] = magic1;
  out[1] = magic2;
  out[2] = static_cast<std::uint8_t>(h.byte_order);
  out[3] = stream_version;
  // Taken after padding, because the first record starts d bytes into the stream.
  std::uint32_t d = static_cast<std::uint32_t>(out.size());
  if (swap) d = bswap32(d);
  std::memcpy(out.data() + 4, &d, 4);
  return out;
}

}  // namespace detail

}  // namespace ft

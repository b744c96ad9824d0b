// Record selection: which local address, if any, a flow record counts for, and
// the fields of a record that the counting reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/count/local_networks.h"
#include "ftio/fields.h"

namespace kavro {

// Fields a stream's records must carry: packets, octets, both addresses, both
// ports and the protocol (the ports and the protocol are never read).
inline constexpr ft::field_set required_fields =
    ft::fields_of({ft::field::dpkts, ft::field::doctets, ft::field::srcaddr, ft::field::dstaddr, ft::field::srcport,
                   ft::field::dstport, ft::field::prot});
static_assert(required_fields == 0x383060);

// Where the fields that are read sit in a record of one format.
struct record_fields {
  std::size_t srcaddr = 0, dstaddr = 0, doctets = 0, dpkts = 0, unix_secs = 0;
  static record_fields of(const ft::record_layout& l) {
    return {l.offset(ft::field::srcaddr), l.offset(ft::field::dstaddr), l.offset(ft::field::doctets),
            l.offset(ft::field::dpkts), l.holds(ft::field::unix_secs) ? l.offset(ft::field::unix_secs) : 0};
  }
};

// "format 5", "format 8.3": a layout as messages name it.
inline std::string format_name(const ft::record_layout& l) {
  return "format " + std::to_string(l.d_version) + (l.d_version == 8 ? "." + std::to_string(l.agg_method) : "");
}

// Where the fields of a flow's end time sit in a record of one format; the
// format must declare them (flow_time_fields).
struct time_fields {
  std::size_t unix_secs = 0, unix_nsecs = 0, sysuptime = 0, last = 0;
  static time_fields of(const ft::record_layout& l) {
    return {l.offset(ft::field::unix_secs), l.offset(ft::field::unix_nsecs), l.offset(ft::field::sysuptime),
            l.offset(ft::field::last)};
  }
};

// Fields a stream's records must carry for a flow's end time.
inline constexpr ft::field_set flow_time_fields =
    ft::fields_of({ft::field::unix_secs, ft::field::unix_nsecs, ft::field::sysuptime, ft::field::last});

// What an accepted record contributes: its local address and its counts, its own
// or multiplied by its exporter's sampling rate (exporters.h), which 32 bits
// would not hold; and which way they went, for the counters that keep the
// directions apart (address_counter.h).
struct flow_counts {
  flow_counts() = default;
  // The counts in the order they are read, the direction last: {ip, octets, packets}.
  constexpr flow_counts(std::uint32_t ip_, std::uint64_t octets_, std::uint64_t packets_, std::uint32_t sent_ = 0)
      : ip(ip_), sent(sent_), octets(octets_), packets(packets_) {}

  std::uint32_t ip = 0;
  std::uint32_t sent = 0;  // 1: the flow counts for its source, what ip sent; 0: what it received
  std::uint64_t octets = 0;
  std::uint64_t packets = 0;
};
// The direction sits in what would be padding: a batch of flows is no larger for it.
static_assert(sizeof(flow_counts) == 24);

inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);  // records may be unaligned
  return v;
}

// When a flow ended, in milliseconds since 1970: its Last (the exporter's uptime
// at the flow's last packet, in milliseconds) made absolute with the export's
// clock, unix_secs and unix_nsecs at the uptime sysUpTime. The uptimes'
// difference is taken modulo 2^32, so that an uptime that wrapped (every 49.7
// days) between the flow's end and the export still gives the right moment.
inline std::int64_t flow_end_ms(const std::uint8_t* rec, const time_fields& f) {
  const std::uint32_t before_export = load_u32(rec + f.sysuptime) - load_u32(rec + f.last);
  return std::int64_t{load_u32(rec + f.unix_secs)} * 1000 + load_u32(rec + f.unix_nsecs) / 1000000 -
         std::int64_t{before_export};
}

// A record counts for its source address when that is local, else for its
// destination address when that is local; otherwise not at all. Fills `out` in
// every case, its counts multiplied by `rate` (a sampling rate, at most 2^32 - 1,
// so that the products are exact in 64 bits; the default 1 folds away where the
// loop is built without rates), and tells whether the record counts. A flow
// between two local addresses is its source's, sent. Without branches: which end
// is local is as good as random from one record to the next.
inline bool select_flow(flow_counts& out, const std::uint8_t* rec, const record_fields& f, const local_networks& nets,
                        std::uint64_t rate = 1) {
  const std::uint32_t src = load_u32(rec + f.srcaddr);
  const std::uint32_t dst = load_u32(rec + f.dstaddr);
  const bool src_local = nets.contains(src);
  const bool dst_local = nets.contains(dst);
  const std::uint32_t src_mask = 0u - static_cast<std::uint32_t>(src_local);
  out.ip = (src & src_mask) | (dst & ~src_mask);
  out.sent = static_cast<std::uint32_t>(src_local);
  out.octets = load_u32(rec + f.doctets) * rate;
  out.packets = load_u32(rec + f.dpkts) * rate;
  return src_local | dst_local;
}

}  // namespace kavro

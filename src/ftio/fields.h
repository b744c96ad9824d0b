// Record fields and record layouts: which fields a record format carries, where
// each one sits in a record (host byte order, as the reader hands records out)
// and how wide it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace ft {

// Every field any record format has.
enum class field : std::uint8_t {
  unix_secs,
  unix_nsecs,
  sysuptime,
  exaddr,
  dflows,
  dpkts,
  doctets,
  first,
  last,
  engine_type,
  engine_id,
  srcaddr,
  dstaddr,
  nexthop,
  input,
  output,
  srcport,
  dstport,
  prot,
  tos,
  tcp_flags,
  src_mask,
  dst_mask,
  src_as,
  dst_as,
  in_encaps,
  out_encaps,
  peer_nexthop,
  router_sc,
  extra_pkts,
  marked_tos,
  src_tag,
  dst_tag,
};
inline constexpr std::size_t field_count = 33;

// A set of fields, one bit each. The bits are the format's own (srcaddr 0x1000,
// dstaddr 0x2000, ...), so a set reads as the masks of the format's description.
using field_set = std::uint64_t;

inline constexpr std::array<field_set, field_count> field_bits = {
    0x1,        0x2,        0x4,         0x8,         0x10,        0x20,       0x40,      0x80,       0x100,
    0x200,      0x400,      0x1000,      0x2000,      0x10000,     0x20000,    0x40000,   0x80000,    0x100000,
    0x200000,   0x400000,   0x800000,    0x1000000,   0x2000000,   0x4000000,  0x8000000, 0x10000000, 0x20000000,
    0x40000000, 0x80000000, 0x100000000, 0x200000000, 0x400000000, 0x800000000};

constexpr field_set bit(field f) { return field_bits[static_cast<std::size_t>(f)]; }
constexpr field_set fields_of(std::initializer_list<field> fs) {
  field_set s = 0;
  for (field f : fs) s |= bit(f);
  return s;
}

struct field_info {
  field id;
  std::string_view name;  // as flow-export names the column
  int width;              // bytes: 1, 2 or 4
};
// Every field, in enum order.
std::span<const field_info> all_fields();
// The field named `name`, or nullptr.
const field_info* find_field(std::string_view name);

// One record format: its size and the offset of each field its records hold.
struct record_layout {
  std::uint16_t d_version = 0;
  std::uint8_t agg_method = 0;  // format 8's aggregation method, 1-14; else 0
  std::uint16_t size = 0;       // bytes per record
  // The fields the format declares. (8.10 records also hold input and output,
  // which the format does not declare: offsets has them, fields does not.)
  field_set fields = 0;
  std::array<std::int16_t, field_count> offsets{};  // -1: not in the record

  bool declares(field_set need) const { return (fields & need) == need; }
  bool holds(field f) const { return offsets[static_cast<std::size_t>(f)] >= 0; }
  // Offset of a field the record holds.
  std::size_t offset(field f) const { return static_cast<std::size_t>(offsets[static_cast<std::size_t>(f)]); }
};

// The layout of format d_version (with agg_method for format 8), or nullptr for
// a format this library does not know.
const record_layout* find_layout(std::uint16_t d_version, std::uint8_t agg_method = 0);

// The largest record of any format, in bytes.
inline constexpr std::size_t max_record_size = 512;

}  // namespace ft

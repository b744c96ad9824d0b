// The field table, each record format's layout, swap plans and the conversion of
// stream-version-1 records.
#include <initializer_list>
#include <utility>

#include "ftio/internal.h"

namespace ft {

namespace {

using enum field;

// Row i describes the field numbered i. The width is the field's size in bytes within a record,
// and make_swap_plan takes it from here to decide what is swapped, so a wrong width corrupts
// records of the other byte order.
constexpr field_info field_table[field_count] = {
    {unix_secs, "unix_secs", 4},
    {unix_nsecs, "unix_nsecs", 4},
    {sysuptime, "sysuptime", 4},
    {exaddr, "exaddr", 4},
    {dflows, "dflows", 4},
    {dpkts, "dpkts", 4},
    {doctets, "doctets", 4},
    {first, "first", 4},
    {last, "last", 4},
    {engine_type, "engine_type", 1},
    {engine_id, "engine_id", 1},
    {srcaddr, "srcaddr", 4},
    {dstaddr, "dstaddr", 4},
    {nexthop, "nexthop", 4},
    {input, "input", 2},
    {output, "output", 2},
    {srcport, "srcport", 2},
    {dstport, "dstport", 2},
    {prot, "prot", 1},
    {tos, "tos", 1},
    {tcp_flags, "tcp_flags", 1},
    {src_mask, "src_mask", 1},
    {dst_mask, "dst_mask", 1},
    {src_as, "src_as", 2},
    {dst_as, "dst_as", 2},
    {in_encaps, "in_encaps", 1},
    {out_encaps, "out_encaps", 1},
    {peer_nexthop, "peer_nexthop", 4},
    {router_sc, "router_sc", 4},
    {extra_pkts, "extra_pkts", 4},
    {marked_tos, "marked_tos", 1},
    {src_tag, "src_tag", 4},
    {dst_tag, "dst_tag", 4},
};

// The offsets of a layout and the rows of this table are indexed by the same field number. With
// two rows exchanged, make_swap_plan would pair one field's offset with the other's width, so the
// order is checked while compiling.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < field_count; ++i)
    if (static_cast<std::size_t>(field_table[i].id) != i) return false;
  return true;
}
static_assert(table_in_enum_order());

using fo = std::pair<field, int>;

// Builds one layout from two independent inputs: `declared` gives the field set, `a` and `b` give
// the offsets. A field added to a format has to be put in both to be declared and located. If a
// field stands in both offset lists, the one in `b` wins, as it is written last.
constexpr record_layout make(std::uint16_t dv, std::uint8_t am, std::uint16_t size,
                             std::initializer_list<field> declared, std::initializer_list<fo> a,
                             std::initializer_list<fo> b = {}) {
  record_layout l;
  l.d_version = dv;
  l.agg_method = am;
  l.size = size;
  l.fields = fields_of(declared);
  // Absence is marked by -1 because 0 is a real offset, that of unix_secs.
  for (auto& o : l.offsets) o = -1;
  for (auto [f, off] : a) l.offsets[static_cast<std::size_t>(f)] = static_cast<std::int16_t>(off);
  for (auto [f, off] : b) l.offsets[static_cast<std::size_t>(f)] = static_cast<std::int16_t>(off);
  return l;
}

// Offsets 0-55 shared by formats 1, 5, 6, 7 and 1005.
#define V5_COMMON                                                                                                   \
  {unix_secs, 0}, {unix_nsecs, 4}, {sysuptime, 8}, {exaddr, 12}, {srcaddr, 16}, {dstaddr, 20}, {nexthop, 24},       \
      {input, 28}, {output, 30}, {dpkts, 32}, {doctets, 36}, {first, 40}, {last, 44}, {srcport, 48}, {dstport, 50}, \
      {prot, 52}, {tos, 53}, {                                                                                      \
    tcp_flags, 54                                                                                                   \
  }
// Fills bytes 56 to 63, dst_as taking the last two, which completes the 64 bytes of format 5. What
// formats 6, 7 and 1005 add therefore starts at 64.
#define V5_TAIL \
  {engine_type, 56}, {engine_id, 57}, {src_mask, 58}, {dst_mask, 59}, {src_as, 60}, { dst_as, 62 }
// The first 36 bytes of the aggregation layouts that carry dFlows.
#define V8_HEAD(sys, ex)                                                                                     \
  {unix_secs, 0}, {unix_nsecs, 4}, {sysuptime, sys}, {exaddr, ex}, {dflows, 16}, {dpkts, 20}, {doctets, 24}, \
      {first, 28}, {                                                                                         \
    last, 32                                                                                                 \
  }
// ... and of 8.6-8.8, which have no dFlows.
#define V8_HEAD_NOFLOWS \
  {unix_secs, 0}, {unix_nsecs, 4}, {sysuptime, 8}, {exaddr, 12}, {dpkts, 16}, {doctets, 20}, {first, 24}, { last, 28 }

// The declared field sets, as the format defines them.
#define V5_FIELDS                                                                                                  \
  unix_secs, unix_nsecs, sysuptime, exaddr, dpkts, doctets, first, last, srcaddr, dstaddr, nexthop, input, output, \
      srcport, dstport, prot, tos, tcp_flags
#define V5_TAIL_FIELDS engine_type, engine_id, src_mask, dst_mask, src_as, dst_as
// The set holds for both orders that V8_HEAD allows: 8.3, 8.11 and 8.12 have exaddr at 8 and
// sysuptime at 12, the other layouts built with it the reverse. Only the offsets tell them apart.
#define V8_FIELDS unix_secs, unix_nsecs, sysuptime, exaddr, dflows, dpkts, doctets, first, last
// Goes together with V8_HEAD_NOFLOWS, where dpkts moves up to 16, the place dflows has in V8_HEAD.
// Mixing the two pairs would declare a field without an offset or locate one that is not declared.
#define V8_NOFLOWS_FIELDS unix_secs, unix_nsecs, sysuptime, exaddr, dpkts, doctets, first, last

// 8.10 records hold input and output (at 40 and 42), which the format does not
// declare: they are in the offsets (so they are swapped), not in the fields.
constexpr record_layout layouts[] = {
    make(1, 0, 60, {V5_FIELDS}, {V5_COMMON}),
    make(5, 0, 64, {V5_FIELDS, V5_TAIL_FIELDS}, {V5_COMMON}, {V5_TAIL}),
    make(6, 0, 72, {V5_FIELDS, V5_TAIL_FIELDS, in_encaps, out_encaps, peer_nexthop}, {V5_COMMON},
         {V5_TAIL, {in_encaps, 64}, {out_encaps, 65}, {peer_nexthop, 68}}),
    make(7, 0, 68, {V5_FIELDS, V5_TAIL_FIELDS, router_sc}, {V5_COMMON}, {V5_TAIL, {router_sc, 64}}),
    make(1005, 0, 72, {V5_FIELDS, V5_TAIL_FIELDS, src_tag, dst_tag}, {V5_COMMON},
         {V5_TAIL, {src_tag, 64}, {dst_tag, 68}}),
    make(8, 1, 48, {V8_FIELDS, src_as, dst_as, input, output, engine_type, engine_id}, {V8_HEAD(8, 12)},
         {{src_as, 36}, {dst_as, 38}, {input, 40}, {output, 42}, {engine_type, 44}, {engine_id, 45}}),
    make(8, 2, 48, {V8_FIELDS, prot, srcport, dstport, engine_type, engine_id}, {V8_HEAD(8, 12)},
         {{prot, 36}, {srcport, 40}, {dstport, 42}, {engine_type, 44}, {engine_id, 45}}),
    make(8, 3, 48, {V8_FIELDS, srcaddr, src_mask, src_as, input, engine_type, engine_id}, {V8_HEAD(12, 8)},
         {{srcaddr, 36}, {src_mask, 40}, {src_as, 42}, {input, 44}, {engine_type, 46}, {engine_id, 47}}),
    make(8, 4, 48, {V8_FIELDS, dstaddr, dst_mask, dst_as, output, engine_type, engine_id}, {V8_HEAD(8, 12)},
         {{dstaddr, 36}, {dst_mask, 40}, {engine_type, 42}, {engine_id, 43}, {dst_as, 44}, {output, 46}}),
    make(8, 5, 56,
         {V8_FIELDS, srcaddr, dstaddr, dst_mask, src_mask, engine_type, engine_id, src_as, dst_as, input, output},
         {V8_HEAD(8, 12)},
         {{srcaddr, 36},
          {dstaddr, 40},
          {dst_mask, 44},
          {src_mask, 45},
          {engine_type, 46},
          {engine_id, 47},
          {src_as, 48},
          {dst_as, 50},
          {input, 52},
          {output, 54}}),
    make(8, 6, 52, {V8_NOFLOWS_FIELDS, dstaddr, extra_pkts, router_sc, output, tos, marked_tos, engine_type, engine_id},
         {V8_HEAD_NOFLOWS},
         {{dstaddr, 32},
          {extra_pkts, 36},
          {router_sc, 40},
          {output, 44},
          {tos, 48},
          {marked_tos, 49},
          {engine_type, 50},
          {engine_id, 51}}),
    make(8, 7, 56,
         {V8_NOFLOWS_FIELDS, dstaddr, srcaddr, extra_pkts, router_sc, output, input, tos, marked_tos, engine_type,
          engine_id},
         {V8_HEAD_NOFLOWS},
         {{dstaddr, 32},
          {srcaddr, 36},
          {extra_pkts, 40},
          {router_sc, 44},
          {output, 48},
          {input, 50},
          {tos, 52},
          {marked_tos, 53},
          {engine_type, 54},
          {engine_id, 55}}),
    make(8, 8, 64,
         {V8_NOFLOWS_FIELDS, dstaddr, srcaddr, extra_pkts, router_sc, dstport, srcport, output, input, tos, marked_tos,
          engine_type, engine_id, prot},
         {V8_HEAD_NOFLOWS},
         {{dstaddr, 32},
          {srcaddr, 36},
          {extra_pkts, 40},
          {router_sc, 44},
          {dstport, 48},
          {srcport, 50},
          {output, 52},
          {input, 54},
          {tos, 56},
          {marked_tos, 57},
          {engine_type, 58},
          {engine_id, 59},
          {prot, 60}}),
    make(8, 9, 48, {V8_FIELDS, src_as, dst_as, input, output, engine_type, engine_id, tos}, {V8_HEAD(8, 12)},
         {{src_as, 36}, {dst_as, 38}, {input, 40}, {output, 42}, {engine_type, 44}, {engine_id, 45}, {tos, 46}}),
    make(8, 10, 48, {V8_FIELDS, srcport, dstport, engine_type, engine_id, prot, tos}, {V8_HEAD(8, 12)},
         {{srcport, 36},
          {dstport, 38},
          {input, 40},
          {output, 42},
          {engine_type, 44},
          {engine_id, 45},
          {prot, 46},
          {tos, 47}}),
    make(8, 11, 48, {V8_FIELDS, srcaddr, src_mask, tos, src_as, input, engine_type, engine_id}, {V8_HEAD(12, 8)},
         {{srcaddr, 36}, {src_mask, 40}, {tos, 41}, {src_as, 42}, {input, 44}, {engine_type, 46}, {engine_id, 47}}),
    make(8, 12, 48, {V8_FIELDS, dstaddr, output, dst_as, dst_mask, tos, engine_type, engine_id}, {V8_HEAD(12, 8)},
         {{dstaddr, 36}, {output, 40}, {dst_as, 42}, {dst_mask, 44}, {tos, 45}, {engine_type, 46}, {engine_id, 47}}),
    make(8, 13, 60,
         {V8_FIELDS, srcaddr, dstaddr, src_as, dst_as, input, output, dst_mask, src_mask, engine_type, engine_id, tos},
         {V8_HEAD(8, 12)},
         {{srcaddr, 36},
          {dstaddr, 40},
          {src_as, 44},
          {dst_as, 46},
          {input, 48},
          {output, 50},
          {dst_mask, 52},
          {src_mask, 53},
          {engine_type, 54},
          {engine_id, 55},
          {tos, 56}}),
    make(8, 14, 60,
         {V8_FIELDS, srcaddr, dstaddr, srcport, dstport, input, output, dst_mask, src_mask, engine_type, engine_id, tos,
          prot},
         {V8_HEAD(8, 12)},
         {{srcaddr, 36},
          {dstaddr, 40},
          {srcport, 44},
          {dstport, 46},
          {input, 48},
          {output, 50},
          {dst_mask, 52},
          {src_mask, 53},
          {engine_type, 54},
          {engine_id, 55},
          {tos, 56},
          {prot, 57}}),
};

// The declared sets are the masks of the format's description.
static_assert(layouts[0].fields == 0xFF31EF);
static_assert(layouts[1].fields == 0xFFF37EF);
static_assert(layouts[2].fields == 0x7FFF37EF);
// A field's bit in these masks is not always its number in field_table. This mask differs from
// that of format 5 only by router_sc, which is row 28 of the table but bit 31 here.
static_assert(layouts[3].fields == 0x8FFF37EF);
// src_tag and dst_tag are bits 34 and 35, so a field set does not fit in 32 bits.
static_assert(layouts[4].fields == 0xC0FFF37EF);
// The indexes are positions in `layouts`: 8.N stands at N + 4, from 8.1 at 5 to 8.14 at 18. A
// layout inserted anywhere but at the end shifts those after it, and their assertions have to move
// along.
static_assert(layouts[5].fields == 0xC0607FF);
static_assert(layouts[6].fields == 0x3807FF);
static_assert(layouts[7].fields == 0x50217FF);
static_assert(layouts[8].fields == 0xA0427FF);
static_assert(layouts[9].fields == 0xF0637FF);
// The low byte is EF instead of FF in 8.6 to 8.8 because bit 4, dflows, is clear.
static_assert(layouts[10].fields == 0x3804427EF);
static_assert(layouts[11].fields == 0x3804637EF);
static_assert(layouts[12].fields == 0x3807E37EF);
static_assert(layouts[13].fields == 0xC4607FF);
// Declaring input and output for 8.10 would set bits 17 and 18 and fail this assertion.
static_assert(layouts[14].fields == 0x7807FF);
static_assert(layouts[15].fields == 0x54217FF);
static_assert(layouts[16].fields == 0xA4427FF);
static_assert(layouts[17].fields == 0xF4637FF);
static_assert(layouts[18].fields == 0x37E37FF);

}  // namespace

std::span<const field_info> all_fields() { return field_table; }

// Compares whole names, case included, one row after the other. The result points into the static
// table, so it stays valid and is not the caller's to free; an unknown name gives nullptr.
const field_info* find_field(std::string_view name) {
  for (const auto& f : field_table)
    if (f.name == name) return &f;
  return nullptr;
}

// The aggregation method counts for version 8 alone: version 5 with method 3 still finds the
// format 5 layout, while version 8 with method 0 or 15 finds none and gives nullptr, which the
// caller has to expect.
const record_layout* find_layout(std::uint16_t d_version, std::uint8_t agg_method) {
  for (const auto& l : layouts)
    if (l.d_version == d_version && (d_version != 8 || l.agg_method == agg_method)) return &l;
  return nullptr;
}

namespace detail {

// Goes by the offsets and not by the declared set, so undeclared fields that have a place in the
// record are swapped too. Single bytes need no swap and are left out: 8.2 has 14 offsets, three of
// them for one-byte fields, which leaves 11 items. The items come in field number order, which
// need not be the order of their offsets.
swap_plan make_swap_plan(const record_layout& l) {
  swap_plan p;
  for (std::size_t f = 0; f < field_count; ++f) {
    if (l.offsets[f] < 0 || field_table[f].width == 1) continue;
    p.items[p.n++] = {static_cast<std::uint16_t>(l.offsets[f]), static_cast<std::uint8_t>(field_table[f].width)};
  }
  return p;
}

// Written out by hand because the stream version 1 record has an arrangement of its own, which no
// entry of `layouts` describes. The bytes that convert_v1_record takes singly, at 46 to 48 and at
// 56 and 57, are in no item and must stay out, or they would trade places with their neighbours.
swap_plan v1_stream_swap_plan() {
  // u32 at 0-19 and 24-39, u16 at 20, 22, 40, 42, 44 (pad), 52, 54, 58.
  constexpr swap_plan::item items[] = {{0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 4}, {20, 2}, {22, 2}, {24, 4}, {28, 4},
                                       {32, 4}, {36, 4}, {40, 2}, {42, 2}, {44, 2}, {52, 2}, {54, 2}, {58, 2}};
  swap_plan p;
  for (auto it : items) p.items[p.n++] = it;
  return p;
}

// Rearranges the stream version 1 record `r` into `c` as format 5 when d_version is 5, and as
// format 1 for any other value. `c` needs room for 64 or 60 bytes accordingly and must not overlap
// `r`, since it is cleared before `r` is read. `r` has to be in the host's byte order already,
// because its milliseconds are multiplied as a number.
void convert_v1_record(const std::uint8_t* r, std::uint8_t* c, std::uint16_t d_version) {
  const std::size_t size = d_version == 5 ? 64 : 60;
  // What `r` has no value for stays zero: sysuptime at 8, exaddr at 12 and, in format 5,
  // engine_type and engine_id at 56 and 57.
  std::memset(c, 0, size);
  std::memcpy(c, r, 4);  // unix_secs
  std::uint32_t msecs;
  std::memcpy(&msecs, r + 4, 4);
  // 999 gives 999000000. The product fits up to 4294 milliseconds; 4295 wraps around to 32704.
  const std::uint32_t nsecs = msecs * 1000000u;  // u32 arithmetic, as the format defines
  std::memcpy(c + 4, &nsecs, 4);
  // Up to the ports the fields have the same order in both records, each 8 bytes further on in
  // `c`, so whole runs can be copied.
  std::memcpy(c + 16, r + 8, 12);   // srcaddr, dstaddr, nexthop
  std::memcpy(c + 28, r + 20, 4);   // input, output
  std::memcpy(c + 32, r + 24, 16);  // dPkts, dOctets, First, Last
  std::memcpy(c + 48, r + 40, 4);   // srcport, dstport
  // The two padding bytes at 44 in `r` are skipped, so from here on the distance is 6.
  c[52] = r[46];                    // prot
  c[53] = r[47];                    // tos
  c[54] = r[48];                    // flags -> tcp_flags
  // Format 1 ends at byte 60, so the copy of the AS numbers would write past the end of its
  // record.
  if (d_version == 5) {
    c[58] = r[56];                   // src_mask
    c[59] = r[57];                   // dst_mask
    // The AS numbers precede the masks in `r` but follow them in `c`, hence the separate copies.
    std::memcpy(c + 60, r + 52, 4);  // src_as, dst_as
  }
}

}  // namespace detail

}  // namespace ft

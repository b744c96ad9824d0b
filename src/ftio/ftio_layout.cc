// Record layouts: field table, per-format offsets and xfield sets, swap plans.
//
// Every multi-byte field is swapped at its own width. libft swaps three fields wrongly
// on cross-endian streams (1005 exaddr not swapped, 1005 src_tag/dst_tag swapped as
// 16-bit, 8.12 dst_as not swapped); we deliberately do not copy those mistakes, so
// big-endian streams decode to their true values (as the s390x-written corpus shows).
#include <initializer_list>
#include <utility>

#include "ftio/ftio_internal.h"

namespace ft {

namespace {

using M = fts3rec_offsets;

// Rows must stay in field_index order, because make_swap_plan and fts3rec_compute_offsets use one
// index f for both this table and rec_layout::off. A row out of place still compiles, but pairs an
// offset with the wrong width and the wrong member. The third column is the field's width in bytes
// (1, 2 or 4) and decides how it is swapped; the last one points to the fts3rec_offsets member
// that receives its offset.
constexpr ft_field_desc field_table[fi_count] = {
    {"unix_secs", FT_XFIELD_UNIX_SECS, 4, &M::unix_secs},
    {"unix_nsecs", FT_XFIELD_UNIX_NSECS, 4, &M::unix_nsecs},
    {"sysuptime", FT_XFIELD_SYSUPTIME, 4, &M::sysUpTime},
    {"exaddr", FT_XFIELD_EXADDR, 4, &M::exaddr},
    {"dflows", FT_XFIELD_DFLOWS, 4, &M::dFlows},
    {"dpkts", FT_XFIELD_DPKTS, 4, &M::dPkts},
    {"doctets", FT_XFIELD_DOCTETS, 4, &M::dOctets},
    {"first", FT_XFIELD_FIRST, 4, &M::First},
    {"last", FT_XFIELD_LAST, 4, &M::Last},
    {"engine_type", FT_XFIELD_ENGINE_TYPE, 1, &M::engine_type},
    {"engine_id", FT_XFIELD_ENGINE_ID, 1, &M::engine_id},
    {"srcaddr", FT_XFIELD_SRCADDR, 4, &M::srcaddr},
    {"dstaddr", FT_XFIELD_DSTADDR, 4, &M::dstaddr},
    {"nexthop", FT_XFIELD_NEXTHOP, 4, &M::nexthop},
    {"input", FT_XFIELD_INPUT, 2, &M::input},
    {"output", FT_XFIELD_OUTPUT, 2, &M::output},
    {"srcport", FT_XFIELD_SRCPORT, 2, &M::srcport},
    {"dstport", FT_XFIELD_DSTPORT, 2, &M::dstport},
    {"prot", FT_XFIELD_PROT, 1, &M::prot},
    {"tos", FT_XFIELD_TOS, 1, &M::tos},
    {"tcp_flags", FT_XFIELD_TCP_FLAGS, 1, &M::tcp_flags},
    {"src_mask", FT_XFIELD_SRC_MASK, 1, &M::src_mask},
    {"dst_mask", FT_XFIELD_DST_MASK, 1, &M::dst_mask},
    {"src_as", FT_XFIELD_SRC_AS, 2, &M::src_as},
    {"dst_as", FT_XFIELD_DST_AS, 2, &M::dst_as},
    {"in_encaps", FT_XFIELD_IN_ENCAPS, 1, &M::in_encaps},
    {"out_encaps", FT_XFIELD_OUT_ENCAPS, 1, &M::out_encaps},
    {"peer_nexthop", FT_XFIELD_PEER_NEXTHOP, 4, &M::peer_nexthop},
    {"router_sc", FT_XFIELD_ROUTER_SC, 4, &M::router_sc},
    {"extra_pkts", FT_XFIELD_EXTRA_PKTS, 4, &M::extra_pkts},
    {"marked_tos", FT_XFIELD_MARKED_TOS, 1, &M::marked_tos},
    {"src_tag", FT_XFIELD_SRC_TAG, 4, &M::src_tag},
    {"dst_tag", FT_XFIELD_DST_TAG, 4, &M::dst_tag},
};

using fo = std::pair<field_index, int>;

// Builds one row of the layouts table from (field, byte offset) pairs. The pairs come in two
// lists, so that a row can pass a shared head as a and its own fields as b; a field named in
// neither list stays absent.
constexpr rec_layout make(std::uint16_t dv, std::uint8_t am, std::uint16_t size,
                          std::uint64_t xfields, std::initializer_list<fo> a,
                          std::initializer_list<fo> b = {}) {
  rec_layout l;
  l.d_version = dv;
  l.agg_method = am;
  // The size is given by hand and not derived from the offsets, since a record may end in bytes
  // that belong to no field: 8.13 has its last field, the one-byte tos, at 56, yet is 60 bytes
  // long.
  l.size = size;
  l.xfields = xfields;
  // The array starts out zeroed, and 0 is a real offset (unix_secs sits there), so each entry has
  // to become -1 before the lists are applied. Otherwise absent fields would seem to lie at byte
  // 0.
  for (auto& o : l.off) o = -1;
  for (auto [f, off] : a) l.off[f] = static_cast<std::int16_t>(off);
  // Applied after a, so b would win if both named the same field; no row below does that.
  for (auto [f, off] : b) l.off[f] = static_cast<std::int16_t>(off);
  return l;
}

// Offsets 0-55 shared by formats 1, 5, 6, 7 and 1005.
#define V5_COMMON                                                                     \
  {fi_unix_secs, 0}, {fi_unix_nsecs, 4}, {fi_sysuptime, 8}, {fi_exaddr, 12},          \
      {fi_srcaddr, 16}, {fi_dstaddr, 20}, {fi_nexthop, 24}, {fi_input, 28},           \
      {fi_output, 30}, {fi_dpkts, 32}, {fi_doctets, 36}, {fi_first, 40},              \
      {fi_last, 44}, {fi_srcport, 48}, {fi_dstport, 50}, {fi_prot, 52}, {fi_tos, 53}, \
      {fi_tcp_flags, 54}
// Bytes 56-63, which formats 5, 6, 7 and 1005 add to the common part; format 1 goes without them,
// so these fields stay -1 there. The macro has no outer braces, which lets a row append its own
// pairs, as format 6 does from offset 64 on.
#define V5_TAIL                                                                    \
  {fi_engine_type, 56}, {fi_engine_id, 57}, {fi_src_mask, 58}, {fi_dst_mask, 59}, \
      {fi_src_as, 60}, {fi_dst_as, 62}
// The first 36 bytes of the aggregation layouts that carry dFlows.
#define V8_HEAD(sys, ex)                                                          \
  {fi_unix_secs, 0}, {fi_unix_nsecs, 4}, {fi_sysuptime, sys}, {fi_exaddr, ex},    \
      {fi_dflows, 16}, {fi_dpkts, 20}, {fi_doctets, 24}, {fi_first, 28}, {fi_last, 32}
// ... and of 8.6-8.8, which have no dFlows.
#define V8_HEAD_NOFLOWS                                                           \
  {fi_unix_secs, 0}, {fi_unix_nsecs, 4}, {fi_sysuptime, 8}, {fi_exaddr, 12},      \
      {fi_dpkts, 16}, {fi_doctets, 20}, {fi_first, 24}, {fi_last, 28}

// 8.10 records carry input and output (offsets 40, 42, swapped), but the format's
// xfield set, as flow-tools defines it, lacks them; we keep that set.
const rec_layout layouts[] = {
    make(1, 0, 60, FT_XFIELD_V1_MASK, {V5_COMMON}),
    make(5, 0, 64, FT_XFIELD_V5_MASK, {V5_COMMON}, {V5_TAIL}),
    make(6, 0, 72, FT_XFIELD_V6_MASK, {V5_COMMON},
         {V5_TAIL, {fi_in_encaps, 64}, {fi_out_encaps, 65}, {fi_peer_nexthop, 68}}),
    make(7, 0, 68, FT_XFIELD_V7_MASK, {V5_COMMON}, {V5_TAIL, {fi_router_sc, 64}}),
    make(1005, 0, 72, FT_XFIELD_V1005_MASK, {V5_COMMON},
         {V5_TAIL, {fi_src_tag, 64}, {fi_dst_tag, 68}}),
    make(8, 1, 48, FT_XFIELD_V8_1_MASK, {V8_HEAD(8, 12)},
         {{fi_src_as, 36}, {fi_dst_as, 38}, {fi_input, 40}, {fi_output, 42},
          {fi_engine_type, 44}, {fi_engine_id, 45}}),
    make(8, 2, 48, FT_XFIELD_V8_2_MASK, {V8_HEAD(8, 12)},
         {{fi_prot, 36}, {fi_srcport, 40}, {fi_dstport, 42}, {fi_engine_type, 44},
          {fi_engine_id, 45}}),
    make(8, 3, 48, FT_XFIELD_V8_3_MASK, {V8_HEAD(12, 8)},
         {{fi_srcaddr, 36}, {fi_src_mask, 40}, {fi_src_as, 42}, {fi_input, 44},
          {fi_engine_type, 46}, {fi_engine_id, 47}}),
    make(8, 4, 48, FT_XFIELD_V8_4_MASK, {V8_HEAD(8, 12)},
         {{fi_dstaddr, 36}, {fi_dst_mask, 40}, {fi_engine_type, 42}, {fi_engine_id, 43},
          {fi_dst_as, 44}, {fi_output, 46}}),
    make(8, 5, 56, FT_XFIELD_V8_5_MASK, {V8_HEAD(8, 12)},
         {{fi_srcaddr, 36}, {fi_dstaddr, 40}, {fi_dst_mask, 44}, {fi_src_mask, 45},
          {fi_engine_type, 46}, {fi_engine_id, 47}, {fi_src_as, 48}, {fi_dst_as, 50},
          {fi_input, 52}, {fi_output, 54}}),
    make(8, 6, 52, FT_XFIELD_V8_6_MASK, {V8_HEAD_NOFLOWS},
         {{fi_dstaddr, 32}, {fi_extra_pkts, 36}, {fi_router_sc, 40}, {fi_output, 44},
          {fi_tos, 48}, {fi_marked_tos, 49}, {fi_engine_type, 50}, {fi_engine_id, 51}}),
    make(8, 7, 56, FT_XFIELD_V8_7_MASK, {V8_HEAD_NOFLOWS},
         {{fi_dstaddr, 32}, {fi_srcaddr, 36}, {fi_extra_pkts, 40}, {fi_router_sc, 44},
          {fi_output, 48}, {fi_input, 50}, {fi_tos, 52}, {fi_marked_tos, 53},
          {fi_engine_type, 54}, {fi_engine_id, 55}}),
    make(8, 8, 64, FT_XFIELD_V8_8_MASK, {V8_HEAD_NOFLOWS},
         {{fi_dstaddr, 32}, {fi_srcaddr, 36}, {fi_extra_pkts, 40}, {fi_router_sc, 44},
          {fi_dstport, 48}, {fi_srcport, 50}, {fi_output, 52}, {fi_input, 54},
          {fi_tos, 56}, {fi_marked_tos, 57}, {fi_engine_type, 58}, {fi_engine_id, 59},
          {fi_prot, 60}}),
    make(8, 9, 48, FT_XFIELD_V8_9_MASK, {V8_HEAD(8, 12)},
         {{fi_src_as, 36}, {fi_dst_as, 38}, {fi_input, 40}, {fi_output, 42},
          {fi_engine_type, 44}, {fi_engine_id, 45}, {fi_tos, 46}}),
    make(8, 10, 48, FT_XFIELD_V8_10_MASK, {V8_HEAD(8, 12)},
         {{fi_srcport, 36}, {fi_dstport, 38}, {fi_input, 40}, {fi_output, 42},
          {fi_engine_type, 44}, {fi_engine_id, 45}, {fi_prot, 46}, {fi_tos, 47}}),
    make(8, 11, 48, FT_XFIELD_V8_11_MASK, {V8_HEAD(12, 8)},
         {{fi_srcaddr, 36}, {fi_src_mask, 40}, {fi_tos, 41}, {fi_src_as, 42},
          {fi_input, 44}, {fi_engine_type, 46}, {fi_engine_id, 47}}),
    make(8, 12, 48, FT_XFIELD_V8_12_MASK, {V8_HEAD(12, 8)},
         {{fi_dstaddr, 36}, {fi_output, 40}, {fi_dst_as, 42}, {fi_dst_mask, 44},
          {fi_tos, 45}, {fi_engine_type, 46}, {fi_engine_id, 47}}),
    make(8, 13, 60, FT_XFIELD_V8_13_MASK, {V8_HEAD(8, 12)},
         {{fi_srcaddr, 36}, {fi_dstaddr, 40}, {fi_src_as, 44}, {fi_dst_as, 46},
          {fi_input, 48}, {fi_output, 50}, {fi_dst_mask, 52}, {fi_src_mask, 53},
          {fi_engine_type, 54}, {fi_engine_id, 55}, {fi_tos, 56}}),
    make(8, 14, 60, FT_XFIELD_V8_14_MASK, {V8_HEAD(8, 12)},
         {{fi_srcaddr, 36}, {fi_dstaddr, 40}, {fi_srcport, 44}, {fi_dstport, 46},
          {fi_input, 48}, {fi_output, 50}, {fi_dst_mask, 52}, {fi_src_mask, 53},
          {fi_engine_type, 54}, {fi_engine_id, 55}, {fi_tos, 56}, {fi_prot, 57}}),
};

}  // namespace

// A view of the static table, not a copy: it stays valid for the whole run and can be indexed by
// field_index.
std::span<const ft_field_desc> ft_fields() { return field_table; }

// Linear search over the static table, so the pointer stays valid for the whole run and must not
// be freed. agg_method counts for version 8 only: (5, 3) finds the format 5 layout, while (8, 0)
// and (8, 15) match no row and give nullptr.
const rec_layout* find_layout(std::uint16_t d_version, std::uint8_t agg_method) {
  for (const auto& l : layouts)
    if (l.d_version == d_version && (d_version != 8 || l.agg_method == agg_method))
      return &l;
  return nullptr;
}

// Lists the multi-byte fields the layout has, in field table order rather than by offset; the
// order is harmless because the fields do not overlap. Format 1 gives 15 items: eleven of 4 bytes
// and four of 2 (input, output, srcport, dstport).
swap_plan make_swap_plan(const rec_layout& l) {
  swap_plan p;
  for (int f = 0; f < fi_count; ++f) {
    // Both tests are needed. An absent field's -1 would turn into offset 255 in the cast below,
    // and swap_record treats any width other than 4 as 2, so a one-byte field would trade places
    // with its neighbour.
    if (l.off[f] < 0 || field_table[f].width == 1) continue;
    // The narrowing is harmless as the longest record has 72 bytes, and items has a slot for every
    // field, so n cannot run past it.
    p.items[p.n++] = {static_cast<std::uint8_t>(l.off[f]),
                      static_cast<std::uint8_t>(field_table[f].width)};
  }
  return p;
}

// Written out by hand, since this record has no row in layouts. Its 17 items end at byte 60, the
// value of v1_stream_rec_size; bytes 46-51 and 56-57 are left as they are.
swap_plan v1_stream_swap_plan() {
  // The old record: u32 at 0-19 and 24-39, u16 at 20, 22, 40, 42, 44 (pad), 52, 54, 58.
  constexpr swap_plan::item items[] = {{0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 4},
                                       {20, 2}, {22, 2}, {24, 4}, {28, 4}, {32, 4},
                                       {36, 4}, {40, 2}, {42, 2}, {44, 2}, {52, 2},
                                       {54, 2}, {58, 2}};
  swap_plan p;
  for (auto it : items) p.items[p.n++] = it;
  return p;
}

// Fills o for the format named by ver and returns 0, or -1 if no layout matches. The version is
// copied into o in both cases.
int fts3rec_compute_offsets(fts3rec_offsets* o, const ftver* ver) {
  o->ftv = *ver;
  const rec_layout* l = find_layout(ver->d_version, ver->agg_method);
  if (l == nullptr) {
    // An unknown format gets all bits set and its offset members are not touched, so the return
    // value must be checked before xfields or any offset is used.
    o->xfields = ~std::uint64_t{0};
    return -1;
  }
  o->xfields = l->xfields;
  // Only offsets of fields the format has are written; the others keep what the caller had in o.
  // For format 1, for instance, src_as is not set.
  for (int f = 0; f < fi_count; ++f)
    if (l->off[f] >= 0) o->*(field_table[f].member) = static_cast<std::uint16_t>(l->off[f]);
  return 0;
}

// Size in bytes of one record, including any padding: 56 for version 8 with method 5. An unknown
// format gives 0, which a caller has to rule out before dividing by the size or stepping through a
// buffer with it.
std::size_t ftio_rec_size(const ftver* ver) {
  const rec_layout* l = find_layout(ver->d_version, ver->agg_method);
  return l ? l->size : 0;
}

}  // namespace ft

/*
 * Puts made-up flow records through select_flow and checks which address each is counted for.
 * record() lays the values out at the offsets in `fields`, and select_flow is given the same
 * offsets to read them back. A local source wins, then a local destination, and a record with
 * neither is rejected.
 */
#include "core/count/record_select.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace {

using kavro::local_networks;

// A made-up record layout with every field unaligned.
constexpr std::size_t rec_size = 17;
// Offsets 1, 5, 9 and 13 are each one past a multiple of four, and the last four-byte value ends
// at 17, the record's size.
constexpr kavro::record_fields fields{1, 5, 9, 13, 0};

std::array<std::uint8_t, rec_size> record(std::uint32_t src, std::uint32_t dst, std::uint32_t octets,
                                          std::uint32_t packets) {
  std::array<std::uint8_t, rec_size> r{};
  // Copied with memcpy, as a store through a uint32_t pointer at these offsets could be
  // misaligned. The values go in the host's byte order.
  std::memcpy(r.data() + fields.srcaddr, &src, 4);
  std::memcpy(r.data() + fields.dstaddr, &dst, 4);
  std::memcpy(r.data() + fields.doctets, &octets, 4);
  std::memcpy(r.data() + fields.dpkts, &packets, 4);
  return r;
}

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(RecordSelect, SourceFirstThenDestinationElseRejected) {
  const local_networks ten;
  std::vector<kavro::prefix> ps = {{ip(10, 0, 0, 0), 8}, {ip(100, 64, 0, 0), 10}, {ip(203, 0, 113, 0), 24}};
  const local_networks three = local_networks::of(ps).value();
  struct sel_case {
    // A reference, so both networks must outlive the cases.
    const local_networks& nets;
    std::uint32_t src, dst;
    bool accepted;
    std::uint32_t ip;
  };
  const std::vector<sel_case> cases = {
      {ten, ip(10, 0, 0, 5), ip(8, 8, 8, 8), true, ip(10, 0, 0, 5)},
      {ten, ip(1, 2, 3, 4), ip(10, 0, 0, 3), true, ip(10, 0, 0, 3)},
      {ten, ip(10, 0, 0, 8), ip(10, 0, 0, 3), true, ip(10, 0, 0, 8)},  // both local: the source
      {ten, ip(9, 255, 255, 255), ip(11, 0, 0, 0), false, 0},
      {ten, ip(10, 0, 0, 0), 0, true, ip(10, 0, 0, 0)},
      {ten, 0, ip(10, 255, 255, 255), true, ip(10, 255, 255, 255)},
      {ten, 0, 0xFFFFFFFF, false, 0},
      {ten, ip(100, 64, 0, 1), ip(8, 8, 8, 8), false, 0},
      {three, ip(100, 64, 0, 1), ip(10, 0, 0, 1), true, ip(100, 64, 0, 1)},
      {three, ip(8, 8, 8, 8), ip(203, 0, 113, 255), true, ip(203, 0, 113, 255)},
      {three, ip(203, 0, 114, 0), ip(100, 128, 0, 0), false, 0},
      {three, ip(100, 127, 255, 255), ip(100, 63, 255, 255), true, ip(100, 127, 255, 255)},
  };
  for (const sel_case& c : cases) {
    SCOPED_TRACE(kavro::dotted(c.src) + " -> " + kavro::dotted(c.dst));
    const auto r = record(c.src, c.dst, 1500, 3);
    kavro::flow_counts f;
    EXPECT_EQ(kavro::select_flow(f, r.data(), fields, c.nets), c.accepted);
    // A rejected record's 0 address only fills the table: what select_flow leaves in f then is not
    // checked.
    if (c.accepted) {
      EXPECT_EQ(f.ip, c.ip);
      EXPECT_EQ(f.octets, 1500u);
      EXPECT_EQ(f.packets, 3u);
    }
  }
}

}  // namespace

/*
 * Checks how network prefixes become a dense numbering of addresses, and which prefixes are
 * refused. Text goes through parse_prefix, and the prefixes together through local_networks::of,
 * which settles order, overlap and adjacency into ranges; slot() then gives an address its place
 * among all the addresses held, or not_local. The probes sit mostly at the edges of ranges, where
 * a wrong mask or offset would show. Both steps report bad input as an error rather than a value.
 */
#include "core/count/local_networks.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/text.h"

namespace {

using kavro::local_networks;
using kavro::prefix;

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

local_networks networks(const std::vector<std::string>& texts) {
  std::vector<prefix> ps;
  for (const std::string& t : texts) {
    auto p = kavro::parse_prefix(t);
    EXPECT_TRUE(p) << t;
    if (p) ps.push_back(*p);
  }
  auto n = local_networks::of(ps);
  EXPECT_TRUE(n);
  return std::move(n).value();
}

TEST(LocalNetworks, PrefixTextIsCheckedWhole) {
  struct bad_case {
    std::string text, message;
  };
  const std::vector<bad_case> bad = {
      {"", "empty network prefix (expected A.B.C.D/N)"},
      {"10.0.0.1/8", "network prefix '10.0.0.1/8': host bits are set (the network is 10.0.0.0/8)"},
      {"10.0.0.0/33", "network prefix '10.0.0.0/33': length 33 is over 32"},
      {"10.256.0.0/16", "network prefix '10.256.0.0/16': octet 256 is over 255"},
      {"10.0.0.0", "network prefix '10.0.0.0': the length is missing (expected A.B.C.D/N)"},
      {"10.0.0/8", "network prefix '10.0.0/8': expected A.B.C.D/N"},
      {"10.0.0.0/", "network prefix '10.0.0.0/': expected A.B.C.D/N"},
      {"10.0.0.0/8x", "network prefix '10.0.0.0/8x': expected A.B.C.D/N"},
      {"ten/8", "network prefix 'ten/8': expected A.B.C.D/N"},
      {"10.0.0.0/-8", "network prefix '10.0.0.0/-8': expected A.B.C.D/N"},
      {" 10.0.0.0/8", "network prefix ' 10.0.0.0/8': expected A.B.C.D/N"},
  };
  for (const bad_case& c : bad) {
    SCOPED_TRACE(c.text);
    auto p = kavro::parse_prefix(c.text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, kavro::failure_kind::usage);
    EXPECT_EQ(p.error().message, c.message);
  }
  auto p = kavro::parse_prefix("100.64.0.0/10");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, ip(100, 64, 0, 0));
  EXPECT_EQ(p->length, 10u);
}

TEST(LocalNetworks, SlotsNumberTheLocalAddressesInAscendingOrder) {
  // Overlapping, repeated and adjacent prefixes, given out of order, every level
  // of the lookup tables: /10, /24, /28, /32 and a /7 over two first bytes.
  const local_networks n = networks({"203.0.113.0/24", "100.64.0.0/10", "100.64.0.0/12", "203.0.113.0/24",
                                     "192.0.2.16/28", "192.0.2.32/32", "192.0.2.33/32", "8.0.0.0/7"});
  // The /28 and the two /32s after it are adjacent: one range.
  ASSERT_EQ(n.ranges().size(), 4u);
  // The /7 holds 2^25 addresses and the /10 2^22; the /12 inside it and the repeated /24 add
  // nothing. The /28 and the two /32s give 18, the /24 256.
  const std::uint64_t want = (1u << 25) + (1u << 22) + 16 + 2 + 256;
  EXPECT_EQ(n.size(), want);
  struct probe {
    std::uint32_t ip;
    std::uint32_t slot;
  };
  const std::uint32_t none = local_networks::not_local;
  const std::vector<probe> probes = {
      {ip(7, 255, 255, 255), none},
      {ip(8, 0, 0, 0), 0},
      {ip(9, 255, 255, 255), (1u << 25) - 1},
      {ip(10, 0, 0, 0), none},
      {ip(100, 63, 255, 255), none},
      {ip(100, 64, 0, 0), 1u << 25},
      {ip(100, 127, 255, 255), (1u << 25) + (1u << 22) - 1},
      {ip(100, 128, 0, 0), none},
      {ip(192, 0, 2, 15), none},
      {ip(192, 0, 2, 16), (1u << 25) + (1u << 22)},
      {ip(192, 0, 2, 31), (1u << 25) + (1u << 22) + 15},
      {ip(192, 0, 2, 32), (1u << 25) + (1u << 22) + 16},
      {ip(192, 0, 2, 33), (1u << 25) + (1u << 22) + 17},
      {ip(192, 0, 2, 34), none},
      {ip(203, 0, 113, 0), (1u << 25) + (1u << 22) + 18},
      {ip(203, 0, 113, 255), want - 1},
      {ip(203, 0, 114, 0), none},
      {0, none},
      {0xFFFFFFFF, none},
  };
  for (const probe& p : probes) {
    SCOPED_TRACE(kavro::dotted(p.ip));
    EXPECT_EQ(n.slot(p.ip), p.slot);
    EXPECT_EQ(n.contains(p.ip), p.slot != none);
  }
}

TEST(LocalNetworks, DefaultIsTenSlashEight) {
  const local_networks n;
  EXPECT_TRUE(n.is_default());
  EXPECT_EQ(n.size(), 1u << 24);
  EXPECT_FALSE(n.contains(ip(9, 255, 255, 255)));
  EXPECT_EQ(n.slot(ip(10, 0, 0, 0)), 0u);
  EXPECT_EQ(n.slot(ip(10, 255, 255, 255)), (1u << 24) - 1);
  EXPECT_FALSE(n.contains(ip(11, 0, 0, 0)));
  EXPECT_TRUE(networks({"10.0.0.0/9", "10.128.0.0/9"}).is_default());
}

TEST(LocalNetworks, AtMostFourSlashEights) {
  EXPECT_EQ(networks({"10.0.0.0/8", "11.0.0.0/8", "100.0.0.0/8", "172.0.0.0/8"}).size(), 1u << 26);
  // Four /8s reach the limit of 4 * 2^24 = 67108864 exactly, and the single /32 goes one past it.
  const std::vector<prefix> five = {
      {ip(10, 0, 0, 0), 8}, {ip(12, 0, 0, 0), 8}, {ip(14, 0, 0, 0), 8}, {ip(16, 0, 0, 0), 8}, {ip(18, 0, 0, 0), 32}};
  auto n = local_networks::of(five);
  ASSERT_FALSE(n);
  EXPECT_EQ(
      n.error().message,
      "the local networks hold 67108865 addresses, more than the 67108864 (four /8 networks) that can be counted");
  // A /0 holds 2^32 addresses, which a 32-bit count would wrap to 0 and let through.
  EXPECT_FALSE(local_networks::of(std::vector<prefix>{{0, 0}}));
}

}  // namespace

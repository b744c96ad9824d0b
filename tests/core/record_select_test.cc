#include "core/record_select.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// A made-up record layout with every field unaligned.
constexpr std::size_t rec_size = 17;
ft::fts3rec_offsets layout() {
  ft::fts3rec_offsets o;
  o.srcaddr = 1;
  o.dstaddr = 5;
  o.dOctets = 9;
  o.dPkts = 13;
  return o;
}

std::array<unsigned char, rec_size> record(std::uint32_t src, std::uint32_t dst,
                                           std::uint32_t octets, std::uint32_t packets) {
  std::array<unsigned char, rec_size> r{};
  const ft::fts3rec_offsets o = layout();
  std::memcpy(r.data() + o.srcaddr, &src, 4);
  std::memcpy(r.data() + o.dstaddr, &dst, 4);
  std::memcpy(r.data() + o.dOctets, &octets, 4);
  std::memcpy(r.data() + o.dPkts, &packets, 4);
  return r;
}

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

struct flow {
  std::uint32_t src, dst, octets, packets;
};
struct node {
  std::uint32_t ip, abon_id;
  std::uint64_t octets, packets;
  bool operator==(const node&) const = default;
};

TEST(RecordSelect, SourceFirstThenDestinationElseRejected) {
  const ft::fts3rec_offsets o = layout();
  struct sel_case {
    flow f;
    bool accepted;
    std::uint32_t ip;
  };
  const std::vector<sel_case> cases = {
      {{ip(10, 0, 0, 5), ip(8, 8, 8, 8), 5000, 40}, true, ip(10, 0, 0, 5)},
      {{ip(1, 2, 3, 4), ip(10, 0, 0, 3), 1500, 3}, true, ip(10, 0, 0, 3)},
      {{ip(10, 0, 0, 8), ip(10, 0, 0, 3), 777, 7}, true, ip(10, 0, 0, 8)},
      {{ip(9, 255, 255, 255), ip(11, 0, 0, 0), 62, 1}, false, 0},
      {{ip(10, 0, 0, 0), 0, 1, 1}, true, ip(10, 0, 0, 0)},
      {{0, ip(10, 255, 255, 255), 1, 1}, true, ip(10, 255, 255, 255)},
      {{0, 0xFFFFFFFF, 1, 1}, false, 0},
  };
  for (const sel_case& c : cases) {
    SCOPED_TRACE(c.f.src);
    const auto r = record(c.f.src, c.f.dst, c.f.octets, c.f.packets);
    kavro::flow_counts item{111, 222, 333};
    EXPECT_EQ(kavro::fill_item_data(item, r.data(), o), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(item.ip, c.ip);
      EXPECT_EQ(item.octets, c.f.octets);
      EXPECT_EQ(item.packets, c.f.packets);
    } else {
      EXPECT_EQ(item.ip, 111u);  // a rejected record leaves the item alone
      EXPECT_EQ(item.octets, 222u);
    }
  }
}

std::vector<node> count(const std::string& table_text, const std::vector<flow>& flows) {
  const kavro::load_result t = kavro::load_user_ip_table(table_text, "t.txt");
  EXPECT_EQ(t.status, 0) << t.error;
  kavro::address_tree tree;
  EXPECT_TRUE(kavro::tree_init(tree));
  for (const flow& f : flows) {
    const auto r = record(f.src, f.dst, f.octets, f.packets);
    kavro::count_record(tree, t.table, r.data(), layout());
  }
  std::vector<node> got;  // in arrival order
  for (const kavro::tree_item& n : tree.nodes) got.push_back({n.ip, n.abon_id, n.octets, n.packets});
  return got;
}

TEST(RecordSelect, SubscriberIsThatOfTheAcceptedAddressAlone) {
  const std::uint32_t a = ip(10, 0, 0, 5), b = ip(10, 0, 0, 3), c = ip(10, 0, 0, 8);
  const std::uint32_t remote = ip(8, 8, 8, 8), remote2 = ip(1, 1, 1, 1);
  const std::string table = "count: 5\n" + std::to_string(a) + "-7\n" +
                            std::to_string(remote) + "-99\n" +   // a remote end in the table
                            std::to_string(remote2) + "-98\n" +
                            std::to_string(c) + "-1\n" + std::to_string(c) + "-9\n";  // last wins
  const std::vector<flow> flows = {
      {remote2, remote, 10, 1},  // neither local, both in the table: rejected, leaves nothing
      {b, remote, 100, 1},       // b is not in the table: 0, not 99 nor a carried-over id
      {a, remote, 5000, 40},
      {remote, c, 800, 6},       // counted for the destination c
      {a, b, 1, 1},              // both local: counts for the source
      {b, remote2, 50, 2},
  };
  EXPECT_EQ(count(table, flows), (std::vector<node>{
                                     {b, 0, 150, 3},
                                     {a, 7, 5001, 41},
                                     {c, 9, 800, 6},
                                 }));
}

TEST(RecordSelect, SumsDoNotWrapAt32Bits) {
  const std::uint32_t a = ip(10, 0, 0, 11);
  const std::vector<flow> flows = {
      {a, 0, 4294967295u, 4294967295u},
      {a, 0, 4294967294u, 1},
      {0, a, 4294967295u, 3},
  };
  EXPECT_EQ(count("count: 1\n1-1\n", flows),
            (std::vector<node>{{a, 0, 3ull * 4294967295u - 1, 4294967299ull}}));
}

}  // namespace

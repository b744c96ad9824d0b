#include "core/record_select.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "run_cmd.h"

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
    kavro::count_record(tree, r.data(), layout());
  }
  kavro::assign_subscribers(tree, t.table);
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

// count_stream (batched, prefetching, with the index changing form part way) and
// count_stream_threaded must fold a stream exactly as count_record does record by
// record: same nodes in the same arrival order, same sums and subscribers.
TEST(RecordSelect, StreamLoopFoldsAsRecordByRecord) {
  std::mt19937 gen(7);
  const auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
  const auto local_ip = [](std::uint32_t k) { return 0x0A000000u | ((k * 2654435761u) & 0xFFFFFF); };
  std::string table = "count: 3000\n";  // the first 3000 addresses have subscribers
  for (std::uint32_t k = 0; k < 3000; ++k)
    table += std::to_string(local_ip(k)) + "-" + std::to_string(k + 1) + "\n";
  const kavro::load_result t = kavro::load_user_ip_table(table, "t.txt");
  ASSERT_EQ(t.status, 0) << t.error;
  std::vector<flow> flows;
  for (int i = 0; i < 60000; ++i) {
    // Few addresses at first, then many new ones; some records with no local end.
    const std::uint32_t range = i < 20000 ? 500 : 1u << 24;
    const std::uint32_t local = local_ip(rng() % range);
    const std::uint32_t remote = 0x50000000u + rng() % 1000;
    switch (rng() % 7) {
      case 0: flows.push_back({remote, remote + 1, 5, 1}); break;
      case 1: case 2: case 3: flows.push_back({local, remote, rng(), rng()}); break;
      default: flows.push_back({remote, local, rng() % 100000, rng() % 100}); break;
    }
  }

  test_support::temp_dir dir;
  const std::string path = (dir / "s.ft").string();
  ft::ftver ver;
  ver.s_version = 3;
  ver.d_version = 5;
  ft::fts3rec_offsets o;
  ft::fts3rec_compute_offsets(&o, &ver);
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ft::ftio io;
    ASSERT_EQ(ft::ftio_init_write(&io, fd, ft::ftio_write_options{}), 0);
    std::vector<unsigned char> rec(ft::ftio_rec_size(&ver));
    for (const flow& f : flows) {
      std::memcpy(rec.data() + o.srcaddr, &f.src, 4);
      std::memcpy(rec.data() + o.dstaddr, &f.dst, 4);
      std::memcpy(rec.data() + o.dOctets, &f.octets, 4);
      std::memcpy(rec.data() + o.dPkts, &f.packets, 4);
      ASSERT_EQ(ft::ftio_write(&io, rec.data()), 0);
    }
    ASSERT_EQ(ft::ftio_close(&io), 0);
  }

  kavro::address_tree want;
  ASSERT_TRUE(kavro::tree_init(want));
  for (const flow& f : flows) {
    const auto r = record(f.src, f.dst, f.octets, f.packets);
    kavro::count_record(want, r.data(), layout());
  }
  kavro::assign_subscribers(want, t.table);
  ASSERT_GT(want.nodes.size(), 30000u);
  for (const std::size_t flat_from : {std::size_t{0}, std::size_t{700}, kavro::flat_index_from}) {
    for (const bool threaded : {false, true}) {
      SCOPED_TRACE(testing::Message() << "flat from " << flat_from << (threaded ? ", threaded" : ""));
      const int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ft::ftio io;
      ASSERT_EQ(ft::ftio_init(&io, fd, ft::FT_IO_FLAG_READ), 0);
      kavro::address_tree tree;
      ASSERT_TRUE(kavro::tree_init(tree, flat_from));
      if (threaded) kavro::count_stream_threaded(tree, &io, o);
      else kavro::count_stream(tree, &io, o);
      kavro::assign_subscribers(tree, t.table);
      EXPECT_EQ(ft::ftio_end_reason(&io), ft::ftio_end::eof);
      EXPECT_EQ(ft::ftio_close(&io), 0);
      EXPECT_EQ(tree.slots.addr != nullptr, flat_from < want.nodes.size());
      ASSERT_EQ(tree.nodes.size(), want.nodes.size());
      for (std::size_t i = 0; i < want.nodes.size(); ++i) {
        const kavro::tree_item& a = tree.nodes[i];
        const kavro::tree_item& b = want.nodes[i];
        ASSERT_EQ(node({a.ip, a.abon_id, a.octets, a.packets}),
                  node({b.ip, b.abon_id, b.octets, b.packets}))
            << "node " << i;
      }
    }
  }
}

}  // namespace

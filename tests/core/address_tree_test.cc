#include "core/count/address_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

using kavro::address_counter;
using kavro::address_tree;
using kavro::local_networks;

// The plain search tree the arrival order builds, by walking from the root per
// insertion, and its post-order by the two-stack method.
std::vector<std::uint32_t> reference_post_order(const std::vector<std::uint32_t>& arrivals) {
  struct ref_node {
    std::uint32_t ip;
    int left = -1, right = -1;
  };
  std::vector<ref_node> t;
  for (const std::uint32_t ip : arrivals) {
    if (t.empty()) {
      t.push_back({ip});
      continue;
    }
    int cur = 0;
    for (;;) {
      if (ip == t[cur].ip) break;
      int& next = ip < t[cur].ip ? t[cur].left : t[cur].right;
      if (next < 0) {
        next = static_cast<int>(t.size());
        t.push_back({ip});
        break;
      }
      cur = next;
    }
  }
  std::vector<std::uint32_t> out;
  if (t.empty()) return out;
  std::vector<int> stack{0};
  while (!stack.empty()) {
    const int n = stack.back();
    stack.pop_back();
    out.push_back(t[n].ip);
    if (t[n].left >= 0) stack.push_back(t[n].left);
    if (t[n].right >= 0) stack.push_back(t[n].right);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::uint32_t> post_order(const std::vector<std::uint32_t>& arrivals, const local_networks& nets,
                                      std::size_t flat_from) {
  address_counter c(nets, flat_from);
  for (const std::uint32_t ip : arrivals) c.add(std::vector<kavro::flow_counts>{{ip, 1, 1}});
  c.flush();
  const address_tree tree(c.nodes(), c.index());
  std::vector<std::uint32_t> out;
  tree.for_each_post_order([&](std::uint32_t k) { out.push_back(c.nodes()[k].ip); });
  return out;
}

TEST(AddressTree, PostOrderIsThatOfTheArrivalOrderSearchTree) {
  std::mt19937 rng(12345);
  std::vector<std::uint32_t> random_order;
  for (int i = 0; i < 50000; ++i) random_order.push_back(0x0A000000u | (rng() & 0xFFFFFF));
  for (int i = 0; i < 5000; ++i) random_order.push_back(random_order[rng() % random_order.size()]);
  std::vector<std::uint32_t> ascending(10000);
  std::iota(ascending.begin(), ascending.end(), 0x0A000000u);
  std::vector<std::uint32_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::uint32_t> zigzag;  // alternately from both ends
  for (std::size_t i = 0; i < ascending.size() / 2; ++i) {
    zigzag.push_back(ascending[i]);
    zigzag.push_back(ascending[ascending.size() - 1 - i]);
  }
  const std::vector<std::pair<const char*, std::vector<std::uint32_t>>> cases = {
      {"worked example", {0x0A000005, 0x0A000003, 0x0A000008, 0x0A000005}},
      {"one address", {0x0AFFFFFF}},
      {"random with repeats", random_order},
      {"ascending", ascending},
      {"descending", descending},
      {"zigzag", zigzag},
  };
  const local_networks nets;
  for (const auto& [what, arrivals] : cases) {
    SCOPED_TRACE(what);
    const std::vector<std::uint32_t> want = reference_post_order(arrivals);
    // Sorted (hash form), walked (flat form from the start), and the flat form
    // taking over part way.
    for (const std::size_t flat_from : {kavro::address_index::default_flat_from, std::size_t{0}, std::size_t{3000}}) {
      SCOPED_TRACE(flat_from);
      EXPECT_EQ(post_order(arrivals, nets, flat_from), want);
    }
  }
  EXPECT_EQ(post_order({0x0A000005, 0x0A000003, 0x0A000008}, nets, kavro::address_index::default_flat_from),
            (std::vector<std::uint32_t>{0x0A000003, 0x0A000008, 0x0A000005}));
  EXPECT_TRUE(post_order({}, nets, 0).empty());
}

TEST(AddressTree, FlatIndexOverSeveralNetworksWalksInAddressOrder) {
  // Ranges laid end to end in the flat index: walking it must still give
  // ascending addresses, whatever order the networks were given in.
  std::vector<kavro::prefix> ps = {{0xCB007100u, 24}, {0x0A000000u, 8}, {0x64400000u, 10}};
  const local_networks nets = local_networks::of(ps).value();
  std::mt19937 rng(5);
  std::vector<std::uint32_t> arrivals;
  for (int i = 0; i < 20000; ++i) {
    const kavro::address_range& r = nets.ranges()[rng() % 3];
    arrivals.push_back(r.first + static_cast<std::uint32_t>(rng() % r.size()));
  }
  EXPECT_EQ(post_order(arrivals, nets, 0), reference_post_order(arrivals));
}

// Every local address, first seen in ascending order: the tree is one chain of
// 2^24 nodes. Linking and walking it must neither recurse nor cost n^2.
TEST(AddressTreeSlow, AChainOfEveryLocalAddressIsLinkedAndWalkedWhole) {
  const local_networks nets;
  address_counter c(nets);
  std::vector<kavro::flow_counts> batch;
  for (std::uint32_t i = 0; i < (1u << 24); i += 64) {
    batch.clear();
    for (std::uint32_t j = 0; j < 64; ++j) batch.push_back({0x0A000000u | (i + j), 1, 1});
    c.add(batch);
  }
  c.flush();
  const address_tree tree(c.nodes(), c.index());
  std::uint32_t expect = 0x0AFFFFFF;  // post-order of a right chain: descending
  std::uint64_t visited = 0;
  bool in_order = true;
  tree.for_each_post_order([&](std::uint32_t k) {
    in_order = in_order && c.nodes()[k].ip == expect && c.nodes()[k].octets == 1;
    --expect;
    ++visited;
  });
  EXPECT_TRUE(in_order);
  EXPECT_EQ(visited, 1u << 24);
}

}  // namespace

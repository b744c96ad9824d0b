#include "core/address_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

using kavro::address_tree;
using kavro::key_order;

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

void visit_ip(const kavro::tree_item& n, void* ctx) {
  static_cast<std::vector<std::uint32_t>*>(ctx)->push_back(n.ip);
}

std::vector<std::uint32_t> post_order(const std::vector<std::uint32_t>& arrivals, key_order how,
                                      std::size_t flat_from = kavro::flat_index_from) {
  address_tree tree;
  EXPECT_TRUE(kavro::tree_init(tree, flat_from));
  for (const std::uint32_t ip : arrivals)
    if (kavro::tree_find_item(tree, ip) == nullptr) kavro::tree_allocate_new(tree, ip, 0);
  kavro::tree_link(tree, how);
  std::vector<std::uint32_t> out;
  kavro::tree_bypass_leafs(tree, visit_ip, &out);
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
  for (const auto& [what, arrivals] : cases) {
    SCOPED_TRACE(what);
    const std::vector<std::uint32_t> want = reference_post_order(arrivals);
    EXPECT_EQ(post_order(arrivals, key_order::sort_nodes), want);
    EXPECT_EQ(post_order(arrivals, key_order::walk_index), want);
    // The flat index from the start, and taking over part way (after the hash form
    // has grown a few times).
    for (const std::size_t flat_from : {std::size_t{0}, std::size_t{3000}}) {
      SCOPED_TRACE(flat_from);
      EXPECT_EQ(post_order(arrivals, key_order::sort_nodes, flat_from), want);
      EXPECT_EQ(post_order(arrivals, key_order::walk_index, flat_from), want);
      EXPECT_EQ(post_order(arrivals, key_order::automatic, flat_from), want);
    }
  }
  EXPECT_EQ(post_order({0x0A000005, 0x0A000003, 0x0A000008}, key_order::automatic),
            (std::vector<std::uint32_t>{0x0A000003, 0x0A000008, 0x0A000005}));
}

TEST(AddressTree, EmptyTreeVisitsNothing) {
  EXPECT_TRUE(post_order({}, key_order::automatic).empty());
}

// Every local address, first seen in ascending order: the tree is one chain of
// 2^24 nodes. Linking and walking it must neither recurse nor cost n^2.
TEST(AddressTree, FullAscendingSweepOfTheLocalNetwork) {
  address_tree tree;
  ASSERT_TRUE(kavro::tree_init(tree));
  for (std::uint32_t i = 0; i < (1u << 24); ++i) {
    const std::uint32_t ip = 0x0A000000u | i;
    kavro::tree_item* n = kavro::tree_find_item(tree, ip);
    if (n == nullptr) n = &kavro::tree_allocate_new(tree, ip, i);
    n->octets += 1;
  }
  kavro::tree_link(tree);
  struct check {
    std::uint32_t expect = 0x0AFFFFFF;  // post-order of a right chain: descending
    std::uint64_t visited = 0;
    bool in_order = true;
  } c;
  kavro::tree_bypass_leafs(
      tree,
      [](const kavro::tree_item& n, void* ctx) {
        auto& k = *static_cast<check*>(ctx);
        k.in_order = k.in_order && n.ip == k.expect && n.octets == 1;
        --k.expect;
        ++k.visited;
      },
      &c);
  EXPECT_TRUE(c.in_order);
  EXPECT_EQ(c.visited, 1u << 24);
}

}  // namespace

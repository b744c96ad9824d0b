// The address tree: the binary search tree keyed by address that inserting the
// addresses in order of arrival would build (the first address is the root). The
// writers visit it in post-order, so its shape fixes the order of the output.
//
// Walking from the root per record would cost a walk as deep as the tree (a chain,
// for addresses arriving in ascending order). Instead the nodes are counted in
// order of arrival and the links are built once, at the end, in linear time after
// a sort, without recursion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/count/address_counter.h"
#include "core/count/address_index.h"

namespace kavro {

class address_tree {
 public:
  static constexpr std::uint32_t none = 0xFFFFFFFFu;

  // The tree over nodes (in order of arrival). Their numbers in address order
  // are `address_order` when given, else the index's when it lists them (the
  // flat form); otherwise the nodes are sorted.
  address_tree(std::span<const address_node> nodes, const address_index& index,
               std::span<const std::uint32_t> address_order = {});

  std::uint32_t left(std::uint32_t n) const { return links_[n].left; }
  std::uint32_t right(std::uint32_t n) const { return links_[n].right; }
  std::size_t size() const { return links_.size(); }

  // The node numbers in post-order, for writers that go over it more than once
  // or want to look ahead.
  std::vector<std::uint32_t> post_order() const {
    std::vector<std::uint32_t> order;
    order.reserve(links_.size());
    for_each_post_order([&](std::uint32_t n) { order.push_back(n); });
    return order;
  }

  // Calls visit(node number) for every node: left subtree, right subtree, node;
  // the root last. Iterative: the depth of the tree costs heap, not stack.
  template <typename Visit>
  void for_each_post_order(Visit visit) const {
    if (links_.empty()) return;
    std::vector<std::uint32_t> path;  // from the root to the current node
    std::uint32_t cur = 0;            // the root
    std::uint32_t last = none;        // the node visited last
    while (cur != none || !path.empty()) {
      if (cur != none) {
        path.push_back(cur);
        cur = links_[cur].left;
        continue;
      }
      const std::uint32_t top = path.back();
      const std::uint32_t r = links_[top].right;
      if (r != none && r != last) {
        cur = r;
      } else {
        visit(top);
        last = top;
        path.pop_back();
      }
    }
  }

 private:
  struct link {
    std::uint32_t left = none;
    std::uint32_t right = none;
  };
  std::vector<link> links_;
};

}  // namespace kavro

#include "core/count/address_tree.h"

#include <algorithm>

namespace kavro {

address_tree::address_tree(std::span<const address_node> nodes, const address_index& index,
                           std::span<const std::uint32_t> address_order) {
  const std::size_t n = nodes.size();
  links_.assign(n, link{});

  // Node numbers in ascending address order: a sweep of the flat index costs its
  // entries, sorting n log n; the index takes the sweep where it has the entries.
  std::vector<std::uint32_t> sorted;
  std::span<const std::uint32_t> order = address_order;
  if (order.size() != n) {
    if (!index.in_address_order(sorted)) {
      sorted.resize(n);
      for (std::uint32_t i = 0; i < n; ++i) sorted[i] = i;
      std::sort(sorted.begin(), sorted.end(),
                [&](std::uint32_t a, std::uint32_t b) { return nodes[a].ip < nodes[b].ip; });
    }
    order = sorted;
  }

  // A search tree built by inserting keys in arrival order has the shape of the
  // Cartesian tree of the keys with the arrival number as (min-)heap priority: a
  // node's parent is the later-arrived of its nearest earlier-arrived neighbours
  // in key order. One stack pass over the keys in order builds it.
  std::vector<std::uint32_t> stack;
  stack.reserve(64);
  for (const std::uint32_t x : order) {
    std::uint32_t last = none;
    while (!stack.empty() && stack.back() > x) {
      last = stack.back();
      stack.pop_back();
    }
    links_[x].left = last;
    if (!stack.empty()) links_[stack.back()].right = x;
    stack.push_back(x);
  }
}

}  // namespace kavro

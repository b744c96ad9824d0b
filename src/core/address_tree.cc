#include "core/address_tree.h"

#include <sys/mman.h>

#include <algorithm>
#include <utility>

namespace kavro {

anon_map::anon_map(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p != MAP_FAILED) {
    addr = p;
    size = bytes;
  }
}

anon_map::~anon_map() {
  if (addr != nullptr) munmap(addr, size);
}

anon_map::anon_map(anon_map&& o) noexcept
    : addr(std::exchange(o.addr, nullptr)), size(std::exchange(o.size, 0)) {}

anon_map& anon_map::operator=(anon_map&& o) noexcept {
  if (this != &o) {
    if (addr != nullptr) munmap(addr, size);
    addr = std::exchange(o.addr, nullptr);
    size = std::exchange(o.size, 0);
  }
  return *this;
}

bool tree_init(address_tree& tree) {
  tree.nodes.clear();
  tree.linked = false;
  tree.slots = anon_map((~local_mask + std::size_t{1}) * sizeof(std::uint32_t));
  return tree.slots.addr != nullptr;
}

tree_item& tree_allocate_new(address_tree& tree, std::uint32_t ip, std::uint32_t abon_id) {
  tree.nodes.push_back(tree_item{0, 0, abon_id, ip, 0, 0});
  static_cast<std::uint32_t*>(tree.slots.addr)[ip & ~local_mask] =
      static_cast<std::uint32_t>(tree.nodes.size());
  tree.linked = false;
  return tree.nodes.back();
}

void tree_link(address_tree& tree, key_order how) {
  std::vector<tree_item>& nodes = tree.nodes;
  const std::size_t n = nodes.size();
  for (tree_item& t : nodes) t.left = t.right = 0;

  // Node numbers in ascending address order: sorting costs n log n, a sweep of the
  // index costs its 2^24 slots; take the cheaper.
  if (how == key_order::automatic)
    how = n >= (std::size_t{1} << 18) ? key_order::walk_index : key_order::sort_nodes;
  std::vector<std::uint32_t> order;
  order.reserve(n);
  if (how == key_order::walk_index) {
    const auto* slot = static_cast<const std::uint32_t*>(tree.slots.addr);
    const std::size_t slots = tree.slots.size / sizeof(std::uint32_t);
    for (std::size_t i = 0; i < slots && order.size() < n; ++i)
      if (slot[i] != 0) order.push_back(slot[i] - 1);
  } else {
    for (std::uint32_t i = 0; i < n; ++i) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return nodes[a].ip < nodes[b].ip; });
  }

  // A search tree built by inserting keys in arrival order has the shape of the
  // Cartesian tree of the keys with the arrival number as (min-)heap priority: a
  // node's parent is the later-arrived of its nearest earlier-arrived neighbours in
  // key order. The node number is the arrival number. One stack pass builds it.
  std::vector<std::uint32_t> stack;
  stack.reserve(64);
  for (const std::uint32_t x : order) {
    std::uint32_t last = 0;
    while (!stack.empty() && stack.back() > x) {
      last = stack.back() + 1;
      stack.pop_back();
    }
    nodes[x].left = last;
    if (!stack.empty()) nodes[stack.back()].right = x + 1;
    stack.push_back(x);
  }
  tree.linked = true;
}

void tree_bypass_leafs(const address_tree& tree, tree_visitor visit, void* context) {
  const std::vector<tree_item>& nodes = tree.nodes;
  if (nodes.empty()) return;
  std::vector<std::uint32_t> stack;  // node numbers + 1 on the path from the root
  std::uint32_t cur = 1;             // the root
  std::uint32_t last = 0;            // last node visited
  while (cur != 0 || !stack.empty()) {
    if (cur != 0) {
      stack.push_back(cur);
      cur = nodes[cur - 1].left;
      continue;
    }
    const std::uint32_t top = stack.back();
    const std::uint32_t right = nodes[top - 1].right;
    if (right != 0 && right != last) {
      cur = right;
    } else {
      visit(nodes[top - 1], context);
      last = top;
      stack.pop_back();
    }
  }
}

}  // namespace kavro

#include "core/address_tree.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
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

namespace {

constexpr std::size_t flat_slots = ~local_mask + std::size_t{1};
constexpr std::size_t first_hash_size = 1024;

void hash_put(std::vector<addr_slot>& hash, unsigned shift, std::uint32_t ip, std::uint32_t node) {
  const std::size_t mask = hash.size() - 1;
  std::size_t i = tree_hash_home(ip, shift);
  while (hash[i].ip != 0) i = (i + 1) & mask;
  hash[i] = addr_slot{ip, node};
}

// The flat form, filled from the nodes. False (the hash form kept) when its
// memory cannot be had.
bool move_to_flat(address_tree& tree) {
  anon_map flat(flat_slots * sizeof(std::uint32_t));
  if (flat.addr == nullptr) return false;
  auto* slot = static_cast<std::uint32_t*>(flat.addr);
  for (std::size_t i = 0; i < tree.nodes.size(); ++i)
    slot[tree.nodes[i].ip & ~local_mask] = static_cast<std::uint32_t>(i + 1);
  tree.slots = std::move(flat);
  std::vector<addr_slot>().swap(tree.hash);  // its memory goes back now
  return true;
}

// Makes room for one more address: the hash form doubles (rebuilt from the nodes)
// when it would be over half full, or gives way to the flat form.
void make_room(address_tree& tree) {
  if (tree.slots.addr != nullptr || (tree.nodes.size() + 1) * 2 <= tree.hash.size()) return;
  if (tree.nodes.size() + 1 > tree.flat_from && move_to_flat(tree)) return;
  std::vector<addr_slot> bigger(tree.hash.size() * 2);
  const unsigned shift = tree.hash_shift - 1;
  for (std::size_t i = 0; i < tree.nodes.size(); ++i)
    hash_put(bigger, shift, tree.nodes[i].ip, static_cast<std::uint32_t>(i + 1));
  tree.hash = std::move(bigger);
  tree.hash_shift = shift;
}

}  // namespace

bool tree_init(address_tree& tree, std::size_t flat_from) {
  tree.nodes.clear();
  tree.linked = false;
  tree.flat_from = flat_from;
  tree.slots = anon_map();
  tree.hash.assign(first_hash_size, addr_slot{});
  tree.hash_shift = 32u - static_cast<unsigned>(std::countr_zero(first_hash_size));
  return flat_from > 0 || move_to_flat(tree);
}

tree_item& tree_allocate_new(address_tree& tree, std::uint32_t ip, std::uint32_t abon_id) {
  make_room(tree);  // first, so that a failed growth leaves no node without a slot
  tree.nodes.push_back(tree_item{0, 0, abon_id, ip, 0, 0});
  const auto number = static_cast<std::uint32_t>(tree.nodes.size());
  if (tree.slots.addr != nullptr)
    static_cast<std::uint32_t*>(tree.slots.addr)[ip & ~local_mask] = number;
  else
    hash_put(tree.hash, tree.hash_shift, ip, number);
  tree.linked = false;
  return tree.nodes.back();
}

void tree_link(address_tree& tree, key_order how) {
  std::vector<tree_item>& nodes = tree.nodes;
  const std::size_t n = nodes.size();
  for (tree_item& t : nodes) t.left = t.right = 0;

  // Node numbers in ascending address order: sorting costs n log n, a sweep of the
  // flat index its 2^24 slots, which is the cheaper where the flat form is used.
  if (how == key_order::automatic || tree.slots.addr == nullptr)
    how = tree.slots.addr != nullptr ? key_order::walk_index : key_order::sort_nodes;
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

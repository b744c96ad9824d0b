// The address tree: traffic summed per local address (10.0.0.0/8).
//
// Its shape is that of the unbalanced binary search tree keyed by ip that the
// arrival order of the addresses builds (the first address is the root); the
// writers visit it in post-order, so that shape fixes the order of the output.
// Building it by walking from the root per record would cost a walk as deep as
// the tree (a chain, for addresses arriving in ascending order). Instead records
// accumulate through a flat index over the 2^24 local addresses, and the links are
// built once at the end (tree_link) in linear time, without recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro {

inline constexpr std::uint32_t local_net = 0x0A000000;   // 10.0.0.0
inline constexpr std::uint32_t local_mask = 0xFF000000;  // /8
inline bool is_local(std::uint32_t ip) { return (ip & local_mask) == local_net; }

// One address. Links are node numbers + 1 (0: none), valid after tree_link.
struct tree_item {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t abon_id = 0;
  std::uint32_t ip = 0;
  std::uint64_t octets = 0;
  std::uint64_t packets = 0;
};

// Anonymous zero-filled memory; the kernel supplies pages on first touch, so a
// run with few addresses touches little of it.
struct anon_map {
  void* addr = nullptr;
  std::size_t size = 0;
  anon_map() = default;
  explicit anon_map(std::size_t bytes);
  ~anon_map();
  anon_map(anon_map&& o) noexcept;
  anon_map& operator=(anon_map&& o) noexcept;
  anon_map(const anon_map&) = delete;
  anon_map& operator=(const anon_map&) = delete;
};

struct address_tree {
  std::vector<tree_item> nodes;  // in arrival order: nodes[0] is the root
  anon_map slots;                // std::uint32_t per local address: node number + 1
  bool linked = false;
};

// Prepares an empty tree. False when the index memory cannot be had.
bool tree_init(address_tree& tree);

// The node of a local address, or nullptr when it has none yet.
inline tree_item* tree_find_item(address_tree& tree, std::uint32_t ip) {
  const auto* slot = static_cast<const std::uint32_t*>(tree.slots.addr) + (ip & ~local_mask);
  return *slot != 0 ? &tree.nodes[*slot - 1] : nullptr;
}

// Adds the node of a local address that has none yet, with zero counts.
tree_item& tree_allocate_new(address_tree& tree, std::uint32_t ip, std::uint32_t abon_id);

// How tree_link lists the nodes in address order (both give the same result).
enum class key_order { automatic, sort_nodes, walk_index };

// Builds the left/right links of the insertion-order search tree.
void tree_link(address_tree& tree, key_order how = key_order::automatic);

// Visits every node in post-order (left subtree, right subtree, node), the root
// last. Needs tree_link. Iterative: the depth of the tree costs heap, not stack.
using tree_visitor = void (*)(const tree_item& node, void* context);
void tree_bypass_leafs(const address_tree& tree, tree_visitor visit, void* context);

}  // namespace kavro

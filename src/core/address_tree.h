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

// One slot of the hash form: a local address and its node number + 1. An ip of 0
// (never a local address) marks a free slot.
struct addr_slot {
  std::uint32_t ip = 0;
  std::uint32_t node = 0;
};

// Distinct addresses beyond which the flat form is used. Below it the hash form
// (at most 4 MiB) stays in cache where the flat form's pages, one per 1024
// addresses, would outgrow the TLB; beyond it the flat form's single load wins
// over probing an ever bigger hash (a 2^20 sweep: 0.20 s, 0.34 s with the hash
// form alone) and its memory stays bounded whatever the count.
inline constexpr std::size_t flat_index_from = std::size_t{1} << 18;

struct address_tree {
  std::vector<tree_item> nodes;  // in arrival order: nodes[0] is the root
  std::vector<addr_slot> hash;   // hash form: power-of-two size, at most half full
  unsigned hash_shift = 32;      // 32 - log2(hash.size())
  std::size_t flat_from = flat_index_from;
  anon_map slots;                // flat form, once used: node number + 1 per local address
  bool linked = false;
};

// Prepares an empty tree; `flat_from` moves the point where the flat form takes
// over (0: from the start). False when the flat form is asked for from the start
// and its memory cannot be had.
bool tree_init(address_tree& tree, std::size_t flat_from = flat_index_from);

// Fibonacci hashing: the top bits of the product spread neighbouring addresses.
inline std::size_t tree_hash_home(std::uint32_t ip, unsigned shift) {
  return static_cast<std::uint32_t>(ip * 0x9E3779B1u) >> shift;
}

// Hash form lookup: node number + 1 of ip, or 0 (the free slot ends the probe).
// Takes the table's fields apart so that a loop can keep them in registers.
inline std::uint32_t tree_hash_find(const addr_slot* hash, std::size_t mask, unsigned shift,
                                    std::uint32_t ip) {
  std::size_t i = tree_hash_home(ip, shift);
  while (hash[i].ip != ip && hash[i].ip != 0) i = (i + 1) & mask;
  return hash[i].node;
}

// Node number + 1 of a local address, or 0 when it has none yet.
inline std::uint32_t tree_find_number(const address_tree& tree, std::uint32_t ip) {
  if (tree.slots.addr != nullptr)
    return static_cast<const std::uint32_t*>(tree.slots.addr)[ip & ~local_mask];
  return tree_hash_find(tree.hash.data(), tree.hash.size() - 1, tree.hash_shift, ip);
}

// The node of a local address, or nullptr when it has none yet.
inline tree_item* tree_find_item(address_tree& tree, std::uint32_t ip) {
  const std::uint32_t k = tree_find_number(tree, ip);
  return k != 0 ? &tree.nodes[k - 1] : nullptr;
}

// Adds the node of a local address that has none yet, with zero counts.
tree_item& tree_allocate_new(address_tree& tree, std::uint32_t ip, std::uint32_t abon_id);

// How tree_link lists the nodes in address order (both give the same result).
enum class key_order { automatic, sort_nodes, walk_index };

// Builds the left/right links of the insertion-order search tree. walk_index needs
// the flat form; without it the nodes are sorted instead.
void tree_link(address_tree& tree, key_order how = key_order::automatic);

// Visits every node in post-order (left subtree, right subtree, node), the root
// last. Needs tree_link. Iterative: the depth of the tree costs heap, not stack.
using tree_visitor = void (*)(const tree_item& node, void* context);
void tree_bypass_leafs(const address_tree& tree, tree_visitor visit, void* context);

}  // namespace kavro

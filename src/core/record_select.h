// Record selection: which local address, if any, a flow record counts for.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/address_tree.h"
#include "core/subscriber_table.h"
#include "ftio/ftio.h"

namespace kavro {

// What an accepted record contributes: its local address and its own counts.
struct flow_counts {
  std::uint32_t ip = 0;
  std::uint32_t octets = 0;
  std::uint32_t packets = 0;
};

// Fields required of a stream's records: packets, octets, both addresses, both
// ports and the protocol (the last three are required though never read).
inline constexpr std::uint64_t required_fields =
    ft::FT_XFIELD_DPKTS | ft::FT_XFIELD_DOCTETS | ft::FT_XFIELD_SRCADDR | ft::FT_XFIELD_DSTADDR |
    ft::FT_XFIELD_SRCPORT | ft::FT_XFIELD_DSTPORT | ft::FT_XFIELD_PROT;
static_assert(required_fields == 0x383060);

// Accepts a record for its source address when that is local, else for its
// destination address when that is local; otherwise rejects it and leaves `item`
// as it was. Records may be unaligned, hence memcpy.
inline bool fill_item_data(flow_counts& item, const void* record, const ft::fts3rec_offsets& o) {
  const auto* bytes = static_cast<const unsigned char*>(record);
  std::uint32_t src = 0, dst = 0;
  std::memcpy(&src, bytes + o.srcaddr, sizeof src);
  std::memcpy(&dst, bytes + o.dstaddr, sizeof dst);
  std::uint32_t ip = 0;
  if (is_local(src)) ip = src;
  else if (is_local(dst)) ip = dst;
  else return false;
  item.ip = ip;
  std::memcpy(&item.octets, bytes + o.dOctets, sizeof item.octets);
  std::memcpy(&item.packets, bytes + o.dPkts, sizeof item.packets);
  return true;
}

// Folds one record into the tree: the per-record step of the run.
// The subscriber of a record is that of its accepted address alone, and a node's
// subscriber is fixed when it is created; so the table is consulted once per new
// address, not per record, and the hot path stays out of a large hash table.
inline void count_record(address_tree& tree, const user_ip_table& table, const void* record,
                         const ft::fts3rec_offsets& o) {
  flow_counts f;
  if (!fill_item_data(f, record, o)) return;
  tree_item* node = tree_find_item(tree, f.ip);
  if (node == nullptr) node = &tree_allocate_new(tree, f.ip, subscriber_of(table, f.ip));
  node->octets += f.octets;
  node->packets += f.packets;
}

// Reads the stream to its end, folding every record into the tree exactly as
// count_record does, record by record. Records go in batches: the counts of a batch
// are copied out first and the index slots of their addresses (then the nodes
// those name) are prefetched, so that the cache misses of a batch overlap instead
// of following one another; then the batch is folded in arrival order.
inline void count_stream(address_tree& tree, const user_ip_table& table, ft::ftio* io,
                         const ft::fts3rec_offsets& o) {
  constexpr std::size_t batch = 64;
  flow_counts f[batch];
  const auto* slots = static_cast<const std::uint32_t*>(tree.slots.addr);
  for (bool more = true; more;) {
    std::size_t n = 0;
    while (n < batch) {
      const void* rec = ft::ftio_read(io);
      if (rec == nullptr) {
        more = false;
        break;
      }
      if (!fill_item_data(f[n], rec, o)) continue;
      __builtin_prefetch(slots + (f[n].ip & ~local_mask));
      ++n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t slot = slots[f[i].ip & ~local_mask];
      if (slot != 0) __builtin_prefetch(&tree.nodes[slot - 1], 1);
    }
    for (std::size_t i = 0; i < n; ++i) {
      tree_item* node = tree_find_item(tree, f[i].ip);
      if (node == nullptr) node = &tree_allocate_new(tree, f[i].ip, subscriber_of(table, f[i].ip));
      node->octets += f[i].octets;
      node->packets += f[i].packets;
    }
  }
}

}  // namespace kavro

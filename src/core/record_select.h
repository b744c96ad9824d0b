// Record selection: which local address, if any, a flow record counts for.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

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

// fill_item_data without branches, for the record loop: which end is local is as
// good as random from one record to the next, so a branch on it would be
// mispredicted half the time. Fills `item` even for a rejected record.
inline bool select_counts(flow_counts& item, const void* record, const ft::fts3rec_offsets& o) {
  const auto* bytes = static_cast<const unsigned char*>(record);
  std::uint32_t src = 0, dst = 0;
  std::memcpy(&src, bytes + o.srcaddr, sizeof src);
  std::memcpy(&dst, bytes + o.dstaddr, sizeof dst);
  const std::uint32_t src_mask = 0u - static_cast<std::uint32_t>(is_local(src));
  item.ip = (src & src_mask) | (dst & ~src_mask);
  std::memcpy(&item.octets, bytes + o.dOctets, sizeof item.octets);
  std::memcpy(&item.packets, bytes + o.dPkts, sizeof item.packets);
  return is_local(item.ip);
}

// Folds one record into the tree: the per-record step of the run. Nodes start
// with no subscriber; assign_subscribers gives them theirs after the stream.
inline void count_record(address_tree& tree, const void* record, const ft::fts3rec_offsets& o) {
  flow_counts f;
  if (!fill_item_data(f, record, o)) return;
  tree_item* node = tree_find_item(tree, f.ip);
  if (node == nullptr) node = &tree_allocate_new(tree, f.ip, 0);
  node->octets += f.octets;
  node->packets += f.packets;
}

// The subscriber of a record is that of its accepted address alone, so a node's
// is that of its address's last entry in the table: the entries, in file order,
// each set the subscriber of its address's node if there is one. One index lookup
// per entry after the stream, instead of a hash over the whole table built before
// it (for a 1,000,000-line table, 24 MB and some 30 ms) and looked up per new
// address. Only a local address can have a node.
inline void assign_subscribers(address_tree& tree, const user_ip_table& table) {
  for (const user_ip& e : table.entries) {
    if (!is_local(e.ip)) continue;
    if (const std::uint32_t k = tree_find_number(tree, e.ip); k != 0) tree.nodes[k - 1].abon_id = e.abon_id;
  }
}

// Reads the stream to its end, folding every record into the tree exactly as
// count_record does, record by record. Records go in batches, in a pipeline of
// three steps so that the cache misses of a batch overlap with other work instead
// of following one another: the counts of a new batch are copied out and the index
// slots of their addresses prefetched; the batch before is folded (its nodes were
// prefetched one step earlier); then the new batch's node numbers are looked up and
// their nodes prefetched. Batches are folded in arrival order. Node numbers, unlike
// node addresses, stay valid while the nodes and the index grow; an address still
// without a node when looked up is looked up again when folded, as a batch ahead
// may have added it.
struct count_batch {
  static constexpr std::size_t size = 64;
  flow_counts f[size];
  std::uint32_t number[size];
  std::size_t n = 0;
};

inline void fold_batch(address_tree& tree, const count_batch& b) {
  for (std::size_t i = 0; i < b.n; ++i) {
    std::uint32_t k = b.number[i];
    if (k == 0 && (k = tree_find_number(tree, b.f[i].ip)) == 0) {
      tree_allocate_new(tree, b.f[i].ip, 0);
      k = static_cast<std::uint32_t>(tree.nodes.size());
    }
    tree_item& node = tree.nodes[k - 1];
    node.octets += b.f[i].octets;
    node.packets += b.f[i].packets;
  }
}

// The pipeline's step for a new batch whose counts are in *cur: their index slots
// are prefetched, the batch before is folded, then the new batch's node numbers are
// looked up and their nodes prefetched; the two batches then swap places.
inline void count_step(address_tree& tree, count_batch*& cur, count_batch*& prev) {
  const std::size_t n = cur->n;
  if (const auto* flat = static_cast<const std::uint32_t*>(tree.slots.addr); flat != nullptr) {
    for (std::size_t i = 0; i < n; ++i) __builtin_prefetch(flat + (cur->f[i].ip & ~local_mask));
  } else {
    const addr_slot* hash = tree.hash.data();
    const unsigned shift = tree.hash_shift;
    for (std::size_t i = 0; i < n; ++i) __builtin_prefetch(hash + tree_hash_home(cur->f[i].ip, shift));
  }
  fold_batch(tree, *prev);
  const tree_item* nodes = tree.nodes.data();
  if (const auto* flat = static_cast<const std::uint32_t*>(tree.slots.addr); flat != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t k = flat[cur->f[i].ip & ~local_mask];
      cur->number[i] = k;
      if (k != 0) __builtin_prefetch(nodes + (k - 1), 1);
    }
  } else {
    const addr_slot* hash = tree.hash.data();
    const unsigned shift = tree.hash_shift;
    const std::size_t mask = tree.hash.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t k = tree_hash_find(hash, mask, shift, cur->f[i].ip);
      cur->number[i] = k;
      if (k != 0) __builtin_prefetch(nodes + (k - 1), 1);
    }
  }
  std::swap(cur, prev);
}

// Copies out the counts of the accepted records among recs[0..got) to f, which
// has room for `got` more; returns how many were accepted.
inline std::size_t select_all(flow_counts* f, const void* const* recs, std::size_t got,
                              const ft::fts3rec_offsets& o) {
  std::size_t n = 0;
  for (std::size_t r = 0; r < got; ++r) n += select_counts(f[n], recs[r], o);  // a rejected
  return n;                                               // record's place goes to the next
}

inline void count_stream(address_tree& tree, ft::ftio* io, const ft::fts3rec_offsets& o) {
  count_batch batches[2];
  count_batch* cur = &batches[0];
  count_batch* prev = &batches[1];
  const void* recs[count_batch::size];
  for (;;) {
    const std::size_t got = ft::ftio_read_batch(io, recs, count_batch::size);
    if (got == 0) break;
    cur->n = select_all(cur->f, recs, got, o);
    count_step(tree, cur, prev);
  }
  fold_batch(tree, *prev);
}

// count_stream over two threads, with the same result: a reading thread takes the
// records out of the stream and copies out the counts of those accepted (12 of a
// record's 64 bytes) while this thread folds them. Only the counts cross between
// the cores; reading and counting overlap, and the reading thread's copy of the
// stream stays in its own cache. Falls back to count_stream when no thread can be had.
void count_stream_threaded(address_tree& tree, ft::ftio* io, const ft::fts3rec_offsets& o);

}  // namespace kavro

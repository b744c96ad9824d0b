// The fold: the accepted flows of a stream summed per local address, each address
// in a node numbered in order of its first flow.
//
// Flows come in batches, folded in a pipeline of three steps so that the cache
// misses of one batch overlap with other work: the index entries of a new batch
// are prefetched; the batch before is folded (its nodes were prefetched one step
// earlier); then the new batch's node numbers are looked up and their nodes
// prefetched. Node numbers, unlike node addresses, stay valid while the nodes
// grow; an address still without a node when looked up is looked up again when
// folded, as the batch before may have added it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/count/address_index.h"
#include "core/count/local_networks.h"
#include "core/count/record_select.h"

namespace kavro {

// Adds to both sums; true when either passes 2^64 - 1. Both are checked, never
// skipped: a wrapped sum would be a wrong invoice.
inline bool add_overflows(std::uint64_t& octets, std::uint64_t more_octets, std::uint64_t& packets,
                          std::uint64_t more_packets) {
  const bool o = __builtin_add_overflow(octets, more_octets, &octets);
  const bool p = __builtin_add_overflow(packets, more_packets, &packets);
  return o || p;
}

// One local address and what was counted for it.
struct address_node {
  std::uint32_t ip = 0;
  std::uint32_t abon_id = 0;
  std::uint64_t octets = 0;
  std::uint64_t packets = 0;
};

// Of a node's counts, those of the flows its address sent (it was their source);
// the rest it received. Kept beside the nodes, one per node, only by a counter
// that keeps the directions apart (--directions), so that the nodes of every
// other run stay as small as they are. Never more than the node's sums: their
// check against 2^64 - 1 holds for these and for the rest too.
struct sent_sums {
  std::uint64_t octets = 0;
  std::uint64_t packets = 0;
};

// A node's sums and what it sent together, as a counter with directions keeps
// them while it counts flows, its address apart: a flow then touches one record
// of 32 bytes, always within one cache line, not a node and its sent sums in two
// arrays, nor a record of 40 that lies across two lines as often as not.
struct alignas(32) directed_sums {
  std::uint64_t octets = 0;
  std::uint64_t packets = 0;
  sent_sums sent;
};

class address_counter {
 public:
  static constexpr std::size_t batch_size = 64;

  // With directions, also what each address sent (sent_of()). Such a counter
  // counts flows into records (directed_sums) and splits them into nodes and
  // what they sent (settle()) for a merge's result and the output.
  explicit address_counter(const local_networks& nets, std::size_t flat_from = address_index::default_flat_from,
                           bool directions = false);

  // The nodes made from here on were first seen in `piece`, a number that grows
  // from one call to the next: the merge of several counters orders by it.
  void start_piece(std::uint32_t piece);

  // Counts accepted flows, at most batch_size, in order. Whether the directions
  // are kept apart is asked once a batch: each form's loop is built apart.
  void add(std::span<const flow_counts> flows) {
    if (directions_) [[unlikely]] {
      if (!records_form_) [[unlikely]]
        regroup();
      add_batch<true>(flows);
    } else {
      add_batch<false>(flows);
    }
  }
  // Folds what is still in the pipeline. add() may follow.
  void flush();
  // Room for n nodes in all, so that a merge of known size grows its nodes once.
  void reserve(std::size_t n) {
    if (records_form_) {
      records_.reserve(n);
      record_ips_.reserve(n);
      return;
    }
    nodes_.reserve(n);
    if (directions_) sent_.reserve(n);
  }

  // Whether a sum passed 2^64 - 1, and for which address first.
  bool overflowed() const { return overflowed_; }
  std::uint32_t overflow_ip() const { return overflow_ip_; }

  // Where the nodes of each piece start, for the merge.
  struct piece_start {
    std::uint32_t piece;
    std::uint32_t first_node;
  };

  // Results, after flush(), in either form. Nodes in order of arrival.
  std::size_t size() const { return records_form_ ? records_.size() : nodes_.size(); }
  address_node node(std::size_t k) const {
    if (records_form_) return {record_ips_[k], 0, records_[k].octets, records_[k].packets};
    return nodes_[k];
  }
  // What node k sent: none without directions.
  sent_sums sent_of(std::size_t k) const {
    if (records_form_) return records_[k].sent;
    return directions_ ? sent_[k] : sent_sums{};
  }
  const address_index& index() const { return index_; }
  const std::vector<piece_start>& pieces() const { return pieces_; }
  // Whether the directions are kept apart.
  bool directions() const { return directions_; }

  // With directions, whether the counts are still in records (record_ips(),
  // records(): the addresses and the sums of each node), as while counting flows,
  // or split (nodes(), sent()), as after settle() or a merge.
  bool records_form() const { return records_form_; }
  std::span<const std::uint32_t> record_ips() const { return record_ips_; }
  std::span<const directed_sums> records() const { return records_; }
  // The records split into nodes and what each sent, and given back; nothing
  // without directions or once done. The merge's result and the output read
  // the split form.
  void settle();

  // The nodes, in the split form (records_form() false); with directions,
  // sent()[k] is node k's, else none.
  const std::vector<address_node>& nodes() const { return nodes_; }
  std::vector<address_node>& nodes() { return nodes_; }
  const std::vector<sent_sums>& sent() const { return sent_; }

  // Adds a node's counts, of which it sent `sent`, to that of its address, or a
  // new node for it at the end. False (and overflow_ip() set) when a sum would
  // pass 2^64 - 1. The counter is settled first.
  bool merge(const address_node& n, const sent_sums& sent = {});
  // merge() of each of `from` in order, of which sent[k] sent (none: nothing
  // sent, as from a counter without directions), a batch at a time, so that the
  // cache misses of the lookups overlap. Stops at the first sum that would pass.
  bool merge_all(std::span<const address_node> from, std::span<const sent_sums> sent);
  // The same of records, as a counter with directions counts them: the nodes of
  // addresses ips, with their sums.
  bool merge_all(std::span<const std::uint32_t> ips, std::span<const directed_sums> from);

  // From now on, each node made is also logged: (tag << 32 | its number) appended
  // to `log`, which outlives the counter's use. Counters that share a log tell in
  // it the order in which their nodes were made (flow_days.h).
  void log_nodes(std::vector<std::uint64_t>* log, std::uint32_t tag) {
    log_ = log;
    tag_ = std::uint64_t{tag} << 32;
  }

  // Takes `nodes` (in order of arrival, each address once, in nets), with
  // directions what each sent (one per node), as all it has counted, as one
  // piece numbered 0, and indexes them; by_address lists their numbers in
  // ascending address order, kept for address_order(). For a merge that made
  // its nodes elsewhere. Throws std::bad_alloc when the index cannot be had.
  void adopt(std::vector<address_node> nodes, std::vector<sent_sums> sent, std::vector<std::uint32_t> by_address);
  // The node numbers in ascending address order when adopt() was given them;
  // empty otherwise.
  const std::vector<std::uint32_t>& address_order() const { return address_order_; }
  std::vector<std::uint32_t> take_address_order() { return std::move(address_order_); }

  // Gives the index's memory back; the nodes stay (a merge reads only them).
  void drop_index() { index_ = address_index(index_.networks()); }

  // Gives up the nodes, what they sent (both settled first) and the index, e.g.
  // to the output.
  std::vector<address_node> take_nodes() {
    settle();
    return std::move(nodes_);
  }
  std::vector<sent_sums> take_sent() {
    settle();
    return std::move(sent_);
  }
  address_index take_index() { return std::move(index_); }

 private:
  struct batch {
    flow_counts f[batch_size];
    std::uint32_t number[batch_size];
    std::size_t n = 0;
  };

  // Records: the nodes in records_ (a counter with directions, counting flows);
  // else in nodes_ (and, with directions, sent_ beside them).
  template <bool Records>
  void add_batch(std::span<const flow_counts> flows) {
    batch& cur = batches_[cur_];
    cur.n = flows.size();
    for (std::size_t i = 0; i < cur.n; ++i) {
      cur.f[i] = flows[i];
      index_.prefetch(flows[i].ip);
    }
    fold<Records>(batches_[cur_ ^ 1]);
    [[maybe_unused]] const address_node* nodes = nodes_.data();
    [[maybe_unused]] const directed_sums* records = records_.data();
    for (std::size_t i = 0; i < cur.n; ++i) {
      const std::uint32_t k = index_.find(cur.f[i].ip);
      cur.number[i] = k;
      if (k != address_index::absent) {
        if constexpr (Records)
          __builtin_prefetch(records + k, 1);
        else
          __builtin_prefetch(nodes + k, 1);
      }
    }
    cur_ ^= 1;
  }

  // A flow's sent part is all of it or nothing, without a branch: which way a flow
  // went is as good as random from one to the next. It cannot pass 2^64 - 1
  // unless the node's sum does, which is checked.
  template <bool Records>
  void fold(batch& b) {
    for (std::size_t i = 0; i < b.n; ++i) {
      const flow_counts& f = b.f[i];
      std::uint32_t k = b.number[i];
      if (k == address_index::absent && (k = index_.find(f.ip)) == address_index::absent) k = add_node(f.ip);
      if constexpr (Records) {
        directed_sums& r = records_[k];
        if (add_overflows(r.octets, f.octets, r.packets, f.packets)) [[unlikely]]
          note_overflow(f.ip);
        const std::uint64_t mask = 0 - std::uint64_t{f.sent};
        r.sent.octets += f.octets & mask;
        r.sent.packets += f.packets & mask;
      } else {
        address_node& node = nodes_[k];
        if (add_overflows(node.octets, f.octets, node.packets, f.packets)) [[unlikely]]
          note_overflow(f.ip);
      }
    }
    b.n = 0;
  }
  std::uint32_t add_node(std::uint32_t ip);
  // Gives ip the node number k in the index, leaving the flat form where it needs
  // memory it cannot have. Throws std::bad_alloc when the hash form cannot grow.
  void index_add(std::uint32_t ip, std::uint32_t k);
  void note_overflow(std::uint32_t ip);
  // The split form back into records, for flows counted after a merge.
  void regroup();
  // merge_all() of n nodes, node i and what it sent from at(i).
  template <class At>
  bool merge_each(std::size_t n, At at);

  address_index index_;
  std::vector<address_node> nodes_;
  std::vector<sent_sums> sent_;            // with directions, split: one per node
  std::vector<directed_sums> records_;     // with directions, in records_form_
  std::vector<std::uint32_t> record_ips_;  // of each record
  bool directions_ = false;                // fixed at creation
  bool records_form_ = false;              // directions_ and the nodes in records_
  std::vector<piece_start> pieces_;
  batch batches_[2];
  unsigned cur_ = 0;
  bool overflowed_ = false;
  std::uint32_t overflow_ip_ = 0;
  std::vector<std::uint64_t>* log_ = nullptr;
  std::uint64_t tag_ = 0;
  std::vector<std::uint32_t> address_order_;  // from adopt()
};

}  // namespace kavro

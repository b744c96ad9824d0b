#include "core/count/address_counter.h"

#include <limits>
#include <new>

namespace kavro {

address_counter::address_counter(const local_networks& nets, std::size_t flat_from, bool directions)
    : index_(nets, flat_from), directions_(directions) {}

void address_counter::start_piece(std::uint32_t piece) {
  flush();
  if (!pieces_.empty() && pieces_.back().first_node == nodes_.size()) pieces_.pop_back();
  pieces_.push_back({piece, static_cast<std::uint32_t>(nodes_.size())});
}

void address_counter::flush() {
  // The batch looked up but not yet folded; the other is empty.
  if (directions_)
    fold<true>(batches_[cur_ ^ 1]);
  else
    fold<false>(batches_[cur_ ^ 1]);
}

std::uint32_t address_counter::add_node(std::uint32_t ip) {
  const auto k = static_cast<std::uint32_t>(nodes_.size());
  // Where memory runs short the flat form of the index gives way to the hash
  // form, which needs less for the addresses seen so far.
  const auto ip_of = [this](std::uint32_t n) { return nodes_[n].ip; };
  // Room first, so that a failed growth leaves no index entry without its node.
  const auto grow = [this] {
    const std::size_t more = nodes_.empty() ? 1024 : 2 * nodes_.size();
    nodes_.reserve(more);
    if (directions_) sent_.reserve(more);
  };
  if (nodes_.size() == nodes_.capacity() || (directions_ && sent_.size() == sent_.capacity())) {
    try {
      grow();
    } catch (const std::bad_alloc&) {
      if (!index_.is_flat()) throw;
      index_.leave_flat(ip_of);
      grow();
    }
  }
  // Logged first: when the log cannot grow, the index has no entry without its node.
  if (log_ != nullptr) log_->push_back(tag_ | k);
  if (!index_.add(ip, k)) {
    index_.leave_flat(ip_of);
    if (!index_.add(ip, k)) throw std::bad_alloc();  // cannot be: the hash form grows or throws
  }
  nodes_.push_back(address_node{ip, 0, 0, 0});
  if (directions_) sent_.push_back({});
  return k;
}

void address_counter::adopt(std::vector<address_node> nodes, std::vector<sent_sums> sent,
                            std::vector<std::uint32_t> by_address) {
  nodes_ = std::move(nodes);
  sent_ = std::move(sent);
  pieces_.assign(1, piece_start{0, 0});
  const auto ip_of = [this](std::uint32_t n) { return nodes_[n].ip; };
  index_.expect(nodes_.size());
  // In address order: the flat form's entries are then written in ascending order.
  constexpr std::size_t ahead = 16;  // lookups in flight, so that their misses overlap
  for (std::size_t i = 0; i < by_address.size(); ++i) {
    if (i + ahead < by_address.size()) index_.prefetch(nodes_[by_address[i + ahead]].ip);
    const std::uint32_t k = by_address[i];
    if (!index_.add(nodes_[k].ip, k)) {
      index_.leave_flat(ip_of);
      if (!index_.add(nodes_[k].ip, k)) throw std::bad_alloc();  // cannot be: the hash form grows or throws
    }
  }
  address_order_ = std::move(by_address);
}

void address_counter::note_overflow(std::uint32_t ip) {
  if (!overflowed_) overflow_ip_ = ip;
  overflowed_ = true;
}

bool address_counter::merge(const address_node& n, const sent_sums& sent) {
  std::uint32_t k = index_.find(n.ip);
  if (k == address_index::absent) {
    k = add_node(n.ip);
    nodes_[k].octets = n.octets;
    nodes_[k].packets = n.packets;
    if (directions_) sent_[k] = sent;
    return true;
  }
  address_node& node = nodes_[k];
  if (add_overflows(node.octets, n.octets, node.packets, n.packets)) {
    note_overflow(n.ip);
    return false;
  }
  if (directions_) {
    sent_[k].octets += sent.octets;  // no more than the sums just checked
    sent_[k].packets += sent.packets;
  }
  return true;
}

bool address_counter::merge_all(std::span<const address_node> from, std::span<const sent_sums> sent) {
  std::uint32_t number[batch_size];
  for (std::size_t at = 0; at < from.size(); at += batch_size) {
    const std::span<const address_node> part = from.subspan(at, std::min(batch_size, from.size() - at));
    for (const address_node& n : part) index_.prefetch(n.ip);
    for (std::size_t i = 0; i < part.size(); ++i) {
      const std::uint32_t k = index_.find(part[i].ip);
      number[i] = k;
      if (k == address_index::absent) continue;
      __builtin_prefetch(nodes_.data() + k, 1);
      if (directions_) __builtin_prefetch(sent_.data() + k, 1);
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
      const address_node& n = part[i];
      const sent_sums s = sent.empty() ? sent_sums{} : sent[at + i];
      // An address still without a node may have had one made since its lookup.
      std::uint32_t k = number[i];
      if (k == address_index::absent && (k = index_.find(n.ip)) == address_index::absent) {
        k = add_node(n.ip);
        nodes_[k].octets = n.octets;
        nodes_[k].packets = n.packets;
        if (directions_) sent_[k] = s;
        continue;
      }
      address_node& node = nodes_[k];
      if (add_overflows(node.octets, n.octets, node.packets, n.packets)) {
        note_overflow(n.ip);
        return false;
      }
      if (directions_) {
        sent_[k].octets += s.octets;  // no more than the sums just checked
        sent_[k].packets += s.packets;
      }
    }
  }
  return true;
}

}  // namespace kavro

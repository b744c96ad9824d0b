#include "core/count/address_counter.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace kavro {

address_counter::address_counter(const local_networks& nets, std::size_t flat_from, bool directions)
    : index_(nets, flat_from), directions_(directions), records_form_(directions) {}

void address_counter::start_piece(std::uint32_t piece) {
  flush();
  if (!pieces_.empty() && pieces_.back().first_node == size()) pieces_.pop_back();
  pieces_.push_back({piece, static_cast<std::uint32_t>(size())});
}

void address_counter::flush() {
  // The batch looked up but not yet folded; the other is empty. A counter in the
  // split form has none: add() regroups first.
  if (records_form_)
    fold<true>(batches_[cur_ ^ 1]);
  else
    fold<false>(batches_[cur_ ^ 1]);
}

namespace {

// Gives back the whole pages of v's elements before `end` not given back yet,
// from `released` bytes on (updated): a copy made in order then never holds
// both forms whole.
template <typename T>
void give_back_before(std::vector<T>& v, std::size_t end, std::size_t& released) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  char* const bytes = reinterpret_cast<char*>(v.data());
  const std::size_t skew = reinterpret_cast<std::uintptr_t>(bytes) % page;  // offsets from the start
  if (released == 0 && skew != 0) released = page - skew;
  const std::size_t to = end * sizeof(T);
  const std::size_t whole = to - (skew + to) % page;
  if (whole > released && madvise(bytes + released, whole - released, MADV_DONTNEED) == 0) released = whole;
}

}  // namespace

void address_counter::settle() {
  if (!records_form_) return;
  flush();
  // Both whole before the records go, so that a failed allocation leaves the
  // counter as it was; with the room the records had, as reserve() gave a merge
  // (what is not used takes no memory).
  std::vector<address_node> nodes;
  std::vector<sent_sums> sent;
  nodes.reserve(records_.capacity());
  sent.reserve(records_.capacity());
  // The records' pages are given back as they are copied, a block at a time, so
  // that the split form and the records are never both whole in memory: at 2^24
  // addresses that would be 600 MiB more at the peak.
  std::size_t released = 0;
  std::size_t ips_released = 0;
  constexpr std::size_t block = (std::size_t{1} << 20) / sizeof(directed_sums);
  for (std::size_t k = 0; k < records_.size(); ++k) {
    const directed_sums& r = records_[k];
    nodes.push_back({record_ips_[k], 0, r.octets, r.packets});
    sent.push_back(r.sent);
    if ((k + 1) % block != 0) continue;
    give_back_before(records_, k + 1, released);
    give_back_before(record_ips_, k + 1, ips_released);
  }
  nodes_ = std::move(nodes);
  sent_ = std::move(sent);
  records_ = {};
  record_ips_ = {};
  records_form_ = false;
}

void address_counter::regroup() {
  std::vector<directed_sums> records(nodes_.size());
  std::vector<std::uint32_t> ips(nodes_.size());
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    records[k] = {nodes_[k].octets, nodes_[k].packets, sent_[k]};
    ips[k] = nodes_[k].ip;
  }
  records_ = std::move(records);
  record_ips_ = std::move(ips);
  nodes_ = {};
  sent_ = {};
  records_form_ = true;
}

std::uint32_t address_counter::add_node(std::uint32_t ip) {
  const auto k = static_cast<std::uint32_t>(size());
  // Where memory runs short the flat form of the index gives way to the hash
  // form, which needs less for the addresses seen so far.
  const auto ip_of = [this](std::uint32_t n) { return node(n).ip; };
  // Room first, so that a failed growth leaves no index entry without its node.
  const auto full = [this] {
    if (records_form_) return records_.size() == records_.capacity() || record_ips_.size() == record_ips_.capacity();
    return nodes_.size() == nodes_.capacity() || (directions_ && sent_.size() == sent_.capacity());
  };
  const auto grow = [this] {
    const std::size_t more = size() == 0 ? 1024 : 2 * size();
    if (records_form_) {
      records_.reserve(more);
      record_ips_.reserve(more);
      return;
    }
    nodes_.reserve(more);
    if (directions_) sent_.reserve(more);
  };
  if (full()) {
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
  index_add(ip, k);
  if (records_form_) {
    records_.push_back({});
    record_ips_.push_back(ip);
  } else {
    nodes_.push_back(address_node{ip, 0, 0, 0});
    if (directions_) sent_.push_back({});
  }
  return k;
}

void address_counter::adopt(std::vector<address_node> nodes, std::vector<sent_sums> sent,
                            std::vector<std::uint32_t> by_address) {
  records_ = {};
  record_ips_ = {};
  records_form_ = false;  // a merge's result, in the split form
  nodes_ = std::move(nodes);
  sent_ = std::move(sent);
  pieces_.assign(1, piece_start{0, 0});
  index_.expect(nodes_.size());
  // In address order: the flat form's entries are then written in ascending order.
  constexpr std::size_t ahead = 16;  // lookups in flight, so that their misses overlap
  for (std::size_t i = 0; i < by_address.size(); ++i) {
    if (i + ahead < by_address.size()) index_.prefetch(nodes_[by_address[i + ahead]].ip);
    index_add(nodes_[by_address[i]].ip, by_address[i]);
  }
  address_order_ = std::move(by_address);
}

void address_counter::index_add(std::uint32_t ip, std::uint32_t k) {
  if (index_.add(ip, k)) return;
  // Where memory runs short the flat form gives way to the hash form.
  index_.leave_flat([this](std::uint32_t n) { return node(n).ip; });
  if (!index_.add(ip, k)) throw std::bad_alloc();  // cannot be: the hash form grows or throws
}

void address_counter::note_overflow(std::uint32_t ip) {
  if (!overflowed_) overflow_ip_ = ip;
  overflowed_ = true;
}

bool address_counter::merge(const address_node& n, const sent_sums& sent) {
  settle();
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

template <class At>
bool address_counter::merge_each(std::size_t count, At at) {
  settle();
  std::uint32_t number[batch_size];
  for (std::size_t first = 0; first < count; first += batch_size) {
    const std::size_t n = std::min(batch_size, count - first);
    for (std::size_t i = 0; i < n; ++i) index_.prefetch(at(first + i).first.ip);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t k = index_.find(at(first + i).first.ip);
      number[i] = k;
      if (k == address_index::absent) continue;
      __builtin_prefetch(nodes_.data() + k, 1);
      if (directions_) __builtin_prefetch(sent_.data() + k, 1);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto [from, s] = at(first + i);
      // An address still without a node may have had one made since its lookup.
      std::uint32_t k = number[i];
      if (k == address_index::absent && (k = index_.find(from.ip)) == address_index::absent) {
        k = add_node(from.ip);
        nodes_[k].octets = from.octets;
        nodes_[k].packets = from.packets;
        if (directions_) sent_[k] = s;
        continue;
      }
      address_node& node = nodes_[k];
      if (add_overflows(node.octets, from.octets, node.packets, from.packets)) {
        note_overflow(from.ip);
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

bool address_counter::merge_all(std::span<const address_node> from, std::span<const sent_sums> sent) {
  return merge_each(from.size(), [&](std::size_t i) {
    return std::pair<const address_node&, sent_sums>(from[i], sent.empty() ? sent_sums{} : sent[i]);
  });
}

bool address_counter::merge_all(std::span<const std::uint32_t> ips, std::span<const directed_sums> from) {
  return merge_each(from.size(), [&](std::size_t i) {
    return std::pair<address_node, sent_sums>(address_node{ips[i], 0, from[i].octets, from[i].packets}, from[i].sent);
  });
}

}  // namespace kavro

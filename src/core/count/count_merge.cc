#include "core/count/count_merge.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "base/text.h"
#include "core/count/threads.h"

namespace kavro {

namespace {

failure overflow_failure(std::uint32_t ip) {
  return {failure_kind::sum_overflow, dotted(ip) + ": the sum of octets or packets passes 2^64 - 1"};
}

// A counter's nodes first seen in one piece: counter w's nodes first to end.
struct counter_run {
  unsigned w;
  std::uint32_t first;
  std::uint32_t end;
};

// The counters' runs in the order of the pieces, which is the joined stream's:
// an address's place is that of its first run. A piece with no new address in
// the counter that took it has none.
std::vector<counter_run> runs_in_order(const std::vector<std::optional<address_counter>>& counters,
                                       std::span<const unsigned> taken_by) {
  std::vector<counter_run> out;
  std::vector<std::size_t> at(counters.size(), 0);
  for (std::size_t p = 0; p < taken_by.size(); ++p) {
    const unsigned w = taken_by[p];
    if (!counters[w]) continue;
    const auto& runs = counters[w]->pieces();
    if (at[w] >= runs.size() || runs[at[w]].piece != p) continue;  // no new address in this piece
    const std::size_t end = at[w] + 1 < runs.size() ? runs[at[w] + 1].first_node : counters[w]->size();
    out.push_back({w, runs[at[w]].first_node, static_cast<std::uint32_t>(end)});
    ++at[w];
  }
  return out;
}

// Where a counter's nodes first seen in one piece lie in the joined stream's
// order of first sightings: nodes first to end of the counter's, from `rank` on.
struct run_place {
  std::uint32_t first;
  std::uint32_t end;
  std::uint32_t rank;
};

// The nodes of one address range, folded from every counter: an address's sums,
// and the rank of its first sighting (the least of its nodes' ranks).
template <bool Directions>
struct range_node {
  std::uint32_t ip;
  std::uint32_t rank;
  std::uint64_t octets;
  std::uint64_t packets;
};
template <>
struct range_node<true> {
  std::uint32_t ip;
  std::uint32_t rank;
  std::uint64_t octets;
  std::uint64_t packets;
  sent_sums sent;
};

// A small open-addressing table from an address to its node in a range.
class range_table {
 public:
  explicit range_table(std::size_t most) {
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, 2 * most));
    slots_.assign(size, slot{});
    mask_ = size - 1;
    shift_ = 32u - static_cast<unsigned>(std::countr_zero(size));
  }
  // The node of ip, or where to put it (`number` absent).
  std::uint32_t& find(std::uint32_t ip) {
    std::size_t i = static_cast<std::uint32_t>(ip * 0x9E3779B1u) >> shift_;
    while (slots_[i].number != address_index::absent && slots_[i].ip != ip) i = (i + 1) & mask_;
    slots_[i].ip = ip;
    return slots_[i].number;
  }

 private:
  struct slot {
    std::uint32_t ip = 0;
    std::uint32_t number = address_index::absent;
  };
  std::vector<slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 32;
};

// Address ranges of about as many nodes each, bounded by a sample of them; which
// range an address is in is looked up by its /16 first, then a step or two.
class address_ranges {
 public:
  address_ranges(std::vector<std::uint32_t> sample, std::size_t ranges) {
    std::ranges::sort(sample);
    if (sample.empty()) return;  // one range
    for (std::size_t r = 1; r < ranges; ++r) {
      const std::uint32_t bound = sample[r * sample.size() / ranges];
      if (limits_.empty() || bound > limits_.back()) limits_.push_back(bound);
    }
    low_ = sample.front() >> 16;
    const std::uint32_t high = sample.back() >> 16;
    first_.resize(high - low_ + 1);
    std::uint8_t r = 0;
    for (std::uint32_t b = low_; b <= high; ++b) {
      while (r < limits_.size() && (b << 16) >= limits_[r]) ++r;
      first_[b - low_] = r;
    }
  }
  std::size_t size() const { return limits_.size() + 1; }
  // Range r holds the addresses from limits_[r - 1] (0 for the first) up to
  // limits_[r] (past the last for the last).
  std::size_t of(std::uint32_t ip) const {
    const std::uint32_t b = ip >> 16;
    std::size_t r = 0;
    if (b >= low_ && !first_.empty()) r = first_[std::min<std::size_t>(b - low_, first_.size() - 1)];
    while (r < limits_.size() && ip >= limits_[r]) ++r;
    return r;
  }

 private:
  std::vector<std::uint32_t> limits_;  // at most 255
  std::uint32_t low_ = 0;
  std::vector<std::uint8_t> first_;  // of each /16 from low_ on, the range of its first address
};

// The parallel fold (merge_choice). Counters, with their indexes dropped, and the
// places of their runs, `total` nodes in all.
template <bool Directions>
class parallel_merge {
 public:
  using node = range_node<Directions>;

  parallel_merge(std::vector<std::optional<address_counter>>& counters, std::vector<std::vector<run_place>> places,
                 std::size_t total, task_crew& crew)
      : counters_(counters), places_(std::move(places)), total_(total), crew_(crew) {}

  result<void> run(address_counter& all) {
    const address_ranges ranges = cut_ranges();
    group(ranges);
    std::vector<std::vector<node>> folded(ranges.size());
    std::vector<std::uint8_t> overflowed(folded.size(), 0);
    each(folded.size(), [&](std::size_t r) { overflowed[r] = fold_range(r, folded[r]); });
    if (std::ranges::any_of(overflowed, [](std::uint8_t o) { return o != 0; }))
      return overflow_failure(first_overflow(overflowed));
    each(groups_.size(), [&](std::size_t w) { groups_[w] = grouped{}; });
    in_arrival_order(folded, all);
    return {};
  }

 private:
  // Of a counter, its nodes (those in runs) with their ranks, grouped by range
  // and in node order within one: range r's are ranges[r], sizes[r] of them.
  struct grouped {
    std::vector<std::unique_ptr<node[]>> ranges;
    std::vector<std::uint32_t> sizes;
    std::span<const node> of(std::size_t r) const { return {ranges[r].get(), sizes[r]}; }
  };

  // crew_.run(), a task's std::bad_alloc thrown here once every task is through,
  // as the serial fold would throw it.
  template <typename F>
  void each(std::size_t n, F f) {
    crew_.run(n, [&](std::size_t i) {
      try {
        f(i);
      } catch (const std::bad_alloc&) {
        short_of_memory_.store(true, std::memory_order_relaxed);
      }
    });
    if (short_of_memory_.load(std::memory_order_relaxed)) throw std::bad_alloc();
  }

  // A block's bytes from which made_by_crew() shares out the touching of its pages.
  static constexpr std::size_t made_by_crew_from = std::size_t{1} << 22;
  // A vector of n zeroed values whose pages the crew's threads touch first: the
  // system's zeroing of a large block's pages is then shared out, not done in
  // turn by the resize that follows.
  template <typename T>
  std::vector<T> made_by_crew(std::size_t n) {
    std::vector<T> v;
    v.reserve(n);
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= made_by_crew_from) {
      auto* raw = reinterpret_cast<unsigned char*>(v.data());
      const std::size_t parts = 4 * crew_.size();
      each(parts, [&](std::size_t p) {
        const std::size_t from = bytes * p / parts;
        std::memset(raw + from, 0, bytes * (p + 1) / parts - from);
      });
    }
    v.resize(n);
    return v;
  }

  address_ranges cut_ranges() const {
    const std::size_t ranges = std::min<std::size_t>(256, std::size_t{4} * crew_.size());
    const std::size_t step = std::max<std::size_t>(1, total_ / (64 * ranges));
    std::vector<std::uint32_t> sample;
    for (const std::optional<address_counter>& c : counters_) {
      if (!c) continue;
      for (std::size_t k = 0; k < c->size(); k += step) sample.push_back(c->node(k).ip);
    }
    return address_ranges(std::move(sample), ranges);
  }

  // Each counter's nodes copied into its ranges, with their ranks, and the
  // counter given back: the folds then read memory in order.
  void group(const address_ranges& ranges) {
    groups_.resize(counters_.size());
    each(counters_.size(), [&](std::size_t w) {
      if (!counters_[w]) return;
      const address_counter& c = *counters_[w];
      // Read in the form the counter holds them: with directions, the records
      // it counted into.
      if (Directions && c.records_form()) {
        const std::span<const std::uint32_t> ips = c.record_ips();
        const std::span<const directed_sums> sums = c.records();
        group_one(
            w, ranges, [&](std::uint32_t k) { return ips[k]; },
            [&](std::uint32_t k, node& e) {
              e.octets = sums[k].octets;
              e.packets = sums[k].packets;
              if constexpr (Directions) e.sent = sums[k].sent;
            });
      } else {
        const std::span<const address_node> nodes = c.nodes();
        const std::span<const sent_sums> sent = c.sent();
        group_one(
            w, ranges, [&](std::uint32_t k) { return nodes[k].ip; },
            [&](std::uint32_t k, node& e) {
              e.octets = nodes[k].octets;
              e.packets = nodes[k].packets;
              if constexpr (Directions) e.sent = sent[k];
            });
      }
      counters_[w].reset();
    });
  }

  // group() of counter w, whose node k has the address ip_of(k) and whose
  // sums copy(k, e) puts into e.
  template <typename IpOf, typename Copy>
  void group_one(std::size_t w, const address_ranges& ranges, IpOf ip_of, Copy copy) {
    grouped& g = groups_[w];
    std::size_t n = 0;
    for (const run_place& p : places_[w]) n += p.end - p.first;
    std::vector<std::uint8_t> range(n);
    g.sizes.assign(ranges.size(), 0);
    std::size_t i = 0;
    for (const run_place& p : places_[w])
      for (std::uint32_t k = p.first; k < p.end; ++k, ++i) {
        range[i] = static_cast<std::uint8_t>(ranges.of(ip_of(k)));
        ++g.sizes[range[i]];
      }
    // A block for each range, left unset until each node is written, once: small
    // blocks fit in the memory the counters' growth left free, where one block
    // of them all would mostly be fresh memory, and zeroing them first would be
    // a pass more.
    g.ranges.resize(ranges.size());
    for (std::size_t r = 0; r < ranges.size(); ++r) g.ranges[r] = std::make_unique_for_overwrite<node[]>(g.sizes[r]);
    std::vector<std::uint32_t> next(ranges.size(), 0);
    i = 0;
    for (const run_place& p : places_[w])
      for (std::uint32_t k = p.first; k < p.end; ++k, ++i) {
        node& e = g.ranges[range[i]][next[range[i]]++];
        e.ip = ip_of(k);
        e.rank = p.rank + (k - p.first);
        copy(k, e);
      }
  }

  // Folds range r's nodes of every counter, in address order; whether a sum
  // passed 2^64 - 1. Where the range's addresses lie close together (a sweep of
  // a network), a node's number is found by its address's offset, and the
  // nodes come out in address order without a sort.
  bool fold_range(std::size_t r, std::vector<node>& out) const {
    std::size_t most = 0;
    std::uint32_t low = 0xFFFFFFFFu;
    std::uint32_t high = 0;
    for (const grouped& g : groups_) {
      if (g.sizes.empty()) continue;
      most += g.sizes[r];
      for (const node& e : g.of(r)) {
        low = std::min(low, e.ip);
        high = std::max(high, e.ip);
      }
    }
    if (most == 0) return false;
    const std::size_t span = std::size_t{high} - low + 1;
    if (span <= 2 * most) {
      std::vector<std::uint32_t> numbers(span, address_index::absent);
      const bool overflowed =
          fold_range_by(r, out, most, [&](std::uint32_t ip) -> std::uint32_t& { return numbers[ip - low]; });
      std::vector<node> sorted;
      sorted.reserve(out.size());
      for (const std::uint32_t k : numbers)
        if (k != address_index::absent) sorted.push_back(out[k]);
      out = std::move(sorted);
      return overflowed;
    }
    range_table table(most);
    const bool overflowed =
        fold_range_by(r, out, most, [&](std::uint32_t ip) -> std::uint32_t& { return table.find(ip); });
    std::ranges::sort(out, {}, &node::ip);
    return overflowed;
  }

  // The fold of range r into out, in order of arrival, number_of(ip) the place
  // of ip's node number (absent for none yet).
  template <typename NumberOf>
  bool fold_range_by(std::size_t r, std::vector<node>& out, std::size_t most, NumberOf number_of) const {
    out.reserve(most);
    bool overflowed = false;
    for (const grouped& g : groups_) {
      if (g.sizes.empty()) continue;
      for (const node& e : g.of(r)) {
        std::uint32_t& number = number_of(e.ip);
        if (number == address_index::absent) {
          number = static_cast<std::uint32_t>(out.size());
          out.push_back(e);
          continue;
        }
        node& m = out[number];
        m.rank = std::min(m.rank, e.rank);
        if (add_overflows(m.octets, e.octets, m.packets, e.packets)) overflowed = true;
        if constexpr (Directions) {
          m.sent.octets += e.sent.octets;  // no more than the sums just checked
          m.sent.packets += e.sent.packets;
        }
      }
    }
    return overflowed;
  }

  // The address the serial fold fails at: of the addresses whose sums pass
  // 2^64 - 1, the one that passes first in the order the fold takes the nodes.
  std::uint32_t first_overflow(const std::vector<std::uint8_t>& overflowed) const {
    std::uint32_t best_rank = 0xFFFFFFFFu;
    std::uint32_t best_ip = 0;
    for (std::size_t r = 0; r < overflowed.size(); ++r) {
      if (overflowed[r] == 0) continue;
      std::vector<node> parts;
      for (const grouped& g : groups_)
        if (!g.sizes.empty()) parts.insert(parts.end(), g.of(r).begin(), g.of(r).end());
      std::ranges::sort(parts,
                        [](const node& a, const node& b) { return a.ip != b.ip ? a.ip < b.ip : a.rank < b.rank; });
      for (std::size_t i = 0; i < parts.size();) {
        std::uint64_t octets = parts[i].octets;
        std::uint64_t packets = parts[i].packets;
        std::size_t j = i + 1;
        for (; j < parts.size() && parts[j].ip == parts[i].ip; ++j)
          if (add_overflows(octets, parts[j].octets, packets, parts[j].packets)) {
            if (parts[j].rank < best_rank) {
              best_rank = parts[j].rank;
              best_ip = parts[j].ip;
            }
            break;
          }
        while (j < parts.size() && parts[j].ip == parts[i].ip) ++j;
        i = j;
      }
    }
    return best_ip;
  }

  // The ranges' nodes, in address order, put in the order of their first
  // sightings: each rank is held by at most one address.
  void in_arrival_order(std::vector<std::vector<node>>& ranges, address_counter& all) {
    std::vector<std::size_t> first(ranges.size() + 1, 0);  // of each range, in address order
    for (std::size_t r = 0; r < ranges.size(); ++r) first[r + 1] = first[r] + ranges[r].size();
    const std::size_t n = first.back();
    // Of each rank, the address-order place + 1 of the address first seen there;
    // calloc'd: a large block comes zeroed from the system, untouched.
    const std::unique_ptr<std::uint32_t, decltype(&std::free)> owner(
        static_cast<std::uint32_t*>(std::calloc(std::max<std::size_t>(total_, 1), sizeof(std::uint32_t))), &std::free);
    if (!owner) throw std::bad_alloc();
    std::vector<address_node> nodes;
    std::vector<sent_sums> sent;
    std::vector<std::uint32_t> by_address;
    if (n * sizeof(address_node) >= made_by_crew_from) {
      nodes = made_by_crew<address_node>(n);
      sent = made_by_crew<sent_sums>(Directions ? n : 0);
      by_address = made_by_crew<std::uint32_t>(n);
    } else {
      // Made on the crew's threads, one each: a thread's own heap then gives them
      // the memory that the ranges' blocks, just freed, left there, not fresh
      // pages, and the three are zeroed at once.
      each(3, [&](std::size_t i) {
        if (i == 0) nodes.resize(n);
        if (i == 1) sent.resize(Directions ? n : 0);
        if (i == 2) by_address.resize(n);
      });
    }
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(total_ / 4096, 4 * crew_.size()));
    std::vector<std::size_t> before(parts + 1, 0);  // nodes first seen before each part's ranks
    const auto bounds = [&](std::size_t p) { return std::pair{total_ * p / parts, total_ * (p + 1) / parts}; };
    each(ranges.size(), [&](std::size_t r) {
      for (std::size_t i = 0; i < ranges[r].size(); ++i)
        owner.get()[ranges[r][i].rank] = static_cast<std::uint32_t>(first[r] + i + 1);
    });
    each(parts, [&](std::size_t p) {
      const auto [from, to] = bounds(p);
      std::size_t seen = 0;
      for (std::size_t k = from; k < to; ++k) seen += owner.get()[k] != 0;
      before[p + 1] = seen;
    });
    for (std::size_t p = 0; p < parts; ++p) before[p + 1] += before[p];
    each(parts, [&](std::size_t p) {
      const auto [from, to] = bounds(p);
      std::size_t at = before[p];
      for (std::size_t k = from; k < to; ++k) {
        const std::uint32_t place = owner.get()[k];
        if (place == 0) continue;
        const std::size_t g = place - 1;
        const std::size_t r = static_cast<std::size_t>(std::ranges::upper_bound(first, g) - first.begin()) - 1;
        const node& m = ranges[r][g - first[r]];
        nodes[at] = address_node{m.ip, 0, m.octets, m.packets};
        if constexpr (Directions) sent[at] = m.sent;
        by_address[g] = static_cast<std::uint32_t>(at);
        ++at;
      }
    });
    each(ranges.size(), [&](std::size_t r) { std::vector<node>().swap(ranges[r]); });
    all.adopt(std::move(nodes), std::move(sent), std::move(by_address));
  }

  std::vector<std::optional<address_counter>>& counters_;
  std::vector<std::vector<run_place>> places_;
  std::size_t total_;
  task_crew& crew_;
  std::atomic<bool> short_of_memory_{false};
  std::vector<grouped> groups_;
};

// How many of the counters hold an address, on average over a sample of the
// largest one's: as many as there are workers where each saw every address, 1
// where each saw its own (a sweep, read in ranges).
double counters_holding(const std::vector<std::optional<address_counter>>& counters) {
  const address_counter* largest = nullptr;
  for (const auto& c : counters)
    if (c && (largest == nullptr || c->size() > largest->size())) largest = &*c;
  if (largest == nullptr || largest->size() == 0) return 0;
  constexpr std::size_t samples = 256;
  const std::size_t step = std::max<std::size_t>(1, largest->size() / samples);
  std::size_t held = 0;
  std::size_t asked = 0;
  for (std::size_t k = 0; k < largest->size(); k += step, ++asked)
    for (const auto& c : counters) held += c && c->index().find(largest->node(k).ip) != address_index::absent;
  return static_cast<double>(held) / static_cast<double>(asked);
}

}  // namespace

result<address_counter> merge_counters(std::vector<std::optional<address_counter>> counters,
                                       std::span<const unsigned> taken_by, const local_networks& nets,
                                       std::size_t flat_from, bool directions, const merge_choice& how) {
  std::size_t used = 0;
  for (const auto& c : counters) used += c && !c->pieces().empty();
  // One counter saw every address: its order is already that of the joined
  // stream. Split as a merge's result is.
  const auto as_it_is = [](address_counter& c) {
    c.settle();
    return std::move(c);
  };
  if (used == 1) {
    for (auto& c : counters)
      if (c && !c->pieces().empty()) return as_it_is(*c);
  }
  for (auto& c : counters)
    if (used == 0 && c) return as_it_is(*c);
  std::size_t nodes = 0;
  for (auto& c : counters)
    if (c) nodes += c->size();
  // Ranks are 32-bit, as node numbers are.
  const bool shared_out = how.threads > 1 && nodes >= how.parallel_from && nodes < address_index::absent &&
                          !memory_limited() && counters_holding(counters) >= how.counters_per_address;
  // The merge reads the counters' nodes only: their indexes go back first.
  for (auto& c : counters)
    if (c) c->drop_index();
  address_counter all(nets, flat_from, directions);
  const std::vector<counter_run> runs = runs_in_order(counters, taken_by);
  if (shared_out) {
    std::vector<std::vector<run_place>> places(counters.size());
    std::size_t total = 0;
    for (const counter_run& r : runs) {
      places[r.w].push_back({r.first, r.end, static_cast<std::uint32_t>(total)});
      total += r.end - r.first;
    }
    std::optional<task_crew> own;
    task_crew& crew = how.crew != nullptr && how.crew->size() > 1 ? *how.crew : own.emplace(how.threads);
    result<void> r = directions ? parallel_merge<true>(counters, std::move(places), total, crew).run(all)
                                : parallel_merge<false>(counters, std::move(places), total, crew).run(all);
    if (!r) return std::move(r).error();
    return all;
  }
  // As many as all the counters hold at most: the untouched rest costs no memory.
  all.reserve(std::min<std::size_t>(nodes, static_cast<std::size_t>(nets.size())));
  all.start_piece(0);
  std::vector<std::size_t> left(counters.size(), 0);  // of each counter, its runs not yet folded
  for (const counter_run& r : runs) ++left[r.w];
  for (const counter_run& r : runs) {
    address_counter& c = *counters[r.w];
    const std::size_t first = r.first;
    const std::size_t end = r.end;
    bool fits = false;
    if (c.records_form()) {
      fits = all.merge_all(c.record_ips().subspan(first, end - first), c.records().subspan(first, end - first));
    } else {
      const std::span<const sent_sums> sent = c.directions()
                                                  ? std::span<const sent_sums>(c.sent()).subspan(first, end - first)
                                                  : std::span<const sent_sums>{};
      fits = all.merge_all(std::span<const address_node>(c.nodes()).subspan(first, end - first), sent);
    }
    if (!fits) return overflow_failure(all.overflow_ip());
    if (--left[r.w] == 0) counters[r.w].reset();
  }
  return all;
}

}  // namespace kavro

#include "core/count/count_merge.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace kavro {

namespace {

failure overflow_failure(std::uint32_t ip) {
  return {failure_kind::sum_overflow, dotted(ip) + ": the sum of octets or packets passes 2^64 - 1"};
}

}  // namespace

result<address_counter> merge_counters(std::vector<std::optional<address_counter>> counters,
                                       std::span<const unsigned> taken_by, const local_networks& nets,
                                       std::size_t flat_from, bool directions) {
  std::size_t used = 0;
  for (const auto& c : counters) used += c && !c->pieces().empty();
  if (used == 1) {
    // One counter saw every address: its order is already that of the joined stream.
    for (auto& c : counters)
      if (c && !c->pieces().empty()) return std::move(*c);
  }
  for (auto& c : counters)
    if (used == 0 && c) return std::move(*c);
  // The merge reads the counters' nodes only: their indexes go back first.
  std::size_t nodes = 0;
  for (auto& c : counters) {
    if (!c) continue;
    c->drop_index();
    nodes += c->nodes().size();
  }
  address_counter all(nets, flat_from, directions);
  // As many as all the counters hold at most: the untouched rest costs no memory.
  all.reserve(std::min<std::size_t>(nodes, static_cast<std::size_t>(nets.size())));
  all.start_piece(0);
  std::vector<std::size_t> cursor(counters.size(), 0);
  for (std::size_t p = 0; p < taken_by.size(); ++p) {
    const unsigned w = taken_by[p];
    if (!counters[w]) continue;
    address_counter& c = *counters[w];
    const auto& runs = c.pieces();
    std::size_t& at = cursor[w];
    if (at >= runs.size() || runs[at].piece != p) continue;  // no new address in this piece
    const std::size_t end = at + 1 < runs.size() ? runs[at + 1].first_node : c.nodes().size();
    const std::size_t first = runs[at].first_node;
    const std::span<const sent_sums> sent = c.directions()
                                                ? std::span<const sent_sums>(c.sent()).subspan(first, end - first)
                                                : std::span<const sent_sums>{};
    if (!all.merge_all(std::span<const address_node>(c.nodes()).subspan(first, end - first), sent))
      return overflow_failure(all.overflow_ip());
    if (++at == runs.size()) counters[w].reset();
  }
  return all;
}

}  // namespace kavro

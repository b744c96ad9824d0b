/*
 * Turns what the counting learned of each piece into one record per input, and refuses sets of
 * records that cannot be journaled together. gather_loads walks the pieces once, merging
 * neighbours that carry the same input number; check_journal_loads works on finished records and
 * compares their identities. Neither keeps state between calls.
 */
#include "core/journal/load_journal.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "base/text.h"
#include "core/count/address_counter.h"

namespace kavro {

result<void> check_journal_loads(std::span<const stream_load> loads) {
  for (const stream_load& l : loads)
    if (l.file.size() > journal_name_limit)
      return failure{failure_kind::refused, l.file + ": the file name is longer than the " +
                                                std::to_string(journal_name_limit) + " bytes the load journal holds"};
  // Sorted by identity, then by place, so that the later of two is named with the earlier.
  std::vector<std::size_t> order(loads.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return loads[a].identity != loads[b].identity ? loads[a].identity < loads[b].identity : a < b;
  });
  // Equal identities stand next to each other after the sort, so comparing neighbours finds every
  // repeat: if places 0 and 2 match, order holds 0 directly before 2.
  for (std::size_t k = 1; k < order.size(); ++k) {
    const stream_load& first = loads[order[k - 1]];
    const stream_load& again = loads[order[k]];
    if (first.identity == again.identity)
      return failure{failure_kind::refused, again.file + ": the same flows as " + first.file +
                                                ", named before it in this run (stream " + hex(again.identity) +
                                                "): a stream is loaded once"};
  }
  return {};
}

result<std::vector<stream_load>> gather_loads(std::span<const input_file> inputs, std::span<const piece_load> pieces) {
  std::vector<stream_load> loads;
  std::vector<digest128> runs;
  // The header has no increment because the inner loop moves p past all pieces of one input, at
  // least one each time round.
  for (std::size_t p = 0; p < pieces.size();) {
    const input_file& in = inputs[pieces[p].input];
    stream_load l;
    std::uint32_t first_flow = std::numeric_limits<std::uint32_t>::max(), last_flow = 0;
    bool overflowed = false;
    runs.clear();
    for (const std::size_t input = pieces[p].input; p < pieces.size() && pieces[p].input == input; ++p) {
      const piece_load& j = pieces[p];
      l.flows += j.flows;
      if (add_overflows(l.octets, j.octets, l.packets, j.packets) || j.overflowed) overflowed = true;
      first_flow = std::min(first_flow, j.first_flow);
      last_flow = std::max(last_flow, j.last_flow);
      runs.insert(runs.end(), j.runs.begin(), j.runs.end());
    }
    if (overflowed)
      return failure{failure_kind::sum_overflow,
                     named(in, "the sum of octets or packets of its flows passes 2^64 - 1")};
    // Tested after the overflow, so only inputs whose sums held are passed over. Without flows,
    // first_flow could still be its starting maximum.
    if (l.flows == 0) continue;
    l.file = in.path;
    // p already stands one past this input's last piece, hence p - 1.
    l.input = pieces[p - 1].input;
    l.identity = stream_identity(runs);
    l.first_flow = first_flow;
    l.last_flow = last_flow;
    loads.push_back(std::move(l));
  }
  return loads;
}

}  // namespace kavro

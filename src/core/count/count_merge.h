// The merge of the counting: the counters of the workers folded into one whose
// nodes are in the order of one stream of all the inputs.
//
// Each worker took pieces in ascending order and counted them into its own
// counter, which records in which piece each of its nodes was first seen
// (address_counter::start_piece). An address's place in the joined stream is that
// of its first flow, which lies in the first piece that has it: walking the pieces
// in order and folding, from the counter of the worker that took each, the nodes
// first seen there gives every address its place.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/count/address_counter.h"
#include "core/count/local_networks.h"
#include "core/count/threads.h"
#include "core/failure.h"

namespace kavro {

// How the merge may share its work out. From `parallel_from` nodes in all the
// counters, with more than one counter and thread, where an address is in
// `counters_per_address` of the counters or more on average (a sample's; where
// each counter holds addresses of its own, as when one network is swept, the
// serial fold does little more than copy them), and without a memory limit
// (ulimit -v, -d: the serial merge needs the least), the counters' nodes are
// cut by address ranges, each range folded on a thread of its own and the
// nodes then put in the joined stream's order: the result is that of the serial
// fold, a failure included, and the counter also knows its nodes in address
// order (address_counter::address_order()).
struct merge_choice {
  static constexpr std::size_t default_parallel_from = std::size_t{1} << 16;
  unsigned threads = 1;
  std::size_t parallel_from = default_parallel_from;
  double counters_per_address = 2;
  // Threads made beforehand, while the counting ran, for a merge that shares
  // out; none, or one without helpers: made then, `threads` of them.
  task_crew* crew = nullptr;
};

// Folds counters into one. taken_by[p] is the counter that piece p was counted
// into; every piece is in it, if it is there at all (a counter of none: no
// piece of it added a node). When one counter alone took pieces it is the result
// as it is; otherwise a counter of nets (flat_from and directions as for
// address_counter, directions as the counters') is built, each counter given back
// as soon as its last piece is folded. The result is in the split form
// (address_counter::settle). A sum_overflow failure when a sum of the merged
// counts passes 2^64 - 1.
result<address_counter> merge_counters(std::vector<std::optional<address_counter>> counters,
                                       std::span<const unsigned> taken_by, const local_networks& nets,
                                       std::size_t flat_from, bool directions, const merge_choice& how = {});

}  // namespace kavro

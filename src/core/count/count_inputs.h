// Counting a run's inputs on several threads: the result is exactly that of the
// inputs joined in order into one stream.
//
// The inputs are looked at (input_streams.h) and cut into pieces, in order
// (count_plan.h): a plain stream in a regular file into ranges of records when
// there are few files to share out, any other input whole. Workers on threads of
// their own (count_worker.h, threads.h) take the pieces in order, each counting
// into a counter of its own, so a worker's pieces ascend and so do the first
// pieces of its nodes. The merge (count_merge.h) walks the pieces in order and
// folds the nodes first seen in each, from whichever counter holds them, into one
// counter: a node's place is that of its address's first flow in the joined
// stream, so the output is that of one stream. With the journal, each input's
// record is gathered from its pieces (load_journal.h).
//
// The workers are as many as the threads asked for, the pieces, the descriptors
// and memory allow, down to one on the caller's thread: a worker that cannot have
// its thread, its stack or its read block does not start, and under a memory
// limit those beside the first leave room for the rest of the counting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "core/count/address_counter.h"
#include "core/count/count_merge.h"
#include "core/count/exporters.h"
#include "core/count/flow_days.h"
#include "core/count/local_networks.h"
#include "core/failure.h"
#include "core/inputs/inputs.h"
#include "core/journal/load_journal.h"

namespace kavro {

struct count_options {
  unsigned threads = 1;  // at most this many threads read and count
  std::size_t flat_from = address_index::default_flat_from;
  // Nodes in all the workers' counters from which their merge shares its work
  // out over the threads (merge_choice).
  std::size_t parallel_merge_from = merge_choice::default_parallel_from;
  double merge_counters_per_address = merge_choice{}.counters_per_address;
  // Threads for the work after the counting, the merge's and the caller's, grown
  // to `threads` while the counting runs where the merge may share out; none:
  // the merge makes its own. Outlives the call.
  task_crew* crew = nullptr;
  // Streams smaller than this (bytes) are never cut into ranges.
  std::uint64_t min_split_bytes = std::uint64_t{16} << 20;
  // Also digest and sum every record, for the load journal (counted_inputs::loads).
  bool journal = false;
  // The exporters' rates and observation points (-s, -e); none: every selected
  // flow counts as it is. Outlives the call.
  const exporter_table* exporters = nullptr;
  // --flow-time: each flow also counted on the local day it ended (flow_days.h);
  // none: the run's nodes alone. Outlives the call.
  const flow_dating* dating = nullptr;
  // A file that is damaged (not a stream, cut short, failing to read) is set
  // aside and the rest counted as if it had not been named, rather than failing
  // the count. Standard input is never set aside: it is not read twice, so it
  // must not stand beside files when this is asked for.
  bool set_aside_damaged = false;
  // --directions: what each address sent kept apart from its sums
  // (counted_inputs::sent, merged_days::day::sent).
  bool directions = false;
};

// What became of an input of the list.
enum class input_fate : unsigned char {
  read,     // read to its end and counted
  gone,     // found below a directory, and gone when it was to be read: left out
  damaged,  // with set_aside_damaged: damaged, left out
  held,     // read, and its stream found in the journal (--skip-loaded): left out
};

struct damaged_input {
  std::size_t input = 0;  // its place in the list
  failure why;            // the line that would have failed the count
};

struct counted_inputs {
  std::vector<address_node> nodes;  // in order of arrival
  std::vector<sent_sums> sent;      // with directions: what each node sent, one per node
  std::optional<address_index> index;
  // The nodes' numbers in ascending address order when the merge found it
  // (merge_choice); empty otherwise.
  std::vector<std::uint32_t> address_order;
  std::uint64_t flows_read = 0;
  std::uint64_t flows_counted = 0;
  std::size_t files_read = 0;
  // Lines to report, in input order: the files found below a directory that were
  // gone when they were to be read, and were left out.
  std::vector<std::string> warnings;
  // With journal: one per input that has records, in input order.
  std::vector<stream_load> loads;
  std::vector<input_fate> fates;       // one per input of the list, in its order
  std::vector<damaged_input> damaged;  // those set aside, in input order
  // With exporters: the flows counted from each of the table's slots, and what
  // the count saw of them.
  std::vector<std::uint64_t> exporter_flows;
  exporter_sightings exporters_seen;
  // With dating: the dates flows were counted on, ascending, each with its nodes
  // (merged_days::day), and the flows counted on the run's day for their
  // exporters' clock faults, per exporter.
  std::vector<merged_days::day> days;
  std::vector<misdated_flows> misdated;
};

// Reads and counts every input; in_fd is standard input. The first failing input
// in input order decides the failure; inputs after it are given up. With
// set_aside_damaged, the damaged files are found in a first reading of all of
// them and the rest read again without them: their records are part of no
// address, sum, flow count or journal record, whichever pieces and threads read
// them.
result<counted_inputs> count_inputs(const input_list& inputs, unique_fd in_fd, const local_networks& nets,
                                    const count_options& opts);

}  // namespace kavro

/*
 * Counts the flows of the run's inputs on one or more threads and returns a single set of totals.
 * The inputs are looked at and planned into pieces, then a crew of workers shares one job and
 * leaves what came of each piece in that piece's slot of outcomes. The slots are read once the
 * extra threads are joined: a failure ends the run there, otherwise the flows are summed, the
 * workers' counters merged, and the nodes and index moved into the result.
 */
#include "core/count_inputs.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/count_merge.h"
#include "core/count_plan.h"
#include "core/count_worker.h"
#include "core/input_streams.h"
#include "core/threads.h"

namespace kavro {

result<counted_inputs> count_inputs(const input_list& inputs, unique_fd in, const local_networks& nets,
                                    const count_options& opts) {
  const plan_options plan{opts.threads, opts.min_split_bytes};
  looked_inputs looked = look_at_inputs(inputs, in, plan);
  const std::vector<piece> pieces = plan_pieces(looked.facts, inputs.error.has_value(), plan);
  std::vector<piece_outcome> outcomes(pieces.size());
  std::vector<piece_load> loads(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) loads[p].input = pieces[p].input;

  const unsigned threads = std::max(1u, opts.threads);
  // Bounded by the pieces and the threads, but never zero, since crew[0] is used below: 3 pieces
  // on 8 threads give 3 workers, no pieces give 1.
  const auto workers = static_cast<unsigned>(std::clamp<std::size_t>(pieces.size(), 1, threads));
  // Inflating ahead is on only with two threads to each worker: of 8 threads, 4 workers have it (8
  // <= 8), 5 do not (10 > 8).
  count_job job{.inputs = inputs,
                .pieces = pieces,
                .nets = nets,
                .exporters = opts.exporters,
                .standard_input = in,
                .inflate_ahead = 2 * workers <= threads,
                .journal = opts.journal,
                .workers = workers,
                .looked = looked.found,
                .outcomes = outcomes,
                .loads = loads};
  std::vector<count_worker> crew;
  crew.reserve(workers);
  // Complete before the first thread starts, as the threads keep references to its elements.
  for (unsigned w = 0; w < workers; ++w) crew.emplace_back(w, nets, opts.flat_from);
  {
    std::vector<std::unique_ptr<small_thread>> others;
    for (unsigned w = 1; w < workers; ++w) {
      auto t = small_thread::start([&job, &worker = crew[w]] { worker.work(job); });
      if (!t) break;  // fewer threads: the ones there are take every piece
      others.push_back(std::move(t));
    }
    crew[0].work(job);
  }  // the threads are joined here

  if (const std::size_t f = job.first_failure.load(); f != count_job::no_failure) return *outcomes[f].failed;
  counted_inputs res;
  for (const piece_outcome& o : outcomes) {
    res.flows_read += o.flows_read;
    res.flows_counted += o.flows_counted;
  }
  res.files_read = inputs.files.size();
  if (opts.exporters != nullptr) {
    res.exporter_flows.resize(opts.exporters->slots());
    for (const piece_outcome& o : outcomes)
      for (std::size_t s = 0; s < o.exporter_flows.size(); ++s) res.exporter_flows[s] += o.exporter_flows[s];
  }
  if (opts.journal) {
    result<std::vector<stream_load>> l = gather_loads(inputs.files, loads);
    if (!l) return std::move(l).error();
    res.loads = std::move(l).value();
  }

  std::vector<std::optional<address_counter>> counters;
  counters.reserve(workers);
  for (count_worker& w : crew) counters.emplace_back(w.take_counter());
  crew.clear();  // their read buffers
  // Counters stand in worker order, so a piece's worker number is also the index of its counter.
  std::vector<unsigned> taken_by(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) taken_by[p] = outcomes[p].worker;
  result<address_counter> all = merge_counters(std::move(counters), taken_by, nets, opts.flat_from);
  if (!all) return std::move(all).error();
  res.nodes = all->take_nodes();
  res.index.emplace(all->take_index());
  return res;
}

}  // namespace kavro

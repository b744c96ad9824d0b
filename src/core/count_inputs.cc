#include "core/count_inputs.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/count_merge.h"
#include "core/count_plan.h"
#include "core/count_worker.h"
#include "core/input_streams.h"
#include "core/threads.h"

namespace kavro {

namespace {

// At most as many workers as can each hold a file open: a worker reads one file at
// a time, and one more may be open between its last range and its closing. The
// descriptors in use are counted only when the limit is near.
unsigned workers_for_descriptors(unsigned workers) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return workers;
  constexpr rlim_t spare = 64;  // more than a run has open besides its inputs
  if (r.rlim_cur >= workers + spare) return workers;
  rlim_t open = 0;
  for (rlim_t fd = 0; fd < r.rlim_cur; ++fd) open += fcntl(static_cast<int>(fd), F_GETFD) != -1;
  const rlim_t free = r.rlim_cur - std::min(open, r.rlim_cur);
  return static_cast<unsigned>(std::clamp<rlim_t>(free > 2 ? free - 2 : 1, 1, workers));
}

}  // namespace

result<counted_inputs> count_inputs(const input_list& inputs, unique_fd in, const local_networks& nets,
                                    const count_options& opts) {
  const plan_options plan{opts.threads, opts.min_split_bytes};
  const std::vector<piece> pieces = plan_pieces(look_at_inputs(inputs, in, plan), inputs.error.has_value(), plan);
  std::vector<piece_outcome> outcomes(pieces.size());
  std::vector<piece_load> loads(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) loads[p].input = pieces[p].input;
  std::vector<std::size_t> ranges(inputs.files.size());
  for (const piece& pc : pieces)
    if (pc.is == piece::form::range) ++ranges[pc.input];
  std::vector<ranged_input> ranged(std::ranges::any_of(ranges, [](std::size_t n) { return n > 0; }) ? ranges.size()
                                                                                                    : 0);
  for (std::size_t i = 0; i < ranged.size(); ++i) ranged[i].expect(ranges[i]);

  const unsigned threads = std::max(1u, opts.threads);
  const auto workers =
      workers_for_descriptors(static_cast<unsigned>(std::clamp<std::size_t>(pieces.size(), 1, threads)));
  count_job job{.inputs = inputs,
                .pieces = pieces,
                .nets = nets,
                .standard_input = in,
                .inflate_ahead = 2 * workers <= threads,
                .journal = opts.journal,
                .workers = workers,
                .ranged = ranged,
                .outcomes = outcomes,
                .loads = loads};
  std::vector<count_worker> crew;
  crew.reserve(workers);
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
  res.files_read = inputs.files.size();
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const piece_outcome& o = outcomes[p];
    res.flows_read += o.flows_read;
    res.flows_counted += o.flows_counted;
    // Said once for an input read in ranges: each of them left it out.
    if (o.left_out && (p == 0 || pieces[p - 1].input != pieces[p].input)) {
      res.warnings.push_back(removed_before_read(inputs.files[pieces[p].input].path));
      --res.files_read;
    }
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
  std::vector<unsigned> taken_by(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) taken_by[p] = outcomes[p].worker;
  result<address_counter> all = merge_counters(std::move(counters), taken_by, nets, opts.flat_from);
  if (!all) return std::move(all).error();
  res.nodes = all->take_nodes();
  res.index.emplace(all->take_index());
  return res;
}

}  // namespace kavro

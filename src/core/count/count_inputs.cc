#include "core/count/count_inputs.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "core/count/count_merge.h"
#include "core/count/count_plan.h"
#include "core/count/count_worker.h"
#include "core/count/threads.h"
#include "core/inputs/input_streams.h"

namespace kavro {

namespace {

// Under a memory limit, what the workers beside the first leave the rest of the
// counting, whatever they took: room for the heap to grow once (by 4 MiB and
// more, threads.cc) and, for each of them, for the stream it reads (a compressed
// one's inflater takes about 300 KiB).
constexpr std::size_t kept_for_the_counting = std::size_t{8} << 20;
constexpr std::size_t kept_per_worker = std::size_t{512} << 10;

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

// The workers and the threads they run on: the first counts on the caller's
// thread, the others each on a thread of its own, as many as memory allows.
struct crew {
  std::vector<std::unique_ptr<count_worker>> workers;
  std::vector<std::unique_ptr<small_thread>> threads;  // threads[w - 1] runs workers[w]
};

// Makes up to `size` workers. The first always (it throws std::bad_alloc when its
// counter cannot be had) and uses what it can; each other one only with its
// counter, its read block and its thread's stack, and, under a memory limit, only
// while what is kept for the counting can be held beside them.
crew make_crew(unsigned size, const local_networks& nets, std::size_t flat_from) {
  crew c;
  c.workers.reserve(size);
  c.threads.reserve(size);
  c.workers.push_back(std::make_unique<count_worker>(0, nets, flat_from));
  if (size == 1) return c;
  c.workers[0]->equip(true);  // if not, its first reader allocates a block, or fails
  memory_reserve kept;
  if (!kept.hold(kept_for_the_counting)) return c;
  for (unsigned w = 1; w < size; ++w) {
    std::unique_ptr<count_worker> worker;
    try {
      worker = std::make_unique<count_worker>(w, nets, flat_from);
    } catch (const std::bad_alloc&) {
      break;
    }
    if (!worker->equip(false) || !kept.hold(kept_per_worker)) break;
    std::unique_ptr<small_thread> t = small_thread::make();
    if (!t) break;
    c.workers.push_back(std::move(worker));
    c.threads.push_back(std::move(t));
  }
  return c;  // what was kept goes back before any thread starts
}

// One reading of the inputs. With opts.set_aside_damaged, one that finds damaged
// files gives them, and nothing else of the count, which is to be done again.
result<counted_inputs> count_pass(const input_list& inputs, const unique_fd& in, const local_networks& nets,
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
                .exporters = opts.exporters,
                .standard_input = in,
                .inflate_ahead = 2 * workers <= threads,
                .journal = opts.journal,
                .set_aside_damaged = opts.set_aside_damaged,
                .ranged = ranged,
                .outcomes = outcomes,
                .loads = loads};
  crew crew = make_crew(workers, nets, opts.flat_from);
  for (std::size_t t = 0; t < crew.threads.size(); ++t) {
    count_worker& worker = *crew.workers[t + 1];
    bool started = false;
    try {
      started = crew.threads[t]->start([&job, &worker] { worker.work(job); });
    } catch (const std::bad_alloc&) {
    }
    if (!started) {  // fewer threads: the ones there are take every piece
      crew.threads.resize(t);
      crew.workers.resize(t + 1);
      break;
    }
  }
  crew.workers[0]->work(job);
  crew.threads.clear();  // joined, their stacks given back

  if (const std::size_t f = job.first_failure.load(); f != count_job::no_failure) return *outcomes[f].failed;
  counted_inputs res;
  res.fates.assign(inputs.files.size(), input_fate::read);
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const piece_outcome& o = outcomes[p];
    const std::size_t i = pieces[p].input;
    // Once for an input read in ranges: its first piece to fail says why.
    if (o.damaged && res.fates[i] != input_fate::damaged) {
      res.fates[i] = input_fate::damaged;
      res.damaged.push_back({i, *o.failed});
    }
  }
  if (!res.damaged.empty()) return res;
  res.files_read = inputs.files.size();
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const piece_outcome& o = outcomes[p];
    res.flows_read += o.flows_read;
    res.flows_counted += o.flows_counted;
    // Said once for an input read in ranges: each of them left it out.
    if (o.left_out && (p == 0 || pieces[p - 1].input != pieces[p].input)) {
      res.warnings.push_back(removed_before_read(inputs.files[pieces[p].input].path));
      res.fates[pieces[p].input] = input_fate::gone;
      --res.files_read;
    }
  }
  if (opts.exporters != nullptr) {
    res.exporter_flows.resize(opts.exporters->slots());
    for (const piece_outcome& o : outcomes)
      for (std::size_t s = 0; s < o.exporter_flows.size(); ++s) res.exporter_flows[s] += o.exporter_flows[s];
    res.exporters_seen = opts.exporters->no_sightings();
    for (const std::unique_ptr<count_worker>& w : crew.workers) res.exporters_seen.merge(w->sightings());
  }
  if (opts.journal) {
    result<std::vector<stream_load>> l = gather_loads(inputs.files, loads);
    if (!l) return std::move(l).error();
    res.loads = std::move(l).value();
  }

  std::vector<std::optional<address_counter>> counters;
  counters.reserve(crew.workers.size());
  for (const std::unique_ptr<count_worker>& w : crew.workers) counters.emplace_back(w->take_counter());
  crew.workers.clear();  // their read buffers
  std::vector<unsigned> taken_by(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) taken_by[p] = outcomes[p].worker;
  result<address_counter> all = merge_counters(std::move(counters), taken_by, nets, opts.flat_from);
  if (!all) return std::move(all).error();
  res.nodes = all->take_nodes();
  res.index.emplace(all->take_index());
  return res;
}

}  // namespace

result<counted_inputs> count_inputs(const input_list& inputs, unique_fd in, const local_networks& nets,
                                    const count_options& opts) {
  result<counted_inputs> r = count_pass(inputs, in, nets, opts);
  if (!r || r->damaged.empty()) return r;
  // A damaged file's records before its damage are in some worker's counter, among
  // those of other files: the others are read again without it, as if it had not
  // been named. Each reading sets aside at least one more file, so this ends.
  std::vector<damaged_input> damaged;
  input_list rest;
  std::vector<std::size_t> place(inputs.files.size());  // of each file of `rest` in `inputs`
  for (std::size_t i = 0; i < place.size(); ++i) place[i] = i;
  const input_list* now = &inputs;
  while (r && !r->damaged.empty()) {
    input_list next;
    std::vector<std::size_t> next_place;
    std::size_t d = 0;
    for (std::size_t i = 0; i < now->files.size(); ++i) {
      if (d < r->damaged.size() && r->damaged[d].input == i) {
        damaged.push_back({place[i], std::move(r->damaged[d++].why)});
        continue;
      }
      next.files.push_back(now->files[i]);
      next_place.push_back(place[i]);
    }
    rest = std::move(next);
    place = std::move(next_place);
    now = &rest;
    r = count_pass(rest, in, nets, opts);
  }
  if (!r) return r;
  std::vector<input_fate> fates(inputs.files.size(), input_fate::damaged);
  for (std::size_t i = 0; i < place.size(); ++i) fates[place[i]] = r->fates[i];
  r->fates = std::move(fates);
  std::sort(damaged.begin(), damaged.end(),
            [](const damaged_input& a, const damaged_input& b) { return a.input < b.input; });
  r->damaged = std::move(damaged);
  return r;
}

}  // namespace kavro

#include "core/count/count_inputs.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "core/count/count_merge.h"
#include "core/count/count_worker.h"
#include "core/count/threads.h"
#include "core/inputs/count_plan.h"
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
crew make_crew(unsigned size, const local_networks& nets, std::size_t flat_from, bool directions) {
  crew c;
  c.workers.reserve(size);
  c.threads.reserve(size);
  c.workers.push_back(std::make_unique<count_worker>(0, nets, flat_from, directions));
  if (size == 1) return c;
  c.workers[0]->equip(true);  // if not, its first reader allocates a block, or fails
  memory_reserve kept;
  if (!kept.hold(kept_for_the_counting)) return c;
  for (unsigned w = 1; w < size; ++w) {
    std::unique_ptr<count_worker> worker;
    try {
      worker = std::make_unique<count_worker>(w, nets, flat_from, directions);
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

// The steps of one reading of the inputs, in the order they are taken: the pieces
// planned, the crew made and started, the pieces counted, then what they counted
// folded into the result. What the steps make is kept here, where the workers'
// job points into it. With opts.set_aside_damaged, a reading that finds damaged
// files gives them, and nothing else of the count, which is to be done again.
class count_steps {
 public:
  count_steps(const input_list& inputs, const unique_fd& in, const local_networks& nets, const count_options& opts)
      : inputs_(inputs), in_(in), nets_(nets), opts_(opts) {}
  count_steps(const count_steps&) = delete;
  count_steps& operator=(const count_steps&) = delete;

  result<counted_inputs> run() {
    plan();
    start_crew();
    count();
    if (const std::size_t f = job_->first_failure.load(); f != count_job::no_failure) return *outcomes_[f].failed;
    counted_inputs res;
    if (set_aside(res)) return res;
    fold_outcomes(res);
    gather_exporters(res);
    if (opts_.journal) {
      result<std::vector<stream_load>> l = gather_loads(inputs_.files, loads_);
      if (!l) return std::move(l).error();
      res.loads = std::move(l).value();
    }
    if (result<void> m = merge(res); !m) return std::move(m).error();
    return res;
  }

 private:
  // The pieces, in order, and what each will be told or tell: an outcome and a
  // journal's record per piece, a shared reader per input read in ranges.
  void plan() {
    const plan_options plan{opts_.threads, opts_.min_split_bytes};
    pieces_ = plan_pieces(look_at_inputs(inputs_, in_, plan), inputs_.error.has_value(), plan);
    outcomes_.resize(pieces_.size());
    loads_.resize(pieces_.size());
    for (std::size_t p = 0; p < pieces_.size(); ++p) loads_[p].input = pieces_[p].input;
    std::vector<std::size_t> ranges(inputs_.files.size());
    for (const piece& pc : pieces_)
      if (pc.is == piece::form::range) ++ranges[pc.input];
    if (std::ranges::any_of(ranges, [](std::size_t n) { return n > 0; })) {
      ranged_ = std::vector<ranged_input>(ranges.size());
      for (std::size_t i = 0; i < ranged_.size(); ++i) ranged_[i].expect(ranges[i]);
    }
  }

  // As many workers as the threads asked for, the pieces and the descriptors
  // allow, those beside the first started on threads of their own.
  void start_crew() {
    const unsigned threads = std::max(1u, opts_.threads);
    const auto workers =
        workers_for_descriptors(static_cast<unsigned>(std::clamp<std::size_t>(pieces_.size(), 1, threads)));
    job_.reset(new count_job{.inputs = inputs_,
                             .pieces = pieces_,
                             .nets = nets_,
                             .exporters = opts_.exporters,
                             .standard_input = in_,
                             .inflate_ahead = 2 * workers <= threads,
                             .journal = opts_.journal,
                             .set_aside_damaged = opts_.set_aside_damaged,
                             .dating = opts_.dating,
                             .ranged = ranged_,
                             .outcomes = outcomes_,
                             .loads = loads_});
    crew_ = make_crew(workers, nets_, opts_.flat_from, opts_.directions);
    for (std::size_t t = 0; t < crew_.threads.size(); ++t) {
      count_worker& worker = *crew_.workers[t + 1];
      bool started = false;
      try {
        started = crew_.threads[t]->start([this, &worker] { worker.work(*job_); });
      } catch (const std::bad_alloc&) {
      }
      if (!started) {  // fewer threads: the ones there are take every piece
        crew_.threads.resize(t);
        crew_.workers.resize(t + 1);
        break;
      }
    }
  }

  // The first worker counts on this thread beside the others, until no piece is left.
  // Before it, the threads of a merge that may share out are made: the others
  // count meanwhile, and take this one's pieces.
  void count() {
    if (opts_.crew != nullptr && crew_.workers.size() > 1 && !memory_limited()) opts_.crew->grow(opts_.threads);
    crew_.workers[0]->work(*job_);
    crew_.threads.clear();  // joined, their stacks given back
  }

  // How the counters' merge may share its work out.
  merge_choice merge_how() const {
    return {.threads = opts_.threads,
            .parallel_from = opts_.parallel_merge_from,
            .counters_per_address = opts_.merge_counters_per_address,
            .crew = opts_.crew};
  }

  // The damaged inputs, once each, with the first piece's reason; whether any is.
  bool set_aside(counted_inputs& res) const {
    res.fates.assign(inputs_.files.size(), input_fate::read);
    for (std::size_t p = 0; p < pieces_.size(); ++p) {
      const piece_outcome& o = outcomes_[p];
      const std::size_t i = pieces_[p].input;
      // Once for an input read in ranges: its first piece to fail says why.
      if (o.damaged && res.fates[i] != input_fate::damaged) {
        res.fates[i] = input_fate::damaged;
        res.damaged.push_back({i, *o.failed});
      }
    }
    return !res.damaged.empty();
  }

  // The pieces' flows summed, and the files left out said once each.
  void fold_outcomes(counted_inputs& res) const {
    res.files_read = inputs_.files.size();
    for (std::size_t p = 0; p < pieces_.size(); ++p) {
      const piece_outcome& o = outcomes_[p];
      res.flows_read += o.flows_read;
      res.flows_counted += o.flows_counted;
      // Said once for an input read in ranges: each of them left it out.
      if (o.left_out && (p == 0 || pieces_[p - 1].input != pieces_[p].input)) {
        res.warnings.push_back(removed_before_read(inputs_.files[pieces_[p].input].path));
        res.fates[pieces_[p].input] = input_fate::gone;
        --res.files_read;
      }
    }
  }

  // With exporters: what the pieces counted of each, and what the workers saw.
  void gather_exporters(counted_inputs& res) const {
    if (opts_.exporters == nullptr) return;
    res.exporter_flows.resize(opts_.exporters->slots());
    for (const piece_outcome& o : outcomes_)
      for (std::size_t s = 0; s < o.exporter_flows.size(); ++s) res.exporter_flows[s] += o.exporter_flows[s];
    res.exporters_seen = opts_.exporters->no_sightings();
    for (const std::unique_ptr<count_worker>& w : crew_.workers) res.exporters_seen.merge(w->sightings());
  }

  // The workers' counters folded into one, in the order of the joined stream;
  // with dating, their days' counters, into the run's and each day's.
  result<void> merge(counted_inputs& res) {
    std::vector<unsigned> taken_by(pieces_.size());
    for (std::size_t p = 0; p < pieces_.size(); ++p) taken_by[p] = outcomes_[p].worker;
    if (opts_.dating != nullptr) {
      std::vector<std::unique_ptr<day_counters>> days;
      for (const std::unique_ptr<count_worker>& w : crew_.workers) {
        days.push_back(w->take_days());
        if (!days.back())  // took no piece
          days.back() = std::make_unique<day_counters>(nets_, opts_.flat_from, opts_.directions);
      }
      crew_.workers.clear();
      result<merged_days> merged =
          merge_days(std::move(days), taken_by, nets_, opts_.flat_from, opts_.directions, merge_how());
      if (!merged) return std::move(merged).error();
      res.nodes = std::move(merged->nodes);
      res.sent = std::move(merged->sent);
      res.index = std::move(merged->index);
      res.address_order = std::move(merged->address_order);
      res.days = std::move(merged->days);
      res.misdated = std::move(merged->misdated);
      return {};
    }
    std::vector<std::optional<address_counter>> counters;
    counters.reserve(crew_.workers.size());
    for (const std::unique_ptr<count_worker>& w : crew_.workers) counters.emplace_back(w->take_counter());
    crew_.workers.clear();  // their read buffers
    result<address_counter> all =
        merge_counters(std::move(counters), taken_by, nets_, opts_.flat_from, opts_.directions, merge_how());
    if (!all) return std::move(all).error();
    res.address_order = all->take_address_order();
    res.nodes = all->take_nodes();
    res.sent = all->take_sent();
    res.index.emplace(all->take_index());
    return {};
  }

  const input_list& inputs_;
  const unique_fd& in_;
  const local_networks& nets_;
  const count_options& opts_;
  std::vector<piece> pieces_;
  std::vector<piece_outcome> outcomes_;
  std::vector<piece_load> loads_;
  std::vector<ranged_input> ranged_;
  std::unique_ptr<count_job> job_;  // what the workers share, from start_crew() on (its atomics do not move)
  crew crew_;
};

// One reading of the inputs.
result<counted_inputs> count_pass(const input_list& inputs, const unique_fd& in, const local_networks& nets,
                                  const count_options& opts) {
  count_steps steps(inputs, in, nets, opts);
  return steps.run();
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

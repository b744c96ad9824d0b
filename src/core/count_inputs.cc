#include "core/count_inputs.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/address_counter.h"
#include "core/count_merge.h"
#include "core/count_plan.h"
#include "core/input_streams.h"
#include "core/load_journal.h"
#include "core/record_select.h"
#include "core/stream_identity.h"
#include "core/threads.h"
#include "ftio/read_buffer.h"
#include "ftio/reader.h"

namespace kavro {

namespace {

// How one piece was counted.
struct piece_outcome {
  std::optional<failure> failed;
  unsigned worker = 0;  // which worker took it
  std::uint64_t flows_read = 0;
  std::uint64_t flows_counted = 0;
};

// What the workers of one counting share, and how: each field is fixed at
// creation (read by all), atomic, or has parts each written by one worker only.
// The owner reads the rest once the workers' threads are joined.
struct count_job {
  static constexpr std::size_t no_failure = std::numeric_limits<std::size_t>::max();

  // Fixed at creation.
  const input_list& inputs;
  const std::vector<piece>& pieces;
  const local_networks& nets;
  const unique_fd& standard_input;  // read whole through a descriptor made from it
  bool inflate_ahead = true;        // a thread of its own inflates a compressed input
  bool journal = false;             // also fill `loads`
  unsigned workers = 1;
  // Per input, written by one worker only: the stream of an input read whole is
  // taken by the worker that takes its piece; a stream read in ranges, and its
  // parts_fd, are only read (part() may be called from several threads at once).
  std::vector<looked_input>& looked;
  // Entry p of each written by the worker that takes piece p only.
  std::vector<piece_outcome>& outcomes;
  std::vector<piece_load>& loads;  // one per piece, filled with journal

  // Atomic.
  std::atomic<std::size_t> next{0};                    // the next piece to take
  std::atomic<std::size_t> first_failure{no_failure};  // the first piece known to have failed

  // Whether piece p need not be counted: a piece before it failed.
  bool given_up(std::size_t p) const { return p > first_failure.load(std::memory_order_relaxed); }
  void fail(std::size_t p, failure f);
};

class count_worker {
 public:
  count_worker(unsigned id, const local_networks& nets, std::size_t flat_from) : id_(id), counter_(nets, flat_from) {}

  // Takes and counts pieces of job until none is left, or the ones left are given
  // up. In the worker's own thread; the worker is its thread's alone until joined.
  void work(count_job& job);

  // The counter, once work() is over.
  address_counter take_counter() { return std::move(counter_); }

 private:
  template <bool Journal>
  void count_piece(count_job& job, std::size_t p);

  // The worker's thread's alone from work() to its join; its owner's before and after.
  unsigned id_;              // fixed at creation
  address_counter counter_;  // what the pieces taken have counted
  // One buffer for all the pieces the worker reads: allocated, and its pages
  // faulted in, once, by the worker's thread.
  ft::read_buffer buffer_;
};

// Records asked of the reader at a time.
constexpr std::size_t read_batch = 256;
// Bytes a worker reads at a time when other workers count beside it.
constexpr std::size_t shared_block_size = std::size_t{256} << 10;

// The piece's reader, or why there is none.
result<ft::reader> open_piece(count_job& job, const piece& pc, ft::read_buffer& buffer) {
  const input_file& in = job.inputs.files[pc.input];
  looked_input& looked = job.looked[pc.input];
  if (pc.is == piece::form::range) return open_range(in, looked, pc.first, pc.records, &buffer);
  if (looked.stream) {  // opened while looking, read whole: this piece alone reads it
    ft::reader whole = std::move(*looked.stream);
    looked.stream.reset();
    return whole;
  }
  ft::read_options ro;
  ro.inflate_ahead = job.inflate_ahead;
  ro.buffer = &buffer;
  return open_input(in, job.standard_input, ro);
}

void count_job::fail(std::size_t p, failure f) {
  outcomes[p].failed = std::move(f);
  std::size_t cur = first_failure.load();
  while (p < cur && !first_failure.compare_exchange_weak(cur, p)) {
  }
}

void count_worker::work(count_job& job) {
  // With other workers counting beside it, a smaller block leaves room in the
  // core's cache for the counter's tables.
  if (job.workers > 1) buffer_.allocate(shared_block_size);  // if not, the reader tries its own
  for (;;) {
    const std::size_t p = job.next.fetch_add(1);
    if (p >= job.pieces.size() || job.given_up(p)) return;  // pieces ascend: the rest are given up too
    job.outcomes[p].worker = id_;
    try {
      if (job.journal)
        count_piece<true>(job, p);
      else
        count_piece<false>(job, p);
    } catch (const std::bad_alloc&) {
      job.fail(p, {failure_kind::out_of_memory, "out of memory"});
    }
  }
}

// With Journal the records are also digested and summed for the load journal; a
// template, so that the loop without it stays as it was.
template <bool Journal>
void count_worker::count_piece(count_job& job, std::size_t p) {
  const piece& pc = job.pieces[p];
  if (pc.is == piece::form::failed) {
    job.fail(p, pc.input < job.inputs.files.size() ? *job.looked[pc.input].failed : *job.inputs.error);
    return;
  }
  const input_file& in = job.inputs.files[pc.input];
  result<ft::reader> opened = open_piece(job, pc, buffer_);
  if (!opened) {
    job.fail(p, std::move(opened).error());
    return;
  }
  ft::reader& r = *opened;
  if (!r.has_fields(required_fields)) {
    job.fail(p, {failure_kind::lacks_fields, named(in, "Flow record missing required field for format.")});
    return;
  }
  const record_fields f = record_fields::of(r.layout());
  const local_networks& nets = job.nets;
  address_counter& counter = counter_;
  counter.start_piece(static_cast<std::uint32_t>(p));
  flow_counts accepted[address_counter::batch_size];
  std::uint64_t counted = 0;
  std::optional<run_digester> digester;
  [[maybe_unused]] piece_load& journal = job.loads[p];
  if constexpr (Journal) digester.emplace();
  for (;;) {
    if (job.given_up(p)) return;
    const ft::batch b = r.next_batch(read_batch);
    if (b.count == 0) break;
    // A batch's sums cannot pass 2^64 - 1: at most read_batch records of 32-bit counts.
    [[maybe_unused]] std::uint64_t batch_octets = 0, batch_packets = 0;
    [[maybe_unused]] std::uint32_t first_secs = journal.first_flow, last_secs = journal.last_flow;
    if constexpr (Journal) digester->add(b.data, b.count, b.stride);
    for (std::size_t i = 0; i < b.count; i += address_counter::batch_size) {
      const std::size_t end = std::min(b.count, i + address_counter::batch_size);
      std::size_t n = 0;
      for (std::size_t j = i; j < end; ++j) {
        const bool local = select_flow(accepted[n], b[j], f, nets);
        if constexpr (Journal) {
          batch_octets += accepted[n].octets;
          batch_packets += accepted[n].packets;
          const std::uint32_t secs = load_u32(b[j] + f.unix_secs);
          first_secs = std::min(first_secs, secs);
          last_secs = std::max(last_secs, secs);
        }
        n += local;  // a rejected record's place goes to the next
      }
      counter.add({accepted, n});
      counted += n;
    }
    if constexpr (Journal) {
      if (add_overflows(journal.octets, batch_octets, journal.packets, batch_packets)) journal.overflowed = true;
      journal.first_flow = first_secs;
      journal.last_flow = last_secs;
    }
    if (counter.overflowed()) break;
  }
  counter.flush();
  if (counter.overflowed()) {
    job.fail(p, {failure_kind::sum_overflow,
                 dotted(counter.overflow_ip()) + ": the sum of octets or packets passes 2^64 - 1"});
    return;
  }
  if (r.end() != ft::end_reason::eof) {
    job.fail(p, {r.end() == ft::end_reason::out_of_memory ? failure_kind::out_of_memory : failure_kind::input,
                 named(in, r.end_message())});
    return;
  }
  job.outcomes[p].flows_read = r.records_read();
  job.outcomes[p].flows_counted = counted;
  if constexpr (Journal) {
    journal.flows = r.records_read();
    journal.runs = digester->finish();
  }
}

}  // namespace

result<counted_inputs> count_inputs(const input_list& inputs, unique_fd in, const local_networks& nets,
                                    const count_options& opts) {
  const plan_options plan{opts.threads, opts.min_split_bytes};
  looked_inputs looked = look_at_inputs(inputs, in, plan);
  const std::vector<piece> pieces = plan_pieces(looked.facts, inputs.error.has_value(), plan);
  std::vector<piece_outcome> outcomes(pieces.size());
  std::vector<piece_load> loads(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) loads[p].input = pieces[p].input;

  const unsigned threads = std::max(1u, opts.threads);
  const auto workers = static_cast<unsigned>(std::clamp<std::size_t>(pieces.size(), 1, threads));
  count_job job{.inputs = inputs,
                .pieces = pieces,
                .nets = nets,
                .standard_input = in,
                .inflate_ahead = 2 * workers <= threads,
                .journal = opts.journal,
                .workers = workers,
                .looked = looked.found,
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
  for (const piece_outcome& o : outcomes) {
    res.flows_read += o.flows_read;
    res.flows_counted += o.flows_counted;
  }
  res.files_read = inputs.files.size();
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

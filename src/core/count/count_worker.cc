/*
 * Workers draw piece numbers from a counter shared through the job and count the records of each
 * piece they get. A piece passes through a chain of steps that each settle one choice: count_piece
 * opens the stream and picks the journal tap, judge_piece how flows are selected, date_piece where
 * their counts go, and count_records runs the loop built for that combination. What a piece yields
 * or why it failed goes into its own slot of job.outcomes, while the counters and sightings stay
 * with the worker from piece to piece and are collected after the threads are joined.
 */
#include "core/count/count_worker.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/text.h"
#include "core/count/exporter_judge.h"
#include "core/count/journal_tap.h"
#include "ftio/reader.h"

namespace kavro {

namespace {

// Records asked of the reader at a time.
constexpr std::size_t read_batch = 256;
// Bytes a worker reads at a time when other workers count beside it.
constexpr std::size_t shared_block_size = std::size_t{256} << 10;

// The piece's reader, nothing for a file that is gone, or why there is none.
result<opened_stream> open_piece(count_job& job, const piece& pc, ft::read_buffer& buffer) {
  const input_file& in = job.inputs.files[pc.input];
  if (pc.is == piece::form::range)
    return job.ranged[pc.input].open_range(in, job.standard_input, pc.first, pc.records, &buffer);
  ft::read_options ro;
  ro.inflate_ahead = job.inflate_ahead;
  ro.buffer = &buffer;
  return open_input(in, job.standard_input, ro);
}

// Tells an input read in ranges that one is over, once the range's reader is gone.
struct range_over {
  explicit range_over(ranged_input* in) : input(in) {}
  // A copy would report the same range as done twice.
  range_over(const range_over&) = delete;
  range_over& operator=(const range_over&) = delete;
  ~range_over() {
    if (input != nullptr) input->done();
  }
  ranged_input* input;
};

}  // namespace

// With any_size, a refused 256 KiB block is followed by tries at 128 KiB, 64 KiB and so on, down
// to the reader's minimum; without it, one refusal is final and make_crew adds no more workers.
bool count_worker::equip(bool any_size) {
  if (buffer_.allocate(shared_block_size)) return true;
  if (!any_size) return false;
  for (std::size_t b = shared_block_size / 2; b >= ft::read_options::min_block_size; b /= 2)
    if (buffer_.allocate(b)) return true;
  return false;
}

void count_job::fail(std::size_t p, failure f) {
  const piece& pc = pieces[p];
  const bool damaged = set_aside_damaged && f.kind == failure_kind::damaged && pc.is != piece::form::failed &&
                       !inputs.files[pc.input].standard_input;
  outcomes[p].failed = std::move(f);
  // first_failure stays as it is, so the run goes on past this piece and set_aside() finds it by
  // its outcome.
  if (damaged) {
    outcomes[p].damaged = true;
    return;
  }
  // Lowers first_failure to the smallest failing piece. A lost exchange reloads cur: if pieces 5
  // and 3 fail together and 3 is stored first, 5 then sees 3 and stops, so 3 stands either way.
  std::size_t cur = first_failure.load();
  while (p < cur && !first_failure.compare_exchange_weak(cur, p)) {
  }
}

void count_worker::work(count_job& job) {
  for (;;) {
    // Each number goes to one worker, and a worker's numbers ascend, which merge_counters relies
    // on as it moves one cursor forward through each counter.
    const std::size_t p = job.next.fetch_add(1);
    if (p >= job.pieces.size() || job.given_up(p)) return;  // pieces ascend: the rest are given up too
    job.outcomes[p].worker = id_;
    try {
      // Made inside the try, so that running out of memory here becomes this piece's failure.
      if (job.exporters != nullptr && sightings_.slots.empty()) sightings_ = job.exporters->no_sightings();
      if (job.dating != nullptr && !days_) days_ = std::make_unique<day_counters>(job.nets, flat_from_, directions_);
      count_piece(job, p);
    } catch (const std::bad_alloc&) {
      job.fail(p, {failure_kind::out_of_memory, "out of memory"});
    }
  }
}

void count_worker::count_piece(count_job& job, std::size_t p) {
  const piece& pc = job.pieces[p];
  // The list's own error takes its turn as a piece, so a failure in an earlier piece still wins
  // over it.
  if (pc.is == piece::form::failed) {
    job.fail(p, *job.inputs.error);
    return;
  }
  const input_file& in = job.inputs.files[pc.input];
  // Declared before opened, hence destroyed after it on every return below, failures included.
  const range_over over{pc.is == piece::form::range ? &job.ranged[pc.input] : nullptr};  // after the reader goes
  result<opened_stream> opened = open_piece(job, pc, buffer_);
  if (!opened) {
    job.fail(p, std::move(opened).error());
    return;
  }
  if (!*opened) {
    job.outcomes[p].left_out = true;
    return;
  }
  ft::reader& r = **opened;
  if (!r.has_fields(required_fields)) {
    job.fail(p, {failure_kind::lacks_fields, named(in, "Flow record missing required field for format.")});
    return;
  }
  const record_fields f = record_fields::of(r.layout());
  if (job.journal) {
    journal_tap tap(job.loads[p], f.unix_secs);
    judge_piece(job, p, r, in, f, tap);
  } else {
    no_journal tap;
    judge_piece(job, p, r, in, f, tap);
  }
}

template <typename Tap>
void count_worker::judge_piece(count_job& job, std::size_t p, ft::reader& r, const input_file& in,
                               const record_fields& f, Tap& tap) {
  if (job.exporters == nullptr) {
    every_flow judge(f, job.nets);
    date_piece(job, p, r, in, tap, judge);
    return;
  }
  if (std::optional<std::string> lacking = job.exporters->lacks(r.header(), r.layout())) {
    job.fail(p, {failure_kind::lacks_fields, named(in, *lacking)});
    return;
  }
  exporter_judge judge(f, job.nets, *job.exporters, r.layout(), sightings_);
  date_piece(job, p, r, in, tap, judge);
}

template <typename Tap, typename Judge>
void count_worker::date_piece(count_job& job, std::size_t p, ft::reader& r, const input_file& in, Tap& tap,
                              Judge& judge) {
  // The merge looks for this number in the counter's runs of first-seen nodes, so it must be the
  // piece's index in job.pieces.
  const auto piece = static_cast<std::uint32_t>(p);
  if (job.dating == nullptr) {
    one_day days(counter_, piece);
    count_records(job, p, r, in, tap, judge, days);
    return;
  }
  if (std::optional<std::string> lacking = flow_time_lacks(r.header(), r.layout())) {
    job.fail(p, {failure_kind::lacks_fields, named(in, *lacking)});
    return;
  }
  flow_days days(*days_, *job.dating, r.layout(), piece);
  count_records(job, p, r, in, tap, judge, days);
}

template <typename Tap, typename Judge, typename Days>
void count_worker::count_records(count_job& job, std::size_t p, ft::reader& r, const input_file& in, Tap& tap,
                                 Judge& judge, Days& days) {
  flow_counts accepted[address_counter::batch_size];
  std::uint64_t counted = 0;
  for (;;) {
    if (job.given_up(p)) return;
    const ft::batch b = r.next_batch(read_batch);
    if (b.count == 0) break;
    tap.batch(b);
    for (std::size_t i = 0; i < b.count; i += address_counter::batch_size) {
      const std::size_t n = judge.select(b, i, std::min(b.count, i + address_counter::batch_size), accepted, tap, days);
      days.add(accepted, n);
      counted += n;
    }
    tap.end_batch();
    if (days.overflowed()) break;
  }
  // Flushed before the check, so that an overflow arising in the flush is reported too.
  days.flush();
  if (days.overflowed()) {
    job.fail(
        p, {failure_kind::sum_overflow, dotted(days.overflow_ip()) + ": the sum of octets or packets passes 2^64 - 1"});
    return;
  }
  // An empty batch ends damaged streams as well as whole ones; the end reason tells them apart.
  // Lack of memory keeps its own kind, or fail() could set a sound file aside as damaged.
  if (r.end() != ft::end_reason::eof) {
    job.fail(p, {r.end() == ft::end_reason::out_of_memory ? failure_kind::out_of_memory : failure_kind::damaged,
                 named(in, r.end_message())});
    return;
  }
  job.outcomes[p].flows_read = r.records_read();
  job.outcomes[p].flows_counted = counted;
  tap.finish(r.records_read());
  job.outcomes[p].exporter_flows = judge.take_tally();
}

}  // namespace kavro

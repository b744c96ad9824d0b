// A counting worker: it takes pieces (count_plan.h) in order from those a job
// shares out, and counts each into the counter it owns, reading through the one
// read buffer it owns, until no piece is left or one before it has failed.
// Workers run on threads of their own (threads.h); a job is what they share. A
// worker has its counter and its buffer before its thread starts: one that cannot
// have them does not start, and the others take every piece.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "core/count/address_counter.h"
#include "core/count/exporters.h"
#include "core/count/flow_days.h"
#include "core/count/local_networks.h"
#include "core/count/record_select.h"
#include "core/failure.h"
#include "core/inputs/count_plan.h"
#include "core/inputs/input_streams.h"
#include "core/inputs/inputs.h"
#include "core/journal/load_journal.h"
#include "ftio/read_buffer.h"

namespace kavro {

// How one piece was counted.
struct piece_outcome {
  std::optional<failure> failed;
  bool damaged = false;   // failed is a file's damage, set aside: the count goes on without the file
  bool left_out = false;  // a file found below a directory, gone before it could be read
  unsigned worker = 0;    // which worker took it
  std::uint64_t flows_read = 0;
  std::uint64_t flows_counted = 0;
  std::vector<std::uint64_t> exporter_flows;  // with exporters: the flows counted from each of the table's slots
};

// What the workers of one counting share, and how: each field is fixed at
// creation (read by all), atomic, guarded by a lock of its own, or has parts each
// written by one worker only.
// The owner reads the rest once the workers' threads are joined.
struct count_job {
  static constexpr std::size_t no_failure = std::numeric_limits<std::size_t>::max();

  // Fixed at creation.
  const input_list& inputs;
  const std::vector<piece>& pieces;
  const local_networks& nets;
  const exporter_table* exporters = nullptr;  // none: every selected flow counts as it is
  const unique_fd& standard_input;            // read whole through a descriptor made from it
  bool inflate_ahead = true;                  // a thread of its own inflates a compressed input
  bool journal = false;                       // also fill `loads`
  // A file's damage (failure_kind::damaged) fails its piece only, not the count:
  // the file is set aside. Standard input's still fails the count.
  bool set_aside_damaged = false;
  const flow_dating* dating = nullptr;  // --flow-time: each flow counted on its day
  // Per input read in ranges (none when no input is), shared by the workers that
  // read its ranges, under its own lock.
  std::vector<ranged_input>& ranged;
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
  // Throws std::bad_alloc when its counter cannot be had. Its counters keep the
  // directions apart with `directions` (address_counter).
  count_worker(unsigned id, const local_networks& nets, std::size_t flat_from, bool directions = false)
      : id_(id), flat_from_(flat_from), directions_(directions), counter_(nets, flat_from, directions) {}

  // Takes the read block for a worker beside others, before its thread starts: a
  // small one, which leaves room in a core's cache for the counter's tables.
  // With any_size, the largest it can have down to the least a reader takes (the
  // worker that counts whatever else starts uses what it can). False when there is
  // none: the worker takes no piece then. A worker alone is not equipped: its first
  // reader allocates the block it lends.
  bool equip(bool any_size);

  // Takes and counts pieces of job until none is left, or the ones left are given
  // up. In the worker's own thread; the worker is its thread's alone until joined.
  void work(count_job& job);

  // The counter, once work() is over.
  address_counter take_counter() { return std::move(counter_); }
  // With dating, the days' counters, once work() is over.
  std::unique_ptr<day_counters> take_days() { return std::move(days_); }
  // With exporters, what the pieces taken saw of them, once work() is over.
  const exporter_sightings& sightings() const { return sightings_; }

 private:
  void count_piece(count_job& job, std::size_t p);
  // The piece's records judged as job.exporters says, or all taken as they are.
  template <typename Tap>
  void judge_piece(count_job& job, std::size_t p, ft::reader& r, const input_file& in, const record_fields& f,
                   Tap& tap);
  // Each flow into the counter, or with job.dating into its day's.
  template <typename Tap, typename Judge>
  void date_piece(count_job& job, std::size_t p, ft::reader& r, const input_file& in, Tap& tap, Judge& judge);
  // The record loop of a piece whose reader is open and checked: each batch of
  // records goes through the journal's tap (journal_tap.h) and the exporters'
  // judge (exporter_judge.h), what counts into the counter the day sorter
  // (flow_days.h) says. They are templates' arguments, so that the loop without
  // them does not test for them per record.
  template <typename Tap, typename Judge, typename Days>
  void count_records(count_job& job, std::size_t p, ft::reader& r, const input_file& in, Tap& tap, Judge& judge,
                     Days& days);

  // The worker's thread's alone from work() to its join; its owner's before and after.
  unsigned id_;                         // fixed at creation
  std::size_t flat_from_;               // fixed at creation
  bool directions_;                     // fixed at creation
  address_counter counter_;             // what the pieces taken have counted
  std::unique_ptr<day_counters> days_;  // with dating: what they counted per day instead
  // With exporters: what the pieces taken saw of them, flags only ever set, so
  // that a piece's share needs no merge of its own.
  exporter_sightings sightings_;
  // One buffer for all the pieces the worker reads: allocated once, and its pages
  // faulted in by the worker's thread.
  ft::read_buffer buffer_;
};

}  // namespace kavro

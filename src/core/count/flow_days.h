// The days of the record loop (count_worker.h): into which counter each counted
// flow goes. Two sorters of one shape, so that the loop is built once for each:
// one_day puts every flow into the worker's one counter, and flow_days (with
// --flow-time) each flow into the counter of the local day it ended on.
//
// A flow's day is that of its end (flow_end_ms, record_select.h) in the run's
// time zone. A flow dated more than an hour after the run's time or before
// 2000-01-01 00:00 UTC is its exporter's clock fault: it is counted on the run's
// day, and told per exporter (misdated_flows). The day of a moment is asked of the
// calendar once per span of moments that share a date and a UTC offset; flows in
// the span of the flow before need no more than two comparisons.
//
// A worker keeps its days' counters from piece to piece (day_counters). Once it
// has more than one, they all log the nodes they make in one log, in the order
// made (the first one's made before are logged then): a sorter that leaves a
// counter for another first folds what the one it leaves holds, so that the
// log's order is that of the flows. From the logs, the counting merges the days
// into the run's nodes in the order of the joined stream, and from the counters
// each day's nodes in that day's order (merge_days). A worker with one day needs
// no log: that day's nodes are in the order made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/count/address_counter.h"
#include "core/count/address_index.h"
#include "core/count/count_merge.h"
#include "core/count/local_networks.h"
#include "core/count/record_select.h"
#include "core/failure.h"
#include "ftio/fields.h"
#include "ftio/header.h"

namespace kavro {

// The local calendar time of a moment in seconds since 1970, or nullopt when it
// cannot be had (run_environment::local_time).
using local_time_of = std::function<std::optional<std::tm>(std::int64_t)>;

// A local date as a number that sorts as the dates do: YYYYMMDD.
using local_date = std::uint32_t;
local_date date_of(const std::tm& tm);
// The calendar fields of a date (day, month, year), enough to name it.
std::tm tm_of(local_date date);

// Moments [start_ms, end_ms), in milliseconds since 1970, that are all on `date`.
struct day_span {
  local_date date = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool holds(std::int64_t t) const { return t >= start_ms && t < end_ms; }
};

// The moments around t (seconds) that are on t's local date at t's UTC offset:
// the whole day, or the part of it before or after a change of offset.
std::optional<day_span> local_day_around(std::int64_t t, const local_time_of& local_time);

// What dates the flows of a run.
struct flow_dating {
  local_time_of local_time;
  local_date run_date = 0;  // the run's day, where misdated flows go
  // A flow whose end lies outside [earliest_ms, latest_ms] is misdated.
  std::int64_t earliest_ms = 0;
  std::int64_t latest_ms = 0;

  // Outside these a flow's time is its exporter's clock fault.
  static constexpr std::int64_t first_good_ms = std::int64_t{946684800} * 1000;  // 2000-01-01 00:00 UTC
  static constexpr std::int64_t allowed_ahead_ms = std::int64_t{3600} * 1000;    // past the run's time

  // The dating of a run at run_time (seconds) on run_date.
  static flow_dating of_run(local_time_of local_time, std::int64_t run_time, local_date run_date) {
    return {std::move(local_time), run_date, first_good_ms, run_time * 1000 + allowed_ahead_ms};
  }
  bool misdated(std::int64_t t) const { return t < earliest_ms || t > latest_ms; }
};

// Why a stream's records cannot be dated: they lack a field of their end's
// time. nullopt: they can be.
std::optional<std::string> flow_time_lacks(const ft::header& h, const ft::record_layout& l);

// Flows counted on the run's day for an exporter's clock fault.
struct misdated_flows {
  std::uint32_t exporter = 0;
  std::uint64_t flows = 0;
};

// What one worker counted per day, over all the pieces it took.
class day_counters {
 public:
  // Its counters keep the directions apart with `directions` (address_counter).
  day_counters(const local_networks& nets, std::size_t flat_from, bool directions = false)
      : nets_(&nets), flat_from_(flat_from), directions_(directions) {}
  day_counters(const day_counters&) = delete;
  day_counters& operator=(const day_counters&) = delete;

  struct day {
    local_date date = 0;
    address_counter counter;
    std::size_t piece_plus_one = 0;  // the piece it last started, plus one; 0: none
  };

  // The counter of a date (made when first asked for), started in `piece`.
  day& enter(local_date date, std::uint32_t piece);
  // The day of a date, or nullptr.
  day* find(local_date date);
  // The span of moments around t (milliseconds) that dating puts on one date, as
  // the calendar said it before or says it now; nullopt when it cannot.
  std::optional<day_span> span_of(std::int64_t t, const flow_dating& dating);
  // A piece starts: the nodes logged from now on were made in it.
  void start_piece(std::uint32_t piece);
  // The log of a worker with one day, which kept none: that day's nodes in
  // order, the pieces its counter started. Nothing for a worker with more.
  void fill_log();
  void note_misdated(std::uint32_t exporter);

  std::vector<std::unique_ptr<day>>& days() { return days_; }
  // Each node made, (its day's place in days() << 32 | its number), in order.
  const std::vector<std::uint64_t>& log() const { return log_; }
  // Where the log's entries of each piece start, in order.
  struct log_piece {
    std::uint32_t piece;
    std::size_t first;
  };
  const std::vector<log_piece>& log_pieces() const { return log_pieces_; }
  // Misdated flows per exporter.
  const std::unordered_map<std::uint32_t, std::uint64_t>& misdated() const { return misdated_; }

 private:
  const local_networks* nets_;
  std::size_t flat_from_;
  bool directions_;
  std::vector<std::unique_ptr<day>> days_;                    // in order of first sight; counters do not move
  std::vector<std::pair<local_date, std::uint32_t>> places_;  // date, place in days_; ascending
  std::vector<day_span> spans_;                               // known, ascending, disjoint
  std::vector<std::uint64_t> log_;                            // with more than one day
  std::vector<log_piece> log_pieces_;
  std::uint32_t piece_ = 0;                                    // the piece under way
  std::unordered_map<std::uint32_t, std::uint64_t> misdated_;  // per exporter
};

// Without --flow-time: every flow into the worker's counter.
class one_day {
 public:
  one_day(address_counter& counter, std::uint32_t piece) : counter_(counter) { counter_.start_piece(piece); }

  void keep(std::size_t, const std::uint8_t*) {}
  void add(const flow_counts* flows, std::size_t n) { counter_.add({flows, n}); }
  void flush() { counter_.flush(); }
  bool overflowed() const { return counter_.overflowed(); }
  std::uint32_t overflow_ip() const { return counter_.overflow_ip(); }

 private:
  address_counter& counter_;
};

// With --flow-time: each flow into its day's counter. The judge shows the sorter
// each record as it writes its flow to accepted[n] (keep): the sorter notes
// whether the flow may end outside the span of the flow before, so that a slice
// all of one span goes to its counter whole; only a slice that may not is sorted
// flow by flow.
class flow_days {
 public:
  // The layout must carry the end's fields (flow_time_lacks).
  flow_days(day_counters& days, const flow_dating& dating, const ft::record_layout& layout, std::uint32_t piece)
      : days_(days),
        dating_(dating),
        f_(time_fields::of(layout)),
        exaddr_(layout.holds(ft::field::exaddr) ? layout.offset(ft::field::exaddr) : 0),
        piece_(piece) {
    days_.start_piece(piece);
  }
  flow_days(const flow_days&) = delete;
  flow_days& operator=(const flow_days&) = delete;

  void keep(std::size_t n, const std::uint8_t* rec) {
    // The end without its milliseconds from unix_nsecs (0 to 4294 of them), held
    // to a span as much shorter; one comparison: below the start, the difference
    // is past any length as an unsigned number.
    const std::uint32_t before_export = load_u32(rec + f_.sysuptime) - load_u32(rec + f_.last);
    const std::int64_t t = std::int64_t{load_u32(rec + f_.unix_secs)} * 1000 - std::int64_t{before_export};
    outside_ |= static_cast<std::uint64_t>(t - span_.start_ms) >= sure_length_;
    recs_[n] = rec;
  }
  void add(const flow_counts* flows, std::size_t n) {
    if (!outside_) [[likely]] {
      cur_->add({flows, n});
      return;
    }
    outside_ = false;
    std::size_t from = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::int64_t t = flow_end_ms(recs_[k], f_);
      if (span_.holds(t)) continue;
      if (k > from) cur_->add({flows + from, k - from});
      move_to(t, recs_[k]);
      from = k;
    }
    if (n > from) cur_->add({flows + from, n - from});
  }
  void flush() {
    if (cur_ != nullptr) cur_->flush();
  }
  bool overflowed() const { return overflowed_ || (cur_ != nullptr && cur_->overflowed()); }
  std::uint32_t overflow_ip() const { return overflowed_ ? overflow_ip_ : cur_->overflow_ip(); }

 private:
  // To the counter of the day of a flow ending at t that the span before does not
  // hold: the span of its day, or for a misdated flow the run's day's.
  void move_to(std::int64_t t, const std::uint8_t* rec);

  day_counters& days_;
  const flow_dating& dating_;
  const time_fields f_;
  const std::size_t exaddr_;  // where a misdated flow's exporter is
  const std::uint32_t piece_;
  address_counter* cur_ = nullptr;  // set by the first move_to
  day_span span_;                   // what cur_ takes without asking; none at first
  std::uint64_t sure_length_ = 0;   // span_'s length less the most unix_nsecs adds, in milliseconds
  bool outside_ = true;             // a flow kept since the last add() lies outside span_
  bool overflowed_ = false;         // a counter left had overflowed, first for overflow_ip_
  std::uint32_t overflow_ip_ = 0;
  const std::uint8_t* recs_[address_counter::batch_size] = {};
};

// The days' counts of all the workers, merged.
struct merged_days {
  // The run's nodes (every day's counts summed per address) in order of the
  // joined stream, what each sent (with directions), and its index.
  std::vector<address_node> nodes;
  std::vector<sent_sums> sent;
  std::optional<address_index> index;
  std::vector<std::uint32_t> address_order;  // the nodes' numbers by address, when the merge found it
  struct day {
    local_date date = 0;
    // In that day's order of arrival; none for the one day of a run whose
    // counted flows all fell on one date: that day's are the run's.
    std::vector<address_node> nodes;
    std::vector<sent_sums> sent;  // with directions, one per node
    std::optional<address_index> index;
    std::vector<std::uint32_t> address_order;  // as the run's
  };
  std::vector<day> days;                 // ascending
  std::vector<misdated_flows> misdated;  // ascending by exporter
};

// Merges the workers' days, whose counters keep the directions apart when
// `directions` says. taken_by[p] is the worker that took piece p; every piece is
// in it. Each day's counters are merged as `how` allows (merge_counters). A
// sum_overflow failure when a sum passes 2^64 - 1.
result<merged_days> merge_days(std::vector<std::unique_ptr<day_counters>> workers, std::span<const unsigned> taken_by,
                               const local_networks& nets, std::size_t flat_from, bool directions,
                               const merge_choice& how = {});

}  // namespace kavro

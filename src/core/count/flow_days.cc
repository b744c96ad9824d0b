#include "core/count/flow_days.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/text.h"
#include "core/count/count_merge.h"

namespace kavro {

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A local calendar time as the seconds since 1970 it would be in UTC: its
// difference from the moment is the UTC offset.
std::int64_t calendar_seconds(const std::tm& tm) {
  return days_from_civil(std::int64_t{tm.tm_year} + 1900, std::int64_t{tm.tm_mon} + 1, tm.tm_mday) * 86400 +
         std::int64_t{tm.tm_hour} * 3600 + std::int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

failure overflow_failure(std::uint32_t ip) {
  return {failure_kind::sum_overflow, dotted(ip) + ": the sum of octets or packets passes 2^64 - 1"};
}

}  // namespace

local_date date_of(const std::tm& tm) {
  return static_cast<local_date>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

std::tm tm_of(local_date date) {
  std::tm tm{};
  tm.tm_mday = static_cast<int>(date % 100);
  tm.tm_mon = static_cast<int>(date / 100 % 100) - 1;
  tm.tm_year = static_cast<int>(date / 10000) - 1900;
  return tm;
}

std::optional<day_span> local_day_around(std::int64_t t, const local_time_of& local_time) {
  const std::optional<std::tm> tm = local_time(t);
  if (!tm) return std::nullopt;
  const std::int64_t local = calendar_seconds(*tm);
  const std::int64_t offset = local - t;
  const auto same_offset = [&](std::int64_t x) {
    const std::optional<std::tm> at = local_time(x);
    return at && calendar_seconds(*at) - x == offset;
  };
  // The day at t's offset; where the offset changes within it (daylight saving
  // time, a zone's new rule), the span ends at the change on t's side, found by
  // halving: at most one change between a day's start and any moment of it.
  std::int64_t start = local - (std::int64_t{tm->tm_hour} * 3600 + tm->tm_min * 60 + tm->tm_sec) - offset;
  std::int64_t end = start + 86400;
  if (!same_offset(start)) {
    std::int64_t other = start, same = t;
    while (same - other > 1) {
      const std::int64_t mid = other + (same - other) / 2;
      (same_offset(mid) ? same : other) = mid;
    }
    start = same;
  }
  if (!same_offset(end - 1)) {
    std::int64_t same = t, other = end - 1;
    while (other - same > 1) {
      const std::int64_t mid = same + (other - same) / 2;
      (same_offset(mid) ? same : other) = mid;
    }
    end = same + 1;
  }
  return day_span{date_of(*tm), start * 1000, end * 1000};
}

std::optional<std::string> flow_time_lacks(const ft::header& h, const ft::record_layout& l) {
  const std::string needs = "--flow-time needs each flow's end time (unix_secs, unix_nsecs, sysUpTime, Last), which ";
  // Stream-version-1 records have no uptime: the reader gives 0.
  if (h.s_version == 1) return needs + "stream-version-1 records (" + format_name(l) + ") do not carry";
  if (!l.declares(flow_time_fields)) return needs + format_name(l) + " records do not carry";
  return std::nullopt;
}

day_counters::day* day_counters::find(local_date date) {
  const auto at = std::lower_bound(places_.begin(), places_.end(), std::pair<local_date, std::uint32_t>{date, 0});
  return at != places_.end() && at->first == date ? days_[at->second].get() : nullptr;
}

day_counters::day& day_counters::enter(local_date date, std::uint32_t piece) {
  day* d = find(date);
  if (d == nullptr) {
    const auto place = static_cast<std::uint32_t>(days_.size());
    if (place == 1) {
      // The log starts with a second day: what the first made so far goes first.
      days_[0]->counter.flush();
      fill_log();
      days_[0]->counter.log_nodes(&log_, 0);
    }
    days_.push_back(std::make_unique<day>(day{date, address_counter(*nets_, flat_from_, directions_), 0}));
    d = days_.back().get();
    if (place > 0) d->counter.log_nodes(&log_, place);
    places_.insert(std::lower_bound(places_.begin(), places_.end(), std::pair<local_date, std::uint32_t>{date, 0}),
                   {date, place});
  }
  if (d->piece_plus_one != std::size_t{piece} + 1) {
    d->counter.start_piece(piece);
    d->piece_plus_one = std::size_t{piece} + 1;
  }
  return *d;
}

std::optional<day_span> day_counters::span_of(std::int64_t t, const flow_dating& dating) {
  auto at = std::upper_bound(spans_.begin(), spans_.end(), t,
                             [](std::int64_t x, const day_span& s) { return x < s.start_ms; });
  if (at != spans_.begin() && std::prev(at)->holds(t)) return *std::prev(at);
  std::optional<day_span> s = local_day_around(floor_div(t, 1000), dating.local_time);
  if (!s) return std::nullopt;
  // Only dated moments: a misdated one is never in a span, so it is always asked about.
  s->start_ms = std::max(s->start_ms, dating.earliest_ms);
  s->end_ms = std::min(s->end_ms, dating.latest_ms + 1);
  if (!s->holds(t)) return std::nullopt;  // a calendar that contradicts itself
  spans_.insert(at, *s);
  return s;
}

void day_counters::start_piece(std::uint32_t piece) {
  piece_ = piece;
  if (days_.size() < 2) return;  // no log yet
  if (!log_pieces_.empty() && log_pieces_.back().first == log_.size()) log_pieces_.pop_back();
  log_pieces_.push_back({piece, log_.size()});
}

void day_counters::fill_log() {
  if (days_.size() != 1) return;
  const address_counter& c = days_[0]->counter;
  log_.reserve(c.size());
  for (std::uint32_t k = 0; k < c.size(); ++k) log_.push_back(k);
  for (const address_counter::piece_start& s : c.pieces()) log_pieces_.push_back({s.piece, s.first_node});
  if (log_pieces_.empty() || log_pieces_.back().piece != piece_) log_pieces_.push_back({piece_, log_.size()});
}

void day_counters::note_misdated(std::uint32_t exporter) { ++misdated_[exporter]; }

void flow_days::move_to(std::int64_t t, const std::uint8_t* rec) {
  std::optional<day_span> s;
  if (!dating_.misdated(t)) s = days_.span_of(t, dating_);
  if (!s) days_.note_misdated(load_u32(rec + exaddr_));
  address_counter& next = days_.enter(s ? s->date : dating_.run_date, piece_).counter;
  if (&next != cur_) {
    if (cur_ != nullptr) {
      cur_->flush();  // its nodes logged before those of the next
      if (cur_->overflowed() && !overflowed_) {
        overflowed_ = true;
        overflow_ip_ = cur_->overflow_ip();
      }
    }
    cur_ = &next;
  }
  span_ = s ? *s : day_span{};  // a misdated flow's day is had by asking each time
  constexpr std::int64_t most_nsecs_ms = 0xFFFFFFFFll / 1000000;
  sure_length_ = static_cast<std::uint64_t>(std::max<std::int64_t>(span_.end_ms - span_.start_ms - most_nsecs_ms, 0));
}

result<merged_days> merge_days(std::vector<std::unique_ptr<day_counters>> workers, std::span<const unsigned> taken_by,
                               const local_networks& nets, std::size_t flat_from, bool directions,
                               const merge_choice& how) {
  merged_days res;
  std::map<std::uint32_t, std::uint64_t> misdated;
  std::vector<local_date> dates;
  for (const std::unique_ptr<day_counters>& w : workers) {
    for (const auto& [exporter, flows] : w->misdated()) misdated[exporter] += flows;
    for (const std::unique_ptr<day_counters::day>& d : w->days()) dates.push_back(d->date);
  }
  for (const auto& [exporter, flows] : misdated) res.misdated.push_back({exporter, flows});
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());

  // The run's nodes: the logs walked piece by piece in order, each node folded
  // into the address's; an address's node is made by its first flow of the
  // joined stream. Before the days' merges, which take the counters.
  if (dates.size() > 1) {
    for (const std::unique_ptr<day_counters>& w : workers) w->fill_log();
    address_counter all(nets, flat_from, directions);
    all.start_piece(0);
    std::vector<std::size_t> cursor(workers.size(), 0);
    for (std::size_t p = 0; p < taken_by.size(); ++p) {
      day_counters& w = *workers[taken_by[p]];
      const std::vector<day_counters::log_piece>& pieces = w.log_pieces();
      std::size_t& at = cursor[taken_by[p]];
      if (at >= pieces.size() || pieces[at].piece != p) continue;  // no node made in this piece
      const std::size_t end = at + 1 < pieces.size() ? pieces[at + 1].first : w.log().size();
      for (std::size_t e = pieces[at].first; e < end; ++e) {
        const std::uint64_t entry = w.log()[e];
        const address_counter& c = w.days()[entry >> 32]->counter;
        if (!all.merge(c.node(entry & 0xFFFFFFFFu), c.sent_of(entry & 0xFFFFFFFFu)))
          return overflow_failure(all.overflow_ip());
      }
      ++at;
    }
    res.nodes = all.take_nodes();
    res.sent = all.take_sent();
    res.index.emplace(all.take_index());
  }

  for (const local_date date : dates) {
    std::vector<std::optional<address_counter>> counters(workers.size());
    for (std::size_t w = 0; w < workers.size(); ++w)
      if (day_counters::day* d = workers[w]->find(date)) counters[w].emplace(std::move(d->counter));
    result<address_counter> merged = merge_counters(std::move(counters), taken_by, nets, flat_from, directions, how);
    if (!merged) return std::move(merged).error();
    merged_days::day d{date, {}, {}, std::nullopt, {}};
    if (dates.size() == 1) {
      res.address_order = merged->take_address_order();
      res.nodes = merged->take_nodes();
      res.sent = merged->take_sent();
      res.index.emplace(merged->take_index());
    } else {
      d.address_order = merged->take_address_order();
      d.nodes = merged->take_nodes();
      d.sent = merged->take_sent();
      d.index.emplace(merged->take_index());
    }
    res.days.push_back(std::move(d));
  }
  if (!res.index) res.index.emplace(nets, flat_from);  // nothing counted
  return res;
}

}  // namespace kavro

#include "core/sql/script.h"

#include <array>
#include <bit>
#include <chrono>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/sql/rows.h"

namespace kavro {

std::string archive_table_name(const std::tm& day) {
  char buf[19] = {};
  if (std::strftime(buf, sizeof buf, "flowstat_%d%m%Y", &day) == 0) return {};
  return buf;
}

std::string archive_table_name(std::int64_t run_time) {
  const std::time_t t = static_cast<std::time_t>(run_time);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  return archive_table_name(tm);
}

// By the calendar alone: a day is a date, whatever its length in the time zone.
std::vector<std::string> archive_table_names(const std::tm& today, unsigned days) {
  using namespace std::chrono;
  const sys_days first{year{today.tm_year + 1900} / month{static_cast<unsigned>(today.tm_mon + 1)} /
                       day{static_cast<unsigned>(today.tm_mday)}};
  std::vector<std::string> names;
  for (unsigned d = 0; d <= days; ++d) {
    const year_month_day date{first + std::chrono::days{d}};
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    std::string name = archive_table_name(tm);
    if (name.empty()) return {};
    names.push_back(std::move(name));
  }
  return names;
}

namespace {

// Sorts keys by their upper 32 bits and keeps the order of keys equal there: one
// counting pass per byte, least significant first, and none for a byte that all
// the keys share (the high bytes of small numbers).
void sort_by_upper_word(std::vector<std::uint64_t>& keys) {
  if (keys.size() < 2) return;
  std::array<std::array<std::size_t, 256>, 4> counts{};
  for (const std::uint64_t k : keys)
    for (unsigned d = 0; d < 4; ++d) ++counts[d][(k >> (32 + 8 * d)) & 0xFF];
  std::vector<std::uint64_t> other(keys.size());
  for (unsigned d = 0; d < 4; ++d) {
    const unsigned shift = 32 + 8 * d;
    std::array<std::size_t, 256>& at = counts[d];
    if (at[(keys[0] >> shift) & 0xFF] == keys.size()) continue;
    std::size_t sum = 0;
    for (std::size_t& c : at) sum += std::exchange(c, sum);
    for (const std::uint64_t k : keys) other[at[(k >> shift) & 0xFF]++] = k;
    keys.swap(other);
  }
}

// "2^63 - 1" for a power of two less one, else the number.
std::string said(std::uint64_t largest) {
  if ((largest & (largest + 1)) == 0) return "2^" + std::to_string(std::popcount(largest)) + " - 1";
  return std::to_string(largest);
}

failure count_too_large(std::string_view what, std::uint64_t value, const column_limits& limits) {
  return {failure_kind::sum_overflow, std::string(what) + ", " + std::to_string(value) + ", passes " +
                                          said(limits.largest_count) + ", the most " + std::string(limits.count_type) +
                                          " hold"};
}

// "1970-01-01 to 2106-02-07 06:28:15 UTC" for a latest time of 2^32 - 1; "from
// 1970-01-01 on" for one past the years of four digits.
std::string time_range(std::int64_t latest) {
  const auto t = static_cast<std::time_t>(latest);
  std::tm tm{};
  char end[32];
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year > 9999 - 1900 ||
      std::strftime(end, sizeof end, "%Y-%m-%d %H:%M:%S", &tm) == 0)
    return "from 1970-01-01 on";
  return std::string("1970-01-01 to ") + end + " UTC";
}

}  // namespace

// Within one multi-row statement the server applies the rows in order, so a later
// row of a key would win as in the per-row form; each subscriber's last row alone,
// in key order, leaves the same table and spares the server the updates of rows it
// has just inserted and scattered inserts into its index.
std::vector<std::uint32_t> subscribers_last_rows(std::span<const address_node> nodes,
                                                 std::span<const std::uint32_t> order) {
  std::size_t over = 0;
  for (const address_node& node : nodes) over += node.octets > cache_threshold;
  std::vector<std::uint64_t> keys;  // abon_id above, the node's number below, in `order`
  keys.reserve(over);
  for (const std::uint32_t n : order)
    if (nodes[n].octets > cache_threshold) keys.push_back(std::uint64_t{nodes[n].abon_id} << 32 | n);
  sort_by_upper_word(keys);
  std::vector<std::uint32_t> rows;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (i + 1 == keys.size() || keys[i + 1] >> 32 != keys[i] >> 32) rows.push_back(keys[i] & 0xFFFFFFFFu);
  return rows;
}

result<void> check_counts_fit(sql_choice what, std::span<const address_node> nodes,
                              std::span<const stream_load> loads) {
  const column_limits limits = what.dialect->writer().limits();
  const std::uint64_t largest = limits.largest_count;
  if (largest == UINT64_MAX || (!what.archive && !what.cache && !what.journal)) return {};
  // The journal alone (the run's journal rows, when --flow-time checks the days'
  // archive rows apart) writes no address's sums.
  if (what.archive || what.cache)
    for (const address_node& node : nodes) {
      // The cache alone writes the addresses over the threshold only.
      if (!what.archive && node.octets <= cache_threshold) continue;
      if (node.octets > largest) return count_too_large(dotted(node.ip) + ": the sum of octets", node.octets, limits);
      if (node.packets > largest)
        return count_too_large(dotted(node.ip) + ": the sum of packets", node.packets, limits);
    }
  if (what.journal)
    for (const stream_load& l : loads) {
      const std::string of = l.file == "-" ? std::string() : l.file + ": ";
      if (l.flows > largest) return count_too_large(of + "the count of its flows", l.flows, limits);
      if (l.octets > largest) return count_too_large(of + "the sum of octets of its flows", l.octets, limits);
      if (l.packets > largest) return count_too_large(of + "the sum of packets of its flows", l.packets, limits);
    }
  return {};
}

// A run time before 1970 is refused in every dialect: it is a clock gone wrong,
// and the journal's load_time would take it as unsigned.
result<void> check_time_fits(sql_choice what, std::int64_t run_time) {
  if (!what.archive && !what.cache) return {};
  const column_limits limits = what.dialect->writer().limits();
  if (run_time >= 0 && run_time <= limits.latest_time) return {};
  return failure{failure_kind::clock, "the clock reads " + std::to_string(run_time) +
                                          " s since 1970, outside what the tables' " + std::string(limits.time_type) +
                                          " time columns hold (" + time_range(limits.latest_time) + ")"};
}

result<sql_written> write_sql(out_buffer& out, std::span<const address_node> nodes, std::span<const sent_sums> sent,
                              const address_tree& tree, sql_choice what, const std::string& table,
                              std::int64_t run_time, std::span<const stream_load> loads,
                              const std::function<result<void>()>& before_commit, const bulk_files* bulk) {
  if (!what.archive && !what.cache) return sql_written{};
  const std::vector<std::uint32_t> order = tree.post_order();  // walked once for both
  const archive_table_rows archive{table, nodes, order, sent};
  return write_sql(out, {&archive, 1}, nodes, order, what, run_time, loads, before_commit, bulk);
}

result<sql_written> write_sql(out_buffer& out, std::span<const archive_table_rows> archive,
                              std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                              sql_choice what, std::int64_t run_time, std::span<const stream_load> loads,
                              const std::function<result<void>()>& before_commit, const bulk_files* bulk) {
  sql_written done;
  if (!what.archive && !what.cache) return done;
  const sql_writer& writer = what.dialect->writer();
  const archive_form form{what.archive_id, what.directions};
  // Everything large is had before the first byte goes out: when memory runs out,
  // the run fails with no SQL written.
  const bool from_files = what.bulk && bulk != nullptr && writer.loads_files();
  // One pipe holds one table's rows: the days of --flow-time go as text.
  const bool archive_from_files =
      from_files && archive.size() == 1 && (!what.archive_id || writer.loads_archive_with_id());
  std::vector<std::uint32_t> last_rows;
  if (what.cache && (what.multi_row || from_files)) last_rows = subscribers_last_rows(nodes, order);
  writer.client_settings(out);
  if (what.conflicts) writer.conflict_settings(out);
  if (from_files) writer.bulk_check(out);
  // Everything after the transaction's start is applied whole or not at all.
  const bool in_transaction = writer.tables_in_transaction();
  const bool create = !what.no_create;
  if (!in_transaction && create) {
    if (what.archive)
      for (const archive_table_rows& a : archive) writer.archive_table(out, a.table, form);
    if (what.journal) writer.journal_table(out);
  }
  writer.begin(out);
  // The journal first, so that a replay is refused before anything else of it is
  // done, and a run waiting on another's load of the same stream holds no lock
  // meanwhile.
  if (what.journal) {
    if (in_transaction && create) writer.journal_table(out);
    writer.journal_rows(out, loads, run_time);
  }
  if (what.archive)
    for (const archive_table_rows& a : archive) {
      // Without the directions none are written, even if some were counted.
      const std::span<const sent_sums> sent = what.directions ? a.sent : std::span<const sent_sums>{};
      if (in_transaction && create) writer.archive_table(out, a.table, form);
      if (archive_from_files) {
        writer.archive_load(out, a.table, bulk->archive, what.directions);
        if (result<void> r = bulk->feed(
                bulk->archive,
                [&](out_buffer& rows) { sql_rows::archive_lines(rows, a.nodes, sent, a.order, run_time, what.crew); });
            !r)
          return std::move(r).error();
        writer.archive_loaded(out, a.table, a.order.size());
      } else {
        writer.archive_rows(out, a.nodes, sent, a.order, a.table, run_time, what.crew);
      }
      done.archive_rows += a.order.size();
    }
  if (what.cache && from_files) {
    writer.cache_load(out, bulk->cache);
    if (result<void> r = bulk->feed(
            bulk->cache,
            [&](out_buffer& rows) { done.cache_rows = sql_rows::cache_lines(rows, nodes, last_rows, run_time); });
        !r)
      return std::move(r).error();
    writer.cache_loaded(out, done.cache_rows);
    writer.cache_apply(out);
  } else if (what.cache) {
    done.cache_rows = what.multi_row ? writer.cache_multi_rows(out, nodes, last_rows, run_time)
                                     : writer.cache_rows(out, nodes, order, run_time);
  }
  if (before_commit)
    if (result<void> r = before_commit(); !r) return std::move(r).error();
  writer.commit(out);
  return done;
}

void write_tables(out_buffer& out, sql_choice what, std::span<const std::string> tables) {
  const sql_writer& writer = what.dialect->writer();
  writer.client_settings(out);
  const bool in_transaction = writer.tables_in_transaction();
  // The transaction's start takes what a load's takes (PostgreSQL's advisory
  // lock, SQLite's write lock), so that the two may overlap.
  if (in_transaction) writer.begin(out);
  if (what.archive)
    for (const std::string& table : tables) writer.archive_table(out, table, {what.archive_id, what.directions});
  if (what.journal) writer.journal_table(out);
  if (in_transaction) writer.commit(out);
}

}  // namespace kavro

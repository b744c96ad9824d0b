/*
 * Turns the per-address sums into the SQL of one run: archive rows, journal rows and cache
 * upserts, all inside a single transaction. write_sql picks a writer for the dialect, has
 * write_sql_before_commit emit the statements in a fixed order, and commits. The nodes are never
 * moved: `order` holds indexes into them, taken from the tree's post-order walk, and the multi-row
 * cache form uses a shorter list with one index per subscriber. The row loops format straight into
 * the out_buffer's free space. Nothing on the writing path checks ranges, so check_counts_fit has
 * to run before it.
 */
#include "core/sql_output.h"

#include <array>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/sql_text.h"

namespace kavro {

// A day of 5 March 2024 gives flowstat_05032024: 17 characters and the terminating NUL, so the
// buffer has one byte to spare, enough for a five-digit year. With a longer year strftime returns
// 0 and the name comes back empty; a caller must test for that, since the name goes into the
// statements as it is.
std::string archive_table_name(const std::tm& day) {
  char buf[19] = {};
  if (std::strftime(buf, sizeof buf, "flowstat_%d%m%Y", &day) == 0) return {};
  return buf;
}

// The day is the local one, so the same run_time can name different tables under different time
// zones. A time that localtime_r cannot break down gives an empty name, like a failed format.
std::string archive_table_name(std::int64_t run_time) {
  const std::time_t t = static_cast<std::time_t>(run_time);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  return archive_table_name(tm);
}

namespace {

using sql_text::formatted;
using sql_text::prefetch_ahead;
using sql_text::put_archive_fields;
using sql_text::put_counts;
using sql_text::put_text;
using sql_text::row_room;

// Sorts keys by their upper 32 bits and keeps the order of keys equal there: one
// counting pass per byte, least significant first, and none for a byte that all
// the keys share (the high bytes of small numbers).
void sort_by_upper_word(std::vector<std::uint64_t>& keys) {
  // Besides saving work, this guards the reads of keys[0] below, which need at least one key.
  if (keys.size() < 2) return;
  // All four histograms come from one pass: how often a byte value occurs does not depend on the
  // order of the keys, so the counts stay right after earlier passes have moved them.
  std::array<std::array<std::size_t, 256>, 4> counts{};
  for (const std::uint64_t k : keys)
    for (unsigned d = 0; d < 4; ++d) ++counts[d][(k >> (32 + 8 * d)) & 0xFF];
  std::vector<std::uint64_t> other(keys.size());
  for (unsigned d = 0; d < 4; ++d) {
    const unsigned shift = 32 + 8 * d;
    std::array<std::size_t, 256>& at = counts[d];
    // If the first key's bucket holds every key, they all share this byte, and the pass would only
    // copy them in the same order.
    if (at[(keys[0] >> shift) & 0xFF] == keys.size()) continue;
    std::size_t sum = 0;
    // Turns counts into each bucket's first position: 2, 0, 3 become 0, 2, 2. The exchange stores
    // the running sum in the slot and hands back the old count to be added.
    for (std::size_t& c : at) sum += std::exchange(c, sum);
    // Reading forwards and advancing the bucket's position keeps equal bytes in their present
    // order. Each later pass relies on that to preserve the work of the lower bytes.
    for (const std::uint64_t k : keys) other[at[(k >> shift) & 0xFF]++] = k;
    // The latest order is back in `keys` after each pass that ran, so skipped passes need no
    // bookkeeping and the caller finds the result there.
    keys.swap(other);
  }
}

// The MySQL writer. The cache form is fixed at construction and decides what cache_rows expects:
// the per-row form takes the whole order, repeated subscribers included, while the multi-row form
// is given the reduced list by write_sql_before_commit.
class mysql_text final : public sql_writer {
 public:
  explicit mysql_text(cache_form cache) : cache_(cache) {}

  // The client stops at the first error by itself, when it reads a script.
  void client_settings(out_buffer&) const override {}
  // CREATE TABLE commits implicitly in this dialect, so both creations go before
  // the transaction.
  bool tables_in_transaction() const override { return false; }

  void archive_table(out_buffer& out, const std::string& table) const override {
    out.put("CREATE TABLE IF NOT EXISTS ");
    out.put(table);
    out.put(
        " (\n"
        "`cur_time` INT(10) UNSIGNED NOT NULL,\n"
        "`abon_id` INT(11) UNSIGNED NOT NULL,\n"
        "`ip` INT(10) UNSIGNED NOT NULL,\n"
        "`octets` BIGINT UNSIGNED NOT NULL DEFAULT 0,\n"
        "`packets` BIGINT UNSIGNED NOT NULL DEFAULT 0\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n");
  }

  void journal_table(out_buffer& out) const override { write_journal_table(out); }

  void begin(out_buffer& out) const override { out.put("START TRANSACTION;\n"); }
  void commit(out_buffer& out) const override { out.put("COMMIT;\n"); }

  void journal_rows(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time) const override {
    write_journal_rows(out, loads, run_time);
  }

  void archive_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                    const std::string& table, std::int64_t run_time) const override {
    // The head is a temporary string of which the row writer keeps only a view; it lives until
    // this call returns, and the last statement is finished by then.
    sql_text::archive_values(out, nodes, order,
                             "INSERT INTO " + table + "(`cur_time`,`abon_id`,`ip`,`octets`,`packets`) VALUES\n",
                             run_time);
  }

  std::size_t cache_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                         std::int64_t run_time) const override {
    return cache_ == cache_form::per_row ? upserts(out, nodes, order, run_time)
                                         : multi_row_upserts(out, nodes, order, run_time);
  }

 private:
  // One complete statement per address, so when a subscriber has several addresses over the
  // threshold, the last in `order` sets the final row. Returns the statements written, which can
  // be fewer than order.size().
  static std::size_t upserts(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                             std::int64_t run_time) {
    const std::string time = formatted(run_time);
    std::size_t written = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // `order` jumps about in the nodes, so the node needed a few rounds later is fetched early.
      // The test keeps the look-ahead from reading past the end of `order`.
      if (i + prefetch_ahead < order.size()) __builtin_prefetch(&nodes[order[i + prefetch_ahead]]);
      const address_node& node = nodes[order[i]];
      if (node.octets <= cache_threshold) continue;
      // The time is written twice, in VALUES and in the UPDATE part, hence twice its length; all
      // the other text and numbers have to fit in the four row_room.
      char* p = put_text(out.room(2 * time.size() + 4 * row_room),
                         "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES(");
      p = format_u64(p, node.abon_id);
      p = put_text(put_text(put_text(p, ", "), time), ", ");
      p = put_counts(p, node, ", ");
      p = put_text(put_text(p, ") ON DUPLICATE KEY UPDATE last_time="), time);
      p = format_u64(put_text(p, ", octets="), node.octets);
      p = format_u64(put_text(p, ", packets="), node.packets);
      out.advance(put_text(p, ";\n"));
      ++written;
    }
    return written;
  }

  static std::size_t multi_row_upserts(out_buffer& out, std::span<const address_node> nodes,
                                       std::span<const std::uint32_t> order, std::int64_t run_time) {
    // VALUES(column) stands for the value that the conflicting row would have inserted, so one
    // constant tail serves all the rows of a statement.
    return sql_text::cache_values(out, nodes, order,
                                  "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES\n",
                                  "\nON DUPLICATE KEY UPDATE last_time=VALUES(last_time), octets=VALUES(octets), "
                                  "packets=VALUES(packets);\n",
                                  run_time);
  }

  cache_form cache_;
};

}  // namespace

namespace sql_text {

// Writes a row for every index in `order`, with no threshold. The run's time is formatted once,
// since it is the same in each row. statement_rows splits the output: with max_rows at 1000, 2500
// short rows become statements of 1000, 1000 and 500. An empty `order` writes nothing, not even
// the head.
void archive_values(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                    std::string_view head, std::int64_t run_time, std::size_t max_rows) {
  const std::string lead = "(" + formatted(run_time) + ",";  // opens every row
  statement_rows rows(out, head, ",\n", ";\n", max_rows);
  const std::size_t total = order.size();
  for (std::size_t row = 0; row < total; ++row) {
    if (row + prefetch_ahead < total) __builtin_prefetch(&nodes[order[row + prefetch_ahead]]);
    const address_node& node = nodes[order[row]];
    // The room asked for has to cover the lead, the fields and the closing parenthesis, because
    // the row is written in place before end_row takes it.
    char* p = put_archive_fields(put_text(rows.begin_row(lead.size() + row_room), lead), node, ',');
    *p++ = ')';
    rows.end_row(p);
  }
  rows.finish();
}

// For subscriber 7 at time 1700000000 with 5000 octets and 12 packets, if over the threshold, the
// row is (7,1700000000,5000,12). The tail closes each statement, not just the last, so it has to
// carry the whole conflict clause and the semicolon.
std::size_t cache_values(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                         std::string_view head, std::string_view tail, std::int64_t run_time, std::size_t max_rows) {
  const std::string time = "," + formatted(run_time) + ",";  // between abon_id and the counts
  statement_rows rows(out, head, ",\n", tail, max_rows);
  std::size_t written = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + prefetch_ahead < order.size()) __builtin_prefetch(&nodes[order[i + prefetch_ahead]]);
    const address_node& node = nodes[order[i]];
    // A node exactly at the threshold is left out. subscribers_last_rows and check_counts_fit draw
    // the line at the same place, and the three have to agree.
    if (node.octets <= cache_threshold) continue;
    char* p = rows.begin_row(time.size() + row_room);
    *p++ = '(';
    p = put_counts(put_text(format_u64(p, node.abon_id), time), node, ",");
    *p++ = ')';
    rows.end_row(p);
    ++written;
  }
  rows.finish();
  return written;
}

// The per-row form for dialects whose upsert text after the values is constant: the tail refers to
// the new row by itself, so unlike MySQL's upserts above the values are written only once.
std::size_t cache_statements(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                             std::string_view head, std::string_view tail, std::int64_t run_time) {
  const std::string time = ", " + formatted(run_time) + ", ";
  std::size_t written = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + prefetch_ahead < order.size()) __builtin_prefetch(&nodes[order[i + prefetch_ahead]]);
    const address_node& node = nodes[order[i]];
    if (node.octets <= cache_threshold) continue;
    char* p = put_text(out.room(head.size() + tail.size() + time.size() + row_room), head);
    p = put_counts(put_text(format_u64(p, node.abon_id), time), node, ", ");
    out.advance(put_text(p, tail));
    ++written;
  }
  return written;
}

// The plain table for dialects with one integer type for all columns. The names and their order
// match the five columns that put_archive_fields fills after the time. `packets` has to stay last,
// or the comma test below must change with it.
void archive_table(out_buffer& out, const std::string& table, std::string_view integer_type) {
  out.put("CREATE TABLE IF NOT EXISTS ");
  out.put(table);
  out.put(" (\n");
  for (const std::string_view column : {"cur_time", "abon_id", "ip", "octets", "packets"}) {
    out.put(column);
    out.put(" ");
    out.put(integer_type);
    out.put(" NOT NULL");
    if (column == "octets" || column == "packets") out.put(" DEFAULT 0");
    out.put(column == "packets" ? "\n" : ",\n");
  }
  out.put(");\n");
}

}  // namespace sql_text

std::unique_ptr<sql_writer> mysql_writer(cache_form cache) { return std::make_unique<mysql_text>(cache); }

// Within one multi-row statement the server applies the rows in order, so a later
// row of a key would win as in the per-row form; each subscriber's last row alone,
// in key order, leaves the same table and spares the server the updates of rows it
// has just inserted and scattered inserts into its index.
std::vector<std::uint32_t> subscribers_last_rows(std::span<const address_node> nodes,
                                                 std::span<const std::uint32_t> order) {
  // Counted first so that the keys are allocated once; the count is enough as long as `order`
  // names no node twice.
  std::size_t over = 0;
  for (const address_node& node : nodes) over += node.octets > cache_threshold;
  std::vector<std::uint64_t> keys;  // abon_id above, the node's number below, in `order`
  keys.reserve(over);
  for (const std::uint32_t n : order)
    if (nodes[n].octets > cache_threshold) keys.push_back(std::uint64_t{nodes[n].abon_id} << 32 | n);
  // Only the subscriber is compared, so a subscriber's nodes stay in the sequence of `order`. Keys
  // (7,9), (5,2), (7,3) become (5,2), (7,9), (7,3), and the result is nodes 2 and 3. Sorting the
  // whole key would put node 9 last and let the wrong row win.
  sort_by_upper_word(keys);
  std::vector<std::uint32_t> rows;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (i + 1 == keys.size() || keys[i + 1] >> 32 != keys[i] >> 32) rows.push_back(keys[i] & 0xFFFFFFFFu);
  return rows;
}

// MySQL leaves the switch by break and shares the final return, so each path yields a writer.
std::unique_ptr<sql_writer> sql_writer_for(sql_choice what) {
  const cache_form form = what.multi_row ? cache_form::multi_row : cache_form::per_row;
  switch (what.dialect) {
    case sql_dialect::mysql: break;
    case sql_dialect::postgresql: return postgresql_writer(form);
    case sql_dialect::sqlite: return sqlite_writer(form);
  }
  return mysql_writer(form);
}

namespace {

// Asked only for dialects limited to 2^63 - 1; MySQL never gets here, as check_counts_fit returns
// first.
std::string_view count_type(sql_dialect dialect) {
  return dialect == sql_dialect::postgresql ? "PostgreSQL's bigint columns" : "SQLite's integers";
}

failure count_too_large(std::string_view what, std::uint64_t value, sql_dialect dialect) {
  return {failure_kind::sum_overflow, std::string(what) + ", " + std::to_string(value) +
                                          ", passes 2^63 - 1, the most " + std::string(count_type(dialect)) + " hold"};
}

}  // namespace

// Refuses the run at the first count that its columns cannot hold: 9223372036854775807 passes, one
// more does not. Only what will be written is checked, so a journal without archive or cache is
// not, matching write_sql_before_commit, which then writes nothing.
result<void> check_counts_fit(sql_choice what, std::span<const address_node> nodes,
                              std::span<const stream_load> loads) {
  const std::uint64_t largest = largest_count(what.dialect);
  if (largest == UINT64_MAX || (!what.archive && !what.cache)) return {};
  for (const address_node& node : nodes) {
    // The cache alone writes the addresses over the threshold only.
    if (!what.archive && node.octets <= cache_threshold) continue;
    if (node.octets > largest)
      return count_too_large(dotted(node.ip) + ": the sum of octets", node.octets, what.dialect);
    if (node.packets > largest)
      return count_too_large(dotted(node.ip) + ": the sum of packets", node.packets, what.dialect);
  }
  if (what.journal)
    for (const stream_load& l : loads) {
      // A load named "-" has no file name worth showing, so its message starts with the count
      // itself.
      const std::string of = l.file == "-" ? std::string() : l.file + ": ";
      if (l.flows > largest) return count_too_large(of + "the count of its flows", l.flows, what.dialect);
      if (l.octets > largest) return count_too_large(of + "the sum of octets of its flows", l.octets, what.dialect);
      if (l.packets > largest) return count_too_large(of + "the sum of packets of its flows", l.packets, what.dialect);
    }
  return {};
}

// Leaves the transaction open: the caller has to commit, and only if an archive or a cache was
// asked for, since otherwise none was begun. The writer must have been made for the same choice,
// because the form worked out here decides which row list it receives.
sql_written write_sql_before_commit(out_buffer& out, const sql_writer& writer, std::span<const address_node> nodes,
                                    const address_tree& tree, sql_choice what, const std::string& table,
                                    std::int64_t run_time, std::span<const stream_load> loads) {
  const cache_form form = what.multi_row ? cache_form::multi_row : cache_form::per_row;
  sql_written done;
  if (!what.archive && !what.cache) return done;
  // Everything large is had before the first byte goes out: when memory runs out,
  // the run fails with no SQL written.
  const std::vector<std::uint32_t> order = tree.post_order();  // walked once for both
  std::vector<std::uint32_t> last_rows;
  if (what.cache && form == cache_form::multi_row) last_rows = subscribers_last_rows(nodes, order);
  writer.client_settings(out);
  // Everything after the transaction's start is applied whole or not at all.
  const bool in_transaction = writer.tables_in_transaction();
  // Tables created here are outside the transaction and stay, empty, if a later statement fails.
  if (!in_transaction) {
    if (what.archive) writer.archive_table(out, table);
    if (what.journal) writer.journal_table(out);
  }
  writer.begin(out);
  // The journal first, so that a replay is refused before anything else of it is
  // done, and a run waiting on another's load of the same stream holds no lock
  // meanwhile.
  if (what.journal) {
    if (in_transaction) writer.journal_table(out);
    writer.journal_rows(out, loads, run_time);
  }
  if (what.archive) {
    if (in_transaction) writer.archive_table(out, table);
    writer.archive_rows(out, nodes, order, table, run_time);
    done.archive_rows = order.size();
  }
  if (what.cache)
    done.cache_rows = writer.cache_rows(out, nodes, form == cache_form::multi_row ? last_rows : order, run_time);
  return done;
}

// The commit has the same condition as the early return in write_sql_before_commit, so no COMMIT
// is written without its BEGIN.
sql_written write_sql(out_buffer& out, std::span<const address_node> nodes, const address_tree& tree, sql_choice what,
                      const std::string& table, std::int64_t run_time, std::span<const stream_load> loads) {
  const std::unique_ptr<sql_writer> writer = sql_writer_for(what);
  const sql_written done = write_sql_before_commit(out, *writer, nodes, tree, what, table, run_time, loads);
  if (what.archive || what.cache) writer->commit(out);
  return done;
}

}  // namespace kavro

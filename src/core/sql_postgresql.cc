// The PostgreSQL dialect, as psql takes it on standard input. psql goes on after
// a failed statement unless told to stop, and would then end the aborted
// transaction with status 0: the text tells it to stop itself. DDL is
// transactional here, so the tables' creation is part of the run's transaction,
// and loads into one database take turns on an advisory lock (begin()).
// The rows go by COPY, the server's bulk path, which psql reads from the same
// input as the statements; the cache's multi-row form copies each subscriber's
// last row into a temporary table and upserts them all in one statement.
//
// There are no unsigned types: the columns are bigint, which holds every address,
// subscriber and time, and counts up to 2^63 - 1 (check_counts_fit refuses more).
#include <string>

#include "core/sql_output.h"
#include "core/sql_text.h"

namespace kavro {

namespace {

using sql_text::formatted;
using sql_text::prefetch_ahead;
using sql_text::put_archive_fields;
using sql_text::put_counts;
using sql_text::put_text;
using sql_text::row_room;

constexpr std::string_view upsert_head = "INSERT INTO flowcache (abon_id, last_time, octets, packets) VALUES (";
constexpr std::string_view upsert_tail =
    ") ON CONFLICT (abon_id) DO UPDATE SET last_time = EXCLUDED.last_time, octets = EXCLUDED.octets, "
    "packets = EXCLUDED.packets;\n";
// The cache's rows into a table of the session's own, dropped at the commit.
constexpr std::string_view copied_head =
    "CREATE TEMPORARY TABLE flowcache_rows (abon_id bigint, last_time bigint, octets bigint, packets bigint) "
    "ON COMMIT DROP;\n"
    "COPY pg_temp.flowcache_rows (abon_id, last_time, octets, packets) FROM STDIN;\n";
constexpr std::string_view copied_upsert_text =
    "INSERT INTO flowcache (abon_id, last_time, octets, packets)\n"
    "SELECT abon_id, last_time, octets, packets FROM pg_temp.flowcache_rows\n"
    "ON CONFLICT (abon_id) DO UPDATE SET last_time = EXCLUDED.last_time, octets = EXCLUDED.octets, "
    "packets = EXCLUDED.packets;\n";

// One COPY row per node: tab-separated numbers, which need no escaping.
class copy_rows {
 public:
  copy_rows(out_buffer& out, std::string_view head) : out_(out), head_(head) {}
  copy_rows(const copy_rows&) = delete;
  copy_rows& operator=(const copy_rows&) = delete;

  // Where the next row of at most n bytes goes; the COPY starts before the first.
  char* begin_row(std::size_t n) {
    if (!open_) {
      out_.put(head_);
      open_ = true;
    }
    return out_.room(n);
  }
  void end_row(char* end) {
    *end++ = '\n';
    out_.advance(end);
  }
  // Ends the data, if any row came.
  void finish() {
    if (open_) out_.put("\\.\n");
    open_ = false;
  }

 private:
  out_buffer& out_;
  std::string_view head_;
  bool open_ = false;
};

class postgresql_text final : public sql_writer {
 public:
  explicit postgresql_text(cache_form cache) : cache_(cache) {}

  // Also quiet: no command tags on standard output, no notice that a table
  // exists already on standard error, so that cron mails only failures.
  void client_settings(out_buffer& out) const override {
    out.put("\\set ON_ERROR_STOP on\n\\set QUIET on\nSET client_min_messages = warning;\n");
  }
  bool tables_in_transaction() const override { return true; }

  void archive_table(out_buffer& out, const std::string& table) const override {
    sql_text::archive_table(out, table, "bigint");
  }

  void journal_table(out_buffer& out) const override { write_journal_table(out, sql_dialect::postgresql); }

  // One load at a time: a table one load creates is not there for another until
  // the commit, so another's CREATE TABLE IF NOT EXISTS of it would wait and then
  // fail on the catalogue's unique key. One fixed key ("kavroflw" in ASCII) for
  // every load, as any two may create the same table; \gset keeps psql from
  // printing the function's empty result.
  void begin(out_buffer& out) const override {
    out.put("BEGIN;\nSELECT pg_advisory_xact_lock(7737595868666555511) \\gset\n");
  }
  void commit(out_buffer& out) const override { out.put("COMMIT;\n"); }

  void journal_rows(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time) const override {
    write_journal_rows(out, loads, run_time, sql_dialect::postgresql);
  }

  void archive_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                    const std::string& table, std::int64_t run_time) const override {
    const std::string head = "COPY " + table + " (cur_time, abon_id, ip, octets, packets) FROM STDIN;\n";
    const std::string lead = formatted(run_time) + "\t";
    copy_rows rows(out, head);
    const std::size_t total = order.size();
    for (std::size_t row = 0; row < total; ++row) {
      if (row + prefetch_ahead < total) __builtin_prefetch(&nodes[order[row + prefetch_ahead]]);
      const address_node& node = nodes[order[row]];
      rows.end_row(put_archive_fields(put_text(rows.begin_row(lead.size() + row_room), lead), node, '\t'));
    }
    rows.finish();
  }

  std::size_t cache_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                         std::int64_t run_time) const override {
    return cache_ == cache_form::per_row
               ? sql_text::cache_statements(out, nodes, order, upsert_head, upsert_tail, run_time)
               : copied_upsert(out, nodes, order, run_time);
  }

 private:
  // An INSERT ... ON CONFLICT DO UPDATE may not touch one row twice, which the
  // order (each subscriber once) rules out.
  static std::size_t copied_upsert(out_buffer& out, std::span<const address_node> nodes,
                                   std::span<const std::uint32_t> order, std::int64_t run_time) {
    const std::string time_and = "\t" + formatted(run_time) + "\t";
    copy_rows rows(out, copied_head);
    std::size_t written = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + prefetch_ahead < order.size()) __builtin_prefetch(&nodes[order[i + prefetch_ahead]]);
      const address_node& node = nodes[order[i]];
      if (node.octets <= cache_threshold) continue;
      char* p = rows.begin_row(time_and.size() + row_room);
      rows.end_row(put_counts(put_text(format_u64(p, node.abon_id), time_and), node, "\t"));
      ++written;
    }
    rows.finish();
    if (written != 0) out.put(copied_upsert_text);
    return written;
  }

  cache_form cache_;
};

}  // namespace

std::unique_ptr<sql_writer> postgresql_writer(cache_form cache) { return std::make_unique<postgresql_text>(cache); }

}  // namespace kavro

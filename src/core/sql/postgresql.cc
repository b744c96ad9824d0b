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
// subscriber and time, and counts up to 2^63 - 1 (larger ones are refused before
// any output).
#include <string>

#include "core/sql/out_buffer.h"
#include "core/sql/rows.h"
#include "core/sql/sql_writer.h"

namespace kavro {

namespace {

using sql_rows::each_cached;
using sql_rows::formatted;
using sql_rows::put_counts;
using sql_rows::put_text;
using sql_rows::row_room;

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

// An escape string literal, whose backslashes mean the same whatever
// standard_conforming_strings says, read as bytea's hexadecimal form.
constexpr sql_rows::journal_text journal_text = {
    "INSERT INTO flowload(stream_id,file,flows,octets,packets,first_flow,last_flow,load_time) VALUES\n", "E'\\\\x",
    "'::bytea"};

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
  column_limits limits() const override {
    return {std::uint64_t{INT64_MAX}, "PostgreSQL's bigint columns", INT64_MAX, "bigint"};
  }

  // Also quiet: no command tags on standard output, no notice that a table
  // exists already on standard error, so that cron mails only failures.
  void client_settings(out_buffer& out) const override {
    out.put("\\set ON_ERROR_STOP on\n\\set QUIET on\nSET client_min_messages = warning;\n");
  }
  // psql shows an error's SQLSTATE only when verbose: "ERROR:  40P01: deadlock
  // detected", then its DETAIL, HINT, CONTEXT and LOCATION lines.
  void conflict_settings(out_buffer& out) const override { out.put("\\set VERBOSITY verbose\n"); }

  // An error's first line, "SEVERITY:  CODE: MESSAGE", or psql's own message,
  // after psql's "psql:<stdin>:LINE: " when it names where in its input. The
  // severity is the server's language; the code (five digits and capitals) is
  // not, and is what tells a report from the DETAIL or HINT lines after it.
  // 40001 is a failed serialization, 40P01 a deadlock.
  client_line line_kind(std::string_view line) const override {
    bool from_psql = false;
    if (line.starts_with("psql:")) {
      from_psql = true;
      const std::size_t at = line.find(": ");
      line.remove_prefix(at == std::string_view::npos ? line.size() : at + 2);
    }
    const std::size_t colon = line.find(":  ");
    const std::string_view severity = line.substr(0, colon);
    const bool english = severity == "ERROR" || severity == "FATAL" || severity == "PANIC";
    std::string_view code;
    if (colon != std::string_view::npos && line.size() >= colon + 10 && line.substr(colon + 8, 2) == ": ") {
      code = line.substr(colon + 3, 5);
      if (code.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos) code = {};
    }
    // Classes 00 to 02: success, warning, no data.
    const bool reported = !code.empty() && !(code[0] == '0' && code[1] <= '2');
    if (!from_psql && !english && !reported) return client_line::other;
    return code == "40001" || code == "40P01" ? client_line::conflict : client_line::error;
  }
  bool tables_in_transaction() const override { return true; }

  // An identity column that the rows cannot set: COPY names the other columns.
  void archive_table(out_buffer& out, std::string_view table, archive_form form) const override {
    sql_rows::archive_table(out, table, "bigint", form.id ? "id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY" : "",
                            form.directions);
  }

  void journal_table(out_buffer& out) const override {
    out.put(
        "CREATE TABLE IF NOT EXISTS flowload (\n"
        "stream_id char(32) NOT NULL,\n"
        "file bytea NOT NULL CHECK (octet_length(file) <= 4096),\n"
        "flows bigint NOT NULL,\n"
        "octets bigint NOT NULL,\n"
        "packets bigint NOT NULL,\n"
        "first_flow bigint NOT NULL,\n"
        "last_flow bigint NOT NULL,\n"
        "load_time bigint NOT NULL,\n"
        "PRIMARY KEY (stream_id)\n"
        ");\n");
  }

  // One load at a time: a table one load creates is not there for another until
  // the commit, so another's CREATE TABLE IF NOT EXISTS of it would wait and then
  // fail on the catalogue's unique key. One fixed key ("kavroflw" in ASCII) for
  // every load, as any two may create the same table; \gset keeps psql from
  // printing the function's empty result.
  void begin(out_buffer& out) const override {
    out.put("BEGIN;\nSELECT pg_advisory_xact_lock(7737595868666555511) \\gset\n");
  }
  void commit(out_buffer& out) const override { out.put("COMMIT;\n"); }

  // The journal's table looked up first (to_regclass gives NULL for none, on the
  // search path the load uses), so that a database without it answers nothing
  // rather than failing; rows plain, one per line.
  void held_streams_query(out_buffer& out, std::span<const stream_load> loads, std::string_view marker) const override {
    client_settings(out);
    out.put(
        "\\pset format unaligned\n\\pset tuples_only on\n"
        "SELECT to_regclass('flowload') IS NOT NULL AS kavro_journal \\gset\n"
        "\\if :kavro_journal\nSELECT ");
    out.put(sql_rows::split_literal(marker, " || "));
    out.put(" || stream_id FROM flowload WHERE stream_id IN (");
    out.put(sql_rows::stream_id_list(loads));
    out.put(");\n\\endif\n");
  }

  void journal_rows(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time) const override {
    sql_rows::journal_values(out, loads, run_time, journal_text);
  }

  void archive_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const sent_sums> sent,
                    std::span<const std::uint32_t> order, std::string_view table, std::int64_t run_time,
                    task_crew* crew) const override {
    if (order.empty()) return;
    const std::string_view columns =
        sent.empty() ? " (cur_time, abon_id, ip, octets, packets)"
                     : " (cur_time, abon_id, ip, octets, packets, octets_in, packets_in, octets_out, packets_out)";
    out.put("COPY ");
    out.put(table);
    out.put(columns);
    out.put(" FROM STDIN;\n");
    // COPY's text format is that of --bulk's files.
    sql_rows::archive_lines(out, nodes, sent, order, run_time, crew);
    out.put("\\.\n");
  }

  std::size_t cache_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                         std::int64_t run_time) const override {
    return sql_rows::cache_statements(out, nodes, order, upsert_head, upsert_tail, run_time);
  }

  // An INSERT ... ON CONFLICT DO UPDATE may not touch one row twice, which the
  // order (each subscriber once) rules out.
  std::size_t cache_multi_rows(out_buffer& out, std::span<const address_node> nodes,
                               std::span<const std::uint32_t> order, std::int64_t run_time) const override {
    const std::string time_and = "\t" + formatted(run_time) + "\t";
    copy_rows rows(out, copied_head);
    const std::size_t written = each_cached(nodes, order, [&](const address_node& node) {
      char* p = rows.begin_row(time_and.size() + row_room);
      rows.end_row(put_counts(put_text(format_u64(p, node.abon_id), time_and), node, "\t"));
    });
    rows.finish();
    if (written != 0) out.put(copied_upsert_text);
    return written;
  }
};

}  // namespace

const sql_writer& postgresql_writer() {
  static const postgresql_text writer;
  return writer;
}

}  // namespace kavro

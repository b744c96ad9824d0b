// The SQLite dialect, as sqlite3 takes it on standard input. sqlite3 goes on
// after a failed statement unless told to bail out: the text tells it. DDL is
// transactional here, so the tables' creation is part of the run's transaction,
// which takes the database's write lock at its start (BEGIN IMMEDIATE): a run
// that waits for another's (a busy timeout) holds nothing meanwhile. Rows go as multi-row
// INSERTs; the cache as upserts (ON CONFLICT ... DO UPDATE, SQLite 3.24 on).
// SQLite compiles a statement whole before it runs it: statements of a thousand
// rows keep that work in the processor's cache, where ten thousand load
// markedly slower.
//
// The columns are INTEGER, signed 64-bit: a larger literal would silently become
// a floating-point value, so counts past 2^63 - 1 are refused before any output.
#include <string>

#include "core/sql/out_buffer.h"
#include "core/sql/rows.h"
#include "core/sql/sql_writer.h"

namespace kavro {

namespace {

constexpr std::size_t rows_per_insert = 1000;

constexpr std::string_view upsert_head = "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES(";
constexpr std::string_view upsert_tail =
    ") ON CONFLICT(abon_id) DO UPDATE SET last_time=excluded.last_time, octets=excluded.octets, "
    "packets=excluded.packets;\n";
constexpr std::string_view upserts_head = "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES\n";
constexpr std::string_view upserts_tail =
    "\nON CONFLICT(abon_id) DO UPDATE SET last_time=excluded.last_time, octets=excluded.octets, "
    "packets=excluded.packets;\n";

constexpr sql_rows::journal_text journal_text = {
    "INSERT INTO flowload(stream_id,file,flows,octets,packets,first_flow,last_flow,load_time) VALUES\n", "X'", "'"};

class sqlite_text final : public sql_writer {
 public:
  column_limits limits() const override {
    return {std::uint64_t{INT64_MAX}, "SQLite's integers", INT64_MAX, "INTEGER"};
  }

  // A load that finds another writing waits for it, for up to an hour, rather
  // than failing at once with "database is locked": sqlite3 sets no busy
  // timeout by itself.
  void client_settings(out_buffer& out) const override { out.put(".bail on\n.timeout 3600000\n"); }
  bool tables_in_transaction() const override { return true; }

  // INTEGER PRIMARY KEY is the row's own number, which SQLite assigns.
  void archive_table(out_buffer& out, std::string_view table, archive_form form) const override {
    sql_rows::archive_table(out, table, "INTEGER", form.id ? "id INTEGER PRIMARY KEY" : "", form.directions);
  }

  void journal_table(out_buffer& out) const override {
    out.put(
        "CREATE TABLE IF NOT EXISTS flowload (\n"
        "stream_id TEXT NOT NULL,\n"
        "file BLOB NOT NULL,\n"
        "flows INTEGER NOT NULL,\n"
        "octets INTEGER NOT NULL,\n"
        "packets INTEGER NOT NULL,\n"
        "first_flow INTEGER NOT NULL,\n"
        "last_flow INTEGER NOT NULL,\n"
        "load_time INTEGER NOT NULL,\n"
        "PRIMARY KEY (stream_id)\n"
        ");\n");
  }

  void begin(out_buffer& out) const override { out.put("BEGIN IMMEDIATE;\n"); }
  void commit(out_buffer& out) const override { out.put("COMMIT;\n"); }

  // An unqualified name is looked for in the main database before an attached
  // one: an empty journal in a database of the session's own stands in for a
  // missing one, and the user's database is not written.
  void held_streams_query(out_buffer& out, std::span<const stream_load> loads, std::string_view marker) const override {
    client_settings(out);
    out.put(
        ".mode list\n.headers off\n"
        "ATTACH ':memory:' AS kavro_no_journal;\n"
        "CREATE TABLE kavro_no_journal.flowload (stream_id TEXT);\n"
        "SELECT ");
    out.put(sql_rows::split_literal(marker, " || "));
    out.put(" || stream_id FROM flowload WHERE stream_id IN (");
    out.put(sql_rows::stream_id_list(loads));
    out.put(");\n");
  }

  void journal_rows(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time) const override {
    sql_rows::journal_values(out, loads, run_time, journal_text);
  }

  void archive_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const sent_sums> sent,
                    std::span<const std::uint32_t> order, std::string_view table,
                    std::int64_t run_time) const override {
    const std::string_view columns = sent.empty()
                                         ? "(cur_time,abon_id,ip,octets,packets)"
                                         : "(cur_time,abon_id,ip,octets,packets,octets_in,packets_in,octets_out,"
                                           "packets_out)";
    sql_rows::archive_values(out, nodes, sent, order,
                             "INSERT INTO " + std::string(table) + std::string(columns) + " VALUES\n", run_time,
                             rows_per_insert);
  }

  std::size_t cache_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                         std::int64_t run_time) const override {
    return sql_rows::cache_statements(out, nodes, order, upsert_head, upsert_tail, run_time);
  }

  std::size_t cache_multi_rows(out_buffer& out, std::span<const address_node> nodes,
                               std::span<const std::uint32_t> order, std::int64_t run_time) const override {
    return sql_rows::cache_values(out, nodes, order, upserts_head, upserts_tail, run_time, rows_per_insert);
  }
};

}  // namespace

const sql_writer& sqlite_writer() {
  static const sqlite_text writer;
  return writer;
}

}  // namespace kavro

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
// a floating-point value, so check_counts_fit refuses counts past 2^63 - 1.
#include <string>

#include "core/sql_output.h"
#include "core/sql_text.h"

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

class sqlite_text final : public sql_writer {
 public:
  explicit sqlite_text(cache_form cache) : cache_(cache) {}

  // A load that finds another writing waits for it, for up to an hour, rather
  // than failing at once with "database is locked": sqlite3 sets no busy
  // timeout by itself.
  void client_settings(out_buffer& out) const override { out.put(".bail on\n.timeout 3600000\n"); }
  bool tables_in_transaction() const override { return true; }

  void archive_table(out_buffer& out, const std::string& table) const override {
    sql_text::archive_table(out, table, "INTEGER");
  }

  void journal_table(out_buffer& out) const override { write_journal_table(out, sql_dialect::sqlite); }

  void begin(out_buffer& out) const override { out.put("BEGIN IMMEDIATE;\n"); }
  void commit(out_buffer& out) const override { out.put("COMMIT;\n"); }

  void journal_rows(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time) const override {
    write_journal_rows(out, loads, run_time, sql_dialect::sqlite);
  }

  void archive_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                    const std::string& table, std::int64_t run_time) const override {
    sql_text::archive_values(out, nodes, order,
                             "INSERT INTO " + table + "(cur_time,abon_id,ip,octets,packets) VALUES\n", run_time,
                             rows_per_insert);
  }

  std::size_t cache_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                         std::int64_t run_time) const override {
    return cache_ == cache_form::per_row
               ? sql_text::cache_statements(out, nodes, order, upsert_head, upsert_tail, run_time)
               : sql_text::cache_values(out, nodes, order, upserts_head, upserts_tail, run_time, rows_per_insert);
  }

 private:
  cache_form cache_;
};

}  // namespace

std::unique_ptr<sql_writer> sqlite_writer(cache_form cache) { return std::make_unique<sqlite_text>(cache); }

}  // namespace kavro

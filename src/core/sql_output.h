// The SQL text of a run: the day's archive table and its rows (-l), the rows of
// flowcache (-c), and the load journal's rows of the inputs (-u, load_journal.h),
// in one transaction. The run's order of things is write_sql's; the text of each
// piece is a writer's, one per SQL dialect (sql_dialect.h) behind sql_writer.
// Every statement stays under statement_byte_bound (statement_rows.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/address_counter.h"
#include "core/address_tree.h"
#include "core/failure.h"
#include "core/load_journal.h"
#include "core/out_buffer.h"
#include "core/sql_dialect.h"
#include "core/statement_rows.h"

namespace kavro {

// Rows per archive INSERT statement.
inline constexpr std::size_t archive_rows_per_insert = rows_per_statement;

// Only addresses with more octets than this reach the cache.
inline constexpr std::uint64_t cache_threshold = 524287;

// "flowstat_DDMMYYYY" for a local date, or "" when it cannot be formed.
std::string archive_table_name(const std::tm& day);
// The same for the local date of run_time in the process's time zone.
std::string archive_table_name(std::int64_t run_time);

// How the cache rows go to the database.
enum class cache_form {
  // One upsert statement per address over the threshold, in the tree's post-order:
  // of a subscriber's addresses, the last one's values remain.
  per_row,
  // Multi-row upserts of each subscriber's last row only (the one that remains in
  // the per-row form), in the order of abon_id, the table's key: the rows of
  // subscribers_last_rows.
  multi_row,
};

// Of the nodes over the threshold in `order`, each subscriber's last, in ascending
// order of abon_id.
std::vector<std::uint32_t> subscribers_last_rows(std::span<const address_node> nodes,
                                                 std::span<const std::uint32_t> order);

// The text of one SQL dialect. Nodes are visited in `order`: the tree's post-order
// for the archive, the cache form's order for the cache.
class sql_writer {
 public:
  virtual ~sql_writer() = default;

  // What the client is told before anything else (how to stop on an error).
  virtual void client_settings(out_buffer& out) const = 0;
  // Whether the tables' creation is part of the transaction (where the database
  // rolls a table's creation back with the rest) or goes before it.
  virtual bool tables_in_transaction() const = 0;
  // The creation of the day's archive table, if it does not exist.
  virtual void archive_table(out_buffer& out, const std::string& table) const = 0;
  // The creation of the load journal's table, if it does not exist.
  virtual void journal_table(out_buffer& out) const = 0;
  // The start and the end of the run's one transaction.
  virtual void begin(out_buffer& out) const = 0;
  virtual void commit(out_buffer& out) const = 0;
  // One journal row per load; nothing for none.
  virtual void journal_rows(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time) const = 0;
  // One archive row per node; nothing for none.
  virtual void archive_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                            const std::string& table, std::int64_t run_time) const = 0;
  // The cache rows of the nodes over the threshold, in the writer's cache form;
  // returns how many rows it wrote.
  virtual std::size_t cache_rows(out_buffer& out, std::span<const address_node> nodes,
                                 std::span<const std::uint32_t> order, std::int64_t run_time) const = 0;
};

// The MySQL dialect, as MariaDB and MySQL take it.
std::unique_ptr<sql_writer> mysql_writer(cache_form cache);
// The PostgreSQL dialect, as psql takes it (sql_postgresql.cc).
std::unique_ptr<sql_writer> postgresql_writer(cache_form cache);
// The SQLite dialect, as sqlite3 takes it (sql_sqlite.cc).
std::unique_ptr<sql_writer> sqlite_writer(cache_form cache);

struct sql_choice {
  bool archive = false;
  bool cache = false;
  bool journal = false;    // with archive or cache or both
  bool multi_row = false;  // the cache as cache_form::multi_row
  sql_dialect dialect = sql_dialect::mysql;
};

// Whether every count the text `what` asks for would write (the archive's and the
// cache's octets and packets, the journal's sums) fits the dialect's columns
// (largest_count): a sum_overflow failure naming the first address, or input,
// whose count does not. Checked before any output.
result<void> check_counts_fit(sql_choice what, std::span<const address_node> nodes, std::span<const stream_load> loads);

// What write_sql wrote.
struct sql_written {
  std::size_t archive_rows = 0;
  std::size_t cache_rows = 0;
};

// The writer of the text `what` asks for.
std::unique_ptr<sql_writer> sql_writer_for(sql_choice what);

// The SQL text of a run up to the end of its transaction, when archive or cache
// is asked for: the client's settings, the start of one transaction, the journal's
// rows of `loads` (journal), the archive rows (archive) and the cache rows
// (cache). The journal's table and the archive table are created before the
// transaction's start, or, by a writer that has them in the transaction, each
// just before its rows. The caller ends the transaction with writer.commit(): the
// run writes that end on its own.
sql_written write_sql_before_commit(out_buffer& out, const sql_writer& writer, std::span<const address_node> nodes,
                                    const address_tree& tree, sql_choice what, const std::string& table,
                                    std::int64_t run_time, std::span<const stream_load> loads = {});

// The whole SQL text of a run: write_sql_before_commit, and the transaction's end.
sql_written write_sql(out_buffer& out, std::span<const address_node> nodes, const address_tree& tree, sql_choice what,
                      const std::string& table, std::int64_t run_time, std::span<const stream_load> loads = {});

}  // namespace kavro

// The SQL text of a run, in its order: the day's archive table and its rows (-l;
// with --flow-time a table per day, each with its rows, in date order),
// the rows of flowcache (-c), and the load journal's rows of the inputs (-u,
// load_journal.h), in one transaction. The order is write_sql's, the same in every
// dialect; the text of each piece is the chosen dialect's writer's (sql_writer.h).
// Every statement stays under statement_byte_bound (statement_rows.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/count/address_counter.h"
#include "core/count/address_tree.h"
#include "core/failure.h"
#include "core/journal/load_journal.h"
#include "core/sql/dialects.h"
#include "core/sql/out_buffer.h"
#include "core/sql/sql_writer.h"

namespace kavro {

// "flowstat_DDMMYYYY" for a local date, or "" when it cannot be formed.
std::string archive_table_name(const std::tm& day);
// The same for the local date of run_time in the process's time zone.
std::string archive_table_name(std::int64_t run_time);
// The archive tables of the local date `today` and of the `days` days after it,
// in date order; empty when a name cannot be formed.
std::vector<std::string> archive_table_names(const std::tm& today, unsigned days);

// Of the nodes over the threshold in `order`, each subscriber's last, in ascending
// order of abon_id: the rows of the multi-row cache. Of a subscriber's addresses,
// the one last in `order` (the tree's post-order) is the one whose values remain
// in the per-row form.
std::vector<std::uint32_t> subscribers_last_rows(std::span<const address_node> nodes,
                                                 std::span<const std::uint32_t> order);

// Whether every count the text `what` asks for would write (the archive's and the
// cache's octets and packets, the journal's sums) fits the dialect's columns
// (column_limits): a sum_overflow failure naming the first address, or input,
// whose count does not. Checked before any output. The columns of the directions
// are parts of octets and packets: they fit when those do.
result<void> check_counts_fit(sql_choice what, std::span<const address_node> nodes, std::span<const stream_load> loads);

// Whether the run's time fits the dialect's time columns, when `what` writes SQL:
// a clock failure saying what they hold otherwise.
result<void> check_time_fits(sql_choice what, std::int64_t run_time);

// One archive table's rows: the nodes in `order` (the post-order of their tree)
// into `table`; with --directions, what each node sent (one per node).
struct archive_table_rows {
  std::string table;
  std::span<const address_node> nodes;
  std::span<const std::uint32_t> order;
  std::span<const sent_sums> sent = {};
};

// What write_sql wrote.
struct sql_written {
  std::size_t archive_rows = 0;
  std::size_t cache_rows = 0;
};

// The files a --bulk run has the database load its rows from, where the dialect
// loads files (sql_writer::loads_files).
struct bulk_files {
  std::string archive;  // paths that need no quoting
  std::string cache;
  // Called once the statement that reads `file` is in the buffer: writes out the
  // buffer, then the lines rows() puts into a buffer of its own into the file, as
  // the client reads them. A failure ends the script there, without its end.
  std::function<result<void>(const std::string& file, const std::function<void(out_buffer&)>& rows)> feed;
};

// The whole SQL text of a run, when archive or cache is asked for: the client's
// settings, the start of one transaction, the journal's rows of `loads` (journal),
// the archive rows (archive) and the cache rows (cache); the journal's table and
// the archive table are created (unless no_create) before the transaction's
// start, or, by a dialect that has them in the transaction, each just before its
// rows. Then
// `before_commit` is called, and unless it fails the transaction's end follows:
// the run writes out all before it there, so that the end goes in a write of its
// own. Writing out the end is the caller's. With `bulk` (and a dialect that loads
// files) the archive's and the cache's rows go through its files, the cache's
// as each subscriber's last row as with multi_row. With what.directions, `sent`
// holds what each node sent, for the archive's columns of the directions.
result<sql_written> write_sql(out_buffer& out, std::span<const address_node> nodes, std::span<const sent_sums> sent,
                              const address_tree& tree, sql_choice what, const std::string& table,
                              std::int64_t run_time, std::span<const stream_load> loads = {},
                              const std::function<result<void>()>& before_commit = {},
                              const bulk_files* bulk = nullptr);

// The tables alone, made ahead of the loads that name them (--tables-ahead): the
// client's settings and the creation, where they do not exist, of the archive
// tables `tables` (archive) and of the journal's table (journal); in one
// transaction where the dialect has DDL in transactions.
void write_tables(out_buffer& out, sql_choice what, std::span<const std::string> tables);
// The same with the archive's rows in several tables (with archive), in the
// order given (that of their dates), each table created before its rows in the
// same way, all before the cache and in the one transaction; the cache's rows of
// `nodes` in `order` (the post-order of their tree).
result<sql_written> write_sql(out_buffer& out, std::span<const archive_table_rows> archive,
                              std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                              sql_choice what, std::int64_t run_time, std::span<const stream_load> loads = {},
                              const std::function<result<void>()>& before_commit = {},
                              const bulk_files* bulk = nullptr);

}  // namespace kavro

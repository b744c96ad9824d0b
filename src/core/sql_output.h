// The SQL text of a run, for a MySQL-dialect client: the day's archive table and
// its rows (-l), the upserts into flowcache (-c), and the load journal's rows of
// the inputs (-u, load_journal.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>

#include "core/address_counter.h"
#include "core/address_tree.h"
#include "core/load_journal.h"
#include "core/out_buffer.h"

namespace kavro {

// Rows per archive INSERT statement: keeps every statement far below the 16 MiB
// that database clients and servers accept by default.
inline constexpr std::size_t archive_rows_per_insert = 10000;

// Only addresses with more octets than this reach the cache.
inline constexpr std::uint64_t cache_threshold = 524287;

// "flowstat_DDMMYYYY" for a local date, or "" when it cannot be formed.
std::string archive_table_name(const std::tm& day);
// The same for the local date of run_time in the process's time zone.
std::string archive_table_name(std::int64_t run_time);

// "CREATE TABLE IF NOT EXISTS ..." for the archive table.
void write_archive_header(out_buffer& out, const std::string& table);

// The archive rows of the nodes in `order` (the tree's post-order), in INSERT
// statements of at most archive_rows_per_insert rows. Nothing for no nodes.
void write_archive_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                        const std::string& table, std::int64_t run_time);

// One flowcache upsert per node over the threshold, in `order`.
void write_cache_upserts(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                         std::int64_t run_time);

struct sql_choice {
  bool archive = false;
  bool cache = false;
  bool journal = false;  // with archive or cache or both
};

// The whole SQL text of a run: the archive table creation (archive), the journal
// table creation (journal), then, when archive or cache is asked for, one
// transaction of the journal's rows of `loads` (journal), the archive rows and
// the cache upserts.
void write_sql(out_buffer& out, std::span<const address_node> nodes, const address_tree& tree, sql_choice what,
               const std::string& table, std::int64_t run_time, std::span<const stream_load> loads = {});

}  // namespace kavro

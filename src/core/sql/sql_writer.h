// The text of one SQL dialect, behind one interface: each dialect's file holds all
// of its text (the client's settings, the tables, the rows, the upserts, the
// journal, the most its columns hold). The order in which a run puts the pieces is
// the script's (script.h); the dialects a run can choose are a table (dialects.h).
// Light on purpose: what includes it gets no counter, tree or journal with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavro {

class out_buffer;
class task_crew;
struct address_node;
struct sent_sums;
struct stream_load;

// Only addresses with more octets than this reach the cache.
inline constexpr std::uint64_t cache_threshold = 524287;

// The archive table's columns besides its five (cur_time, abon_id, ip, octets,
// packets).
struct archive_form {
  bool id = false;  // first: id, a key the database numbers (--archive-id)
  // After packets: octets_in, packets_in (received), octets_out, packets_out
  // (sent), of the same type as octets (--directions).
  bool directions = false;
};

// The most a dialect's columns hold, checked before any output: a larger value
// would be refused by the database half-way, or stored as something else.
struct column_limits {
  std::uint64_t largest_count = 0;  // of octets, packets and flows
  std::string_view count_type;      // what holds them, as a refusal names it
  std::int64_t latest_time = 0;     // of the time columns, from 1970 on
  std::string_view time_type;       // their type, as a refusal names it
};

// What the line of bulk_check's answer begins with; ON or 1 follows when the
// server allows local files, OFF or 0 when it does not.
inline constexpr std::string_view bulk_check_marker = "kavro_flow local_infile=";

// What a line of the client's output says (--retries): nothing of note, an error,
// or an error the database calls a conflict that the same transaction may succeed
// on if run again (a deadlock, a failed serialization, a cluster's certification).
enum class client_line { other, error, conflict };

// Nodes are visited in `order`: the tree's post-order for the archive and the
// per-row cache, each subscriber's last row in abon_id order for the multi-row
// cache (script.h).
class sql_writer {
 public:
  virtual ~sql_writer() = default;

  // What its columns hold: the run refuses more before it writes anything.
  virtual column_limits limits() const = 0;

  // What the client is told before anything else (how to stop on an error).
  virtual void client_settings(out_buffer& out) const = 0;
  // With --retries, after the client's settings: what has the client's error
  // lines say what client_line needs to tell a conflict.
  virtual void conflict_settings(out_buffer&) const {}
  // What a line of the client's output says, its end cut off. A dialect whose
  // database has no conflicts worth retrying calls every line other.
  virtual client_line line_kind(std::string_view) const { return client_line::other; }
  // Whether the tables' creation is part of the transaction (where the database
  // rolls a table's creation back with the rest) or goes before it.
  virtual bool tables_in_transaction() const = 0;
  // The creation of the day's archive table, if it does not exist, with the
  // columns `form` adds.
  virtual void archive_table(out_buffer& out, std::string_view table, archive_form form) const = 0;
  // The creation of the load journal's table, if it does not exist.
  virtual void journal_table(out_buffer& out) const = 0;
  // The start and the end of the run's one transaction.
  virtual void begin(out_buffer& out) const = 0;
  virtual void commit(out_buffer& out) const = 0;
  // A question that changes nothing: which of these loads' streams the journal
  // holds. The client prints a line for each, `marker` followed by its stream_id,
  // and nothing when the journal has no table yet. The marker never appears
  // whole in the text, so that a client echoing it prints no such line.
  // `marker` holds no quote or backslash.
  virtual void held_streams_query(out_buffer& out, std::span<const stream_load> loads,
                                  std::string_view marker) const = 0;
  // One journal row per load; nothing for none. A file name goes as a
  // hexadecimal literal of a binary string, which no byte of a name can end early.
  virtual void journal_rows(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time) const = 0;
  // One archive row per node; nothing for none. With `sent` (one per node) the
  // rows also fill the columns of the directions: what the node received (its
  // sums less what it sent) and what it sent; none: the five columns alone.
  // Formatted on the threads of `crew` too (none: the caller's alone), the same
  // text on any number.
  virtual void archive_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const sent_sums> sent,
                            std::span<const std::uint32_t> order, std::string_view table, std::int64_t run_time,
                            task_crew* crew) const = 0;
  // One upsert per node over the threshold; returns how many.
  virtual std::size_t cache_rows(out_buffer& out, std::span<const address_node> nodes,
                                 std::span<const std::uint32_t> order, std::int64_t run_time) const = 0;
  // Whether --bulk has the rows loaded from files the run writes (the statements
  // below); otherwise --bulk writes the same text as without it.
  virtual bool loads_files() const { return false; }
  // With --bulk, before the transaction: a query whose answer, a line of the
  // client's output that begins with bulk_check_marker, tells whether the server
  // allows the loading of the client's files, for a refusal to say which refused.
  virtual void bulk_check(out_buffer&) const {}
  // The loading of the archive rows from `file`, a path of the run's own that
  // needs no quoting (bulk_pipes.h), its rows tab-separated: TIME ABON_ID IP
  // OCTETS PACKETS, and with directions OCTETS_IN PACKETS_IN OCTETS_OUT
  // PACKETS_OUT.
  virtual void archive_load(out_buffer&, std::string_view /*table*/, std::string_view /*file*/,
                            bool /*directions*/) const {}
  // The loading of the cache rows from `file` (ABON_ID TIME OCTETS PACKETS, each
  // subscriber's last in abon_id order), and what then applies them to flowcache
  // as the multi-row upserts do.
  virtual void cache_load(out_buffer&, std::string_view /*file*/) const {}
  virtual void cache_apply(out_buffer&) const {}
  // Whether the archive rows go from a file when the table has its `id` column
  // too (--archive-id); otherwise they go as text.
  virtual bool loads_archive_with_id() const { return true; }
  // After the rows of archive_load's or cache_load's file are written, `rows` of
  // them: what makes the client fail unless it loaded every one, for a client
  // that only warns of a row it could not load.
  virtual void archive_loaded(out_buffer&, std::string_view /*table*/, std::size_t /*rows*/) const {}
  virtual void cache_loaded(out_buffer&, std::size_t /*rows*/) const {}
  // The same upserts as multi-row statements (--multi-row) of nodes that `order`
  // holds once per subscriber; returns how many rows.
  virtual std::size_t cache_multi_rows(out_buffer& out, std::span<const address_node> nodes,
                                       std::span<const std::uint32_t> order, std::int64_t run_time) const = 0;
};

}  // namespace kavro

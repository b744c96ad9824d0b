// The rows' formatting the dialects' writers share: rows are formatted in place
// into room of a known bound, without allocating; multi-row statements are cut by
// statement_rows (statement_rows.h). What differs between dialects (the heads and
// tails, the separators) is the writer's.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/count/address_counter.h"
#include "core/journal/load_journal.h"
#include "core/sql/out_buffer.h"
#include "core/sql/sql_writer.h"
#include "core/sql/statement_rows.h"

namespace kavro::sql_rows {

// The most a row or an upsert formats after its fixed text: nine numbers of at
// most 20 digits (an archive row with the directions) and their punctuation. Rows
// are formatted unchecked into room this big.
inline constexpr std::size_t row_room = 256;
static_assert(2 * 24 + 4 * row_room <= out_buffer::min_capacity, "a row fits any out_buffer");

// Rows ahead whose node is fetched towards the cache: the order is known ahead,
// and the nodes of scattered addresses are scattered in memory.
inline constexpr std::size_t prefetch_ahead = 16;

// The loads' stream_ids as a list of string literals, "'ID','ID'" (hexadecimal
// digits, which need no escaping).
std::string stream_id_list(std::span<const stream_load> loads);

// The marker as two string literals that `join` puts together, so that it does
// not stand whole in the text: "'ka'" JOIN "'vro'".
std::string split_literal(std::string_view marker, std::string_view join);

// Rows per journal INSERT statement, as for the archive rows.
inline constexpr std::size_t journal_rows_per_insert = rows_per_statement;

// f(node) for each node in `order`, in order.
template <typename F>
inline void each_node(std::span<const address_node> nodes, std::span<const std::uint32_t> order, F&& f) {
  const std::size_t total = order.size();
  for (std::size_t i = 0; i < total; ++i) {
    if (i + prefetch_ahead < total) __builtin_prefetch(&nodes[order[i + prefetch_ahead]]);
    f(nodes[order[i]]);
  }
}

// f(node, what it sent) for each node in `order`, in order; `sent` holds one per
// node.
template <typename F>
inline void each_node(std::span<const address_node> nodes, std::span<const sent_sums> sent,
                      std::span<const std::uint32_t> order, F&& f) {
  const std::size_t total = order.size();
  for (std::size_t i = 0; i < total; ++i) {
    if (i + prefetch_ahead < total) {
      __builtin_prefetch(&nodes[order[i + prefetch_ahead]]);
      __builtin_prefetch(&sent[order[i + prefetch_ahead]]);
    }
    f(nodes[order[i]], sent[order[i]]);
  }
}

// f(node) for each node in `order` over the cache threshold, in order; how many.
template <typename F>
inline std::size_t each_cached(std::span<const address_node> nodes, std::span<const std::uint32_t> order, F&& f) {
  std::size_t written = 0;
  each_node(nodes, order, [&](const address_node& node) {
    if (node.octets <= cache_threshold) return;
    f(node);
    ++written;
  });
  return written;
}

inline char* put_text(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

inline std::string formatted(std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// A node's archive columns after the time, "ABON_ID" SEP "IP" SEP "OCTETS" SEP
// "PACKETS", at p; returns their end.
inline char* put_archive_fields(char* p, const address_node& node, char sep) {
  p = format_u64(p, node.abon_id);
  *p++ = sep;
  p = format_u64(p, node.ip);
  *p++ = sep;
  p = format_u64(p, node.octets);
  *p++ = sep;
  return format_u64(p, node.packets);
}

// After a node's archive columns, those of the directions: SEP "OCTETS_IN" SEP
// "PACKETS_IN" SEP "OCTETS_OUT" SEP "PACKETS_OUT", at p; returns their end. What
// it received is its sums less what it sent, which they hold whole.
inline char* put_directions(char* p, const address_node& node, const sent_sums& sent, char sep) {
  *p++ = sep;
  p = format_u64(p, node.octets - sent.octets);
  *p++ = sep;
  p = format_u64(p, node.packets - sent.packets);
  *p++ = sep;
  p = format_u64(p, sent.octets);
  *p++ = sep;
  return format_u64(p, sent.packets);
}

// A node's counts, "OCTETS" SEP "PACKETS", at p; returns their end.
inline char* put_counts(char* p, const address_node& node, std::string_view sep) {
  return format_u64(put_text(format_u64(p, node.octets), sep), node.packets);
}

// The creation of the archive table `table`, if it does not exist, for a dialect
// whose columns are all of `integer_type` and that needs no table options; the
// column `key`, when not empty, goes first; with directions, the four columns of
// the directions after packets.
void archive_table(out_buffer& out, std::string_view table, std::string_view integer_type, std::string_view key = {},
                   bool directions = false);

// Archive rows "(TIME,ABON_ID,IP,OCTETS,PACKETS)" of the nodes in `order`, in
// multi-row statements of at most `max_rows` rows and `max_bytes` bytes opened by
// `head` and ended by ";\n"; with `sent` (one per node), each row also
// ",OCTETS_IN,PACKETS_IN,OCTETS_OUT,PACKETS_OUT" before its ")". Formatted on the
// threads of `crew` too (row_chunks.h; none: the caller's alone), the same text
// on any number.
void archive_values(out_buffer& out, std::span<const address_node> nodes, std::span<const sent_sums> sent,
                    std::span<const std::uint32_t> order, std::string_view head, std::int64_t run_time, task_crew* crew,
                    std::size_t max_rows = rows_per_statement, std::size_t max_bytes = statement_byte_bound);

// Cache rows "(ABON_ID,TIME,OCTETS,PACKETS)" of the nodes in `order` over the
// threshold, in multi-row statements of at most `max_rows` rows between `head`
// and `tail`; how many.
std::size_t cache_values(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                         std::string_view head, std::string_view tail, std::int64_t run_time,
                         std::size_t max_rows = rows_per_statement);

// One statement "HEAD" "ABON_ID, TIME, OCTETS, PACKETS" "TAIL" per node in `order`
// over the threshold (the tail ends it); how many.
std::size_t cache_statements(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                             std::string_view head, std::string_view tail, std::int64_t run_time);

// Archive rows "TIME\tABON_ID\tIP\tOCTETS\tPACKETS\n" of the nodes in `order`: the
// lines of a file the database loads (--bulk); with `sent`, the directions'
// four columns before the line's end. Numbers only, so nothing to escape. They
// are also the rows of PostgreSQL's COPY. Formatted on the threads of `crew` too,
// the same text on any number.
void archive_lines(out_buffer& out, std::span<const address_node> nodes, std::span<const sent_sums> sent,
                   std::span<const std::uint32_t> order, std::int64_t run_time, task_crew* crew);

// Cache rows "ABON_ID\tTIME\tOCTETS\tPACKETS\n" of the nodes in `order` over the
// threshold, likewise; how many.
std::size_t cache_lines(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                        std::int64_t run_time);

// How a dialect writes a journal row: the statement's head, and the text around
// the hexadecimal digits of a file name (a binary string's literal).
struct journal_text {
  std::string_view head, name_open, name_close;
};

// Journal rows "('STREAM_ID',NAME,FLOWS,OCTETS,PACKETS,FIRST,LAST,TIME)", one per
// load, in INSERT statements of at most journal_rows_per_insert rows and
// statement_byte_bound bytes (a row holds a name of up to journal_name_limit bytes
// in twice as many digits); nothing for no loads.
void journal_values(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time,
                    const journal_text& text);

}  // namespace kavro::sql_rows

#include "core/sql_output.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace kavro {

std::string archive_table_name(const std::tm& day) {
  char buf[19] = {};
  if (std::strftime(buf, sizeof buf, "flowstat_%d%m%Y", &day) == 0) return {};
  return buf;
}

std::string archive_table_name(std::int64_t run_time) {
  const std::time_t t = static_cast<std::time_t>(run_time);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  return archive_table_name(tm);
}

void write_archive_header(out_buffer& out, const std::string& table) {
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

namespace {

// The most a row or an upsert formats after its fixed text: five numbers of at most
// 20 digits and their punctuation. Rows are formatted unchecked into room this big.
constexpr std::size_t row_room = 256;
static_assert(2 * 24 + 4 * row_room <= out_buffer::min_capacity, "a row fits any out_buffer");

char* put_text(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Rows ahead whose node is fetched towards the cache.
constexpr std::size_t prefetch_ahead = 16;

std::string formatted(std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

void write_archive_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                        const std::string& table, std::int64_t run_time) {
  const std::string lead = "(" + formatted(run_time) + ",";  // opens every row
  const std::size_t total = order.size();
  for (std::size_t row = 0; row < total;) {
    // The order is known ahead: the nodes, scattered in memory for scattered
    // addresses, are fetched a few rows before they are written.
    if (row + prefetch_ahead < total) __builtin_prefetch(&nodes[order[row + prefetch_ahead]]);
    const address_node& node = nodes[order[row]];
    if (row % archive_rows_per_insert == 0) {
      out.put("INSERT INTO ");
      out.put(table);
      out.put("(`cur_time`,`abon_id`,`ip`,`octets`,`packets`) VALUES\n");
    }
    char* p = put_text(out.room(lead.size() + row_room), lead);
    p = format_u64(p, node.abon_id);
    *p++ = ',';
    p = format_u64(p, node.ip);
    *p++ = ',';
    p = format_u64(p, node.octets);
    *p++ = ',';
    p = format_u64(p, node.packets);
    ++row;
    const bool last_of_statement = row == total || row % archive_rows_per_insert == 0;
    out.advance(put_text(p, last_of_statement ? ");\n" : "),\n"));
  }
}

void write_cache_upserts(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                         std::int64_t run_time) {
  const std::string time = formatted(run_time);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + prefetch_ahead < order.size()) __builtin_prefetch(&nodes[order[i + prefetch_ahead]]);
    const address_node& node = nodes[order[i]];
    if (node.octets <= cache_threshold) continue;
    char* p = put_text(out.room(2 * time.size() + 4 * row_room),
                       "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES(");
    p = format_u64(p, node.abon_id);
    p = put_text(put_text(put_text(p, ", "), time), ", ");
    p = format_u64(p, node.octets);
    p = put_text(p, ", ");
    p = format_u64(p, node.packets);
    p = put_text(put_text(p, ") ON DUPLICATE KEY UPDATE last_time="), time);
    p = format_u64(put_text(p, ", octets="), node.octets);
    p = format_u64(put_text(p, ", packets="), node.packets);
    out.advance(put_text(p, ";\n"));
  }
}

void write_sql(out_buffer& out, std::span<const address_node> nodes, const address_tree& tree, sql_choice what,
               const std::string& table, std::int64_t run_time, std::span<const stream_load> loads) {
  // CREATE TABLE commits implicitly, so it goes before the transaction; everything
  // after it is applied whole or not at all.
  if (what.archive) write_archive_header(out, table);
  if (!what.archive && !what.cache) return;
  if (what.journal) write_journal_table(out);
  out.put("START TRANSACTION;\n");
  // First, so that a replay is refused before anything else of it is done, and a
  // run waiting on another's load of the same stream holds no lock meanwhile.
  if (what.journal) write_journal_rows(out, loads, run_time);
  const std::vector<std::uint32_t> order = tree.post_order();  // walked once for both
  if (what.archive) write_archive_rows(out, nodes, order, table, run_time);
  if (what.cache) write_cache_upserts(out, nodes, order, run_time);
  out.put("COMMIT;\n");
}

}  // namespace kavro

#include "core/sql_output.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <string_view>

namespace kavro {

bool curtime(char* buf, std::size_t size, const char* pattern, std::int64_t run_time) {
  const std::time_t t = static_cast<std::time_t>(run_time);
  std::tm tm{};
  if (size == 0 || localtime_r(&t, &tm) == nullptr) return false;
  return std::strftime(buf, size, pattern, &tm) != 0;
}

std::string archive_table_name(std::int64_t run_time) {
  char buf[19] = {};
  if (!curtime(buf, sizeof buf, "flowstat_%d%m%Y", run_time)) return {};
  return buf;
}

void print_archive_header(out_buffer& out, const std::string& table) {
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

struct archive_context {
  out_buffer* out;
  const std::string* table;
  std::size_t row;    // rows written so far
  std::size_t total;  // rows to write
  std::string lead;   // "(RUN_TIME," that opens every row
};

// The most a row or an upsert formats after its fixed text: five numbers of at most
// 20 digits and their punctuation. Rows are formatted unchecked into room this big.
constexpr std::size_t row_room = 256;
static_assert(2 * 24 + 4 * row_room <= out_buffer::min_capacity, "a row fits any out_buffer");

char* put_text(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

std::string formatted(std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

void archive_row(const tree_item& node, void* context) {
  auto& c = *static_cast<archive_context*>(context);
  out_buffer& out = *c.out;
  if (c.row % archive_rows_per_insert == 0) {
    out.put("INSERT INTO ");
    out.put(*c.table);
    out.put("(`cur_time`,`abon_id`,`ip`,`octets`,`packets`) VALUES\n");
  }
  char* p = put_text(out.room(c.lead.size() + row_room), c.lead);
  p = format_u64(p, node.abon_id);
  *p++ = ',';
  p = format_u64(p, node.ip);
  *p++ = ',';
  p = format_u64(p, node.octets);
  *p++ = ',';
  p = format_u64(p, node.packets);
  ++c.row;
  const bool last_of_statement = c.row == c.total || c.row % archive_rows_per_insert == 0;
  out.advance(put_text(p, last_of_statement ? ");\n" : "),\n"));
}

}  // namespace

void print_archive_rows(out_buffer& out, const address_tree& tree, const std::string& table,
                        std::int64_t run_time) {
  archive_context c{&out, &table, 0, tree.nodes.size(), "(" + formatted(run_time) + ","};
  tree_bypass_leafs(tree, archive_row, &c);
}

void out_update_cache_query(const tree_item& node, void* context) {
  const auto& c = *static_cast<const cache_context*>(context);
  if (node.octets <= cache_threshold) return;
  out_buffer& out = *c.out;
  char* p = put_text(out.room(2 * c.time.size() + 4 * row_room),
                     "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES(");
  p = format_u64(p, node.abon_id);
  p = put_text(put_text(put_text(p, ", "), c.time), ", ");
  p = format_u64(p, node.octets);
  p = put_text(p, ", ");
  p = format_u64(p, node.packets);
  p = put_text(put_text(p, ") ON DUPLICATE KEY UPDATE last_time="), c.time);
  p = format_u64(put_text(p, ", octets="), node.octets);
  p = format_u64(put_text(p, ", packets="), node.packets);
  out.advance(put_text(p, ";\n"));
}

void write_sql(out_buffer& out, const address_tree& tree, bool archive, bool cache,
               const std::string& table, std::int64_t run_time) {
  // CREATE TABLE commits implicitly, so it goes before the transaction; everything
  // after it is applied whole or not at all.
  if (archive) print_archive_header(out, table);
  if (!archive && !cache) return;
  out.put("START TRANSACTION;\n");
  if (archive) print_archive_rows(out, tree, table, run_time);
  if (cache) {
    cache_context c{&out, formatted(run_time)};
    tree_bypass_leafs(tree, out_update_cache_query, &c);
  }
  out.put("COMMIT;\n");
}

}  // namespace kavro

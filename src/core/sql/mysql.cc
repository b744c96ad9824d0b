// The MySQL dialect, as MariaDB and MySQL and their clients (mariadb, mysql) take
// it on standard input. The client stops at the first error by itself when it
// reads a script. CREATE TABLE commits implicitly here, so both tables' creation
// goes before the transaction. The rows go as multi-row INSERTs, the cache as
// upserts (ON DUPLICATE KEY UPDATE, VALUES() for the multi-row form).
//
// BIGINT UNSIGNED holds every 64-bit count; the time columns are INT UNSIGNED.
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

constexpr std::string_view upsert_head = "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES(";
constexpr std::string_view upserts_head = "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES\n";
constexpr std::string_view upserts_tail =
    "\nON DUPLICATE KEY UPDATE last_time=VALUES(last_time), octets=VALUES(octets), packets=VALUES(packets);\n";

// The cache's rows of a --bulk run, before they are applied: of this session only.
constexpr std::string_view cache_rows_table = "kavro_flowcache_rows";

// The lines of a file the run writes, as sql_rows writes them: the separators as
// hexadecimal literals, which mean the same whatever the session's sql_mode
// (NO_BACKSLASH_ESCAPES would make '\t' two characters).
constexpr std::string_view lines_format = " CHARACTER SET binary FIELDS TERMINATED BY X'09' LINES TERMINATED BY X'0A' ";

void load_data(out_buffer& out, std::string_view file, std::string_view table, std::string_view columns) {
  out.put("LOAD DATA LOCAL INFILE '");
  out.put(file);  // a path of the run's own, of characters that need no quoting
  out.put("' INTO TABLE ");
  out.put(table);
  out.put(lines_format);
  out.put(columns);
  out.put(";\n");
}

// LOAD DATA LOCAL takes what would be errors for warnings, as IGNORE does: a
// value past its column's range is clamped, a row whose key is there skipped. So
// the statement right after the load, which still sees its warnings, notes them
// and the rows it took, and the run fails unless there were none and it took
// every row: a NULL into the NOT NULL column of a table of the session's own,
// whose name is what the client says then.
void loaded_whole(out_buffer& out, std::size_t rows) {
  out.put(
      "SET @kavro_load_warnings = @@warning_count, @kavro_load_rows = ROW_COUNT();\n"
      "CREATE TEMPORARY TABLE kavro_load_check "
      "(`--bulk: the server changed or skipped rows; load without --bulk` INT NOT NULL PRIMARY KEY);\n"
      "INSERT INTO kavro_load_check VALUES (IF(@kavro_load_warnings = 0 AND @kavro_load_rows = ");
  out.put(std::to_string(rows));
  out.put(", 1, NULL));\nDROP TEMPORARY TABLE kavro_load_check;\n");
}

// The archive rows' columns, as their INSERT and their LOAD DATA name them.
constexpr std::string_view archive_columns(bool directions) {
  return directions ? "(`cur_time`,`abon_id`,`ip`,`octets`,`packets`,`octets_in`,`packets_in`,`octets_out`,"
                      "`packets_out`)"
                    : "(`cur_time`,`abon_id`,`ip`,`octets`,`packets`)";
}

constexpr sql_rows::journal_text journal_text = {
    "INSERT INTO flowload(`stream_id`,`file`,`flows`,`octets`,`packets`,`first_flow`,`last_flow`,"
    "`load_time`) VALUES\n",
    "X'", "'"};

class mysql_text final : public sql_writer {
 public:
  column_limits limits() const override { return {UINT64_MAX, "BIGINT UNSIGNED", 0xFFFFFFFFll, "INT UNSIGNED"}; }

  void client_settings(out_buffer&) const override {}

  // The client's errors: "ERROR 1213 (40001) at line 7: Deadlock found ...", with
  // the server's error number and SQLSTATE; 40001 is a deadlock, and in a Galera
  // cluster a transaction that lost the certification of its write set.
  client_line line_kind(std::string_view line) const override {
    if (!line.starts_with("ERROR")) return client_line::other;
    const std::string_view rest = line.substr(5);
    // Also "ERROR at line 3: Unknown command", the client's own, without a number.
    if (!rest.empty() && rest[0] != ' ' && rest[0] != ':') return client_line::other;
    const std::size_t open = rest.find(" (");
    const bool numbered = rest.starts_with(' ') && open != std::string_view::npos && open > 1 &&
                          rest.substr(1, open - 1).find_first_not_of("0123456789") == std::string_view::npos &&
                          rest.size() > open + 7 && rest[open + 7] == ')';
    return numbered && rest.substr(open + 2, 5) == "40001" ? client_line::conflict : client_line::error;
  }
  bool tables_in_transaction() const override { return false; }

  void archive_table(out_buffer& out, std::string_view table, archive_form form) const override {
    out.put("CREATE TABLE IF NOT EXISTS ");
    out.put(table);
    out.put(" (\n");
    if (form.id) out.put("`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n");
    out.put(
        "`cur_time` INT(10) UNSIGNED NOT NULL,\n"
        "`abon_id` INT(11) UNSIGNED NOT NULL,\n"
        "`ip` INT(10) UNSIGNED NOT NULL,\n"
        "`octets` BIGINT UNSIGNED NOT NULL DEFAULT 0,\n"
        "`packets` BIGINT UNSIGNED NOT NULL DEFAULT 0");
    if (form.directions)
      out.put(
          ",\n"
          "`octets_in` BIGINT UNSIGNED NOT NULL DEFAULT 0,\n"
          "`packets_in` BIGINT UNSIGNED NOT NULL DEFAULT 0,\n"
          "`octets_out` BIGINT UNSIGNED NOT NULL DEFAULT 0,\n"
          "`packets_out` BIGINT UNSIGNED NOT NULL DEFAULT 0");
    out.put("\n) ENGINE=InnoDB DEFAULT CHARSET=utf8;\n");
  }

  void journal_table(out_buffer& out) const override {
    out.put(
        "CREATE TABLE IF NOT EXISTS flowload (\n"
        "`stream_id` CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,\n"
        "`file` VARBINARY(4096) NOT NULL,\n"
        "`flows` BIGINT UNSIGNED NOT NULL,\n"
        "`octets` BIGINT UNSIGNED NOT NULL,\n"
        "`packets` BIGINT UNSIGNED NOT NULL,\n"
        "`first_flow` INT(10) UNSIGNED NOT NULL,\n"
        "`last_flow` INT(10) UNSIGNED NOT NULL,\n"
        "`load_time` INT(10) UNSIGNED NOT NULL,\n"
        "PRIMARY KEY (`stream_id`)\n"
        ") ENGINE=InnoDB;\n");
  }

  void begin(out_buffer& out) const override { out.put("START TRANSACTION;\n"); }
  void commit(out_buffer& out) const override { out.put("COMMIT;\n"); }

  // A statement naming a missing table fails: it is prepared only when the
  // current database has the journal's table, an empty query otherwise. The
  // statement's text is a literal inside a literal, its quotes doubled.
  void held_streams_query(out_buffer& out, std::span<const stream_load> loads, std::string_view marker) const override {
    std::string query = "SELECT CONCAT(" + sql_rows::split_literal(marker, ",") +
                        ", `stream_id`) AS held FROM flowload WHERE `stream_id` IN (" +
                        sql_rows::stream_id_list(loads) + ")";
    std::string quoted;
    for (const char c : query) quoted.append(c == '\'' ? "''" : std::string_view(&c, 1));
    out.put(
        "SET @kavro_held = IF(EXISTS(SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() "
        "AND table_name = 'flowload'), '");
    out.put(quoted);
    out.put(
        "', 'SELECT 1 FROM DUAL WHERE FALSE');\n"
        "PREPARE kavro_held FROM @kavro_held;\nEXECUTE kavro_held;\nDEALLOCATE PREPARE kavro_held;\n");
  }

  void journal_rows(out_buffer& out, std::span<const stream_load> loads, std::int64_t run_time) const override {
    sql_rows::journal_values(out, loads, run_time, journal_text);
  }

  void archive_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const sent_sums> sent,
                    std::span<const std::uint32_t> order, std::string_view table, std::int64_t run_time,
                    task_crew* crew) const override {
    sql_rows::archive_values(
        out, nodes, sent, order,
        "INSERT INTO " + std::string(table) + std::string(archive_columns(!sent.empty())) + " VALUES\n", run_time,
        crew);
  }

  std::size_t cache_rows(out_buffer& out, std::span<const address_node> nodes, std::span<const std::uint32_t> order,
                         std::int64_t run_time) const override {
    const std::string time = formatted(run_time);
    return each_cached(nodes, order, [&](const address_node& node) {
      char* p = put_text(out.room(2 * time.size() + 4 * row_room), upsert_head);
      p = format_u64(p, node.abon_id);
      p = put_text(put_text(put_text(p, ", "), time), ", ");
      p = put_counts(p, node, ", ");
      p = put_text(put_text(p, ") ON DUPLICATE KEY UPDATE last_time="), time);
      p = format_u64(put_text(p, ", octets="), node.octets);
      p = format_u64(put_text(p, ", packets="), node.packets);
      out.advance(put_text(p, ";\n"));
    });
  }

  bool loads_files() const override { return true; }

  void bulk_check(out_buffer& out) const override {
    out.put("SELECT CONCAT('");
    out.put(bulk_check_marker);
    out.put("', @@GLOBAL.local_infile) AS kavro_flow_check;\n");
  }

  void archive_load(out_buffer& out, std::string_view table, std::string_view file, bool directions) const override {
    load_data(out, file, table, archive_columns(directions));
  }
  void archive_loaded(out_buffer& out, std::string_view, std::size_t rows) const override { loaded_whole(out, rows); }

  // A temporary table neither commits the transaction nor is seen by another
  // session; its key keeps each subscriber's one row.
  void cache_load(out_buffer& out, std::string_view file) const override {
    out.put("CREATE TEMPORARY TABLE ");
    out.put(cache_rows_table);
    out.put(
        " (abon_id INT UNSIGNED NOT NULL PRIMARY KEY, last_time INT UNSIGNED NOT NULL, "
        "octets BIGINT UNSIGNED NOT NULL, packets BIGINT UNSIGNED NOT NULL);\n");
    load_data(out, file, cache_rows_table, "(abon_id, last_time, octets, packets)");
  }
  void cache_loaded(out_buffer& out, std::size_t rows) const override { loaded_whole(out, rows); }

  // As the multi-row upserts: only the three columns change on a row that is
  // there, and whatever else an operator keeps in flowcache stays.
  void cache_apply(out_buffer& out) const override {
    out.put(
        "INSERT INTO flowcache(abon_id, last_time, octets, packets) SELECT abon_id, last_time, octets, packets FROM ");
    out.put(cache_rows_table);
    out.put(upserts_tail);
    out.put("DROP TEMPORARY TABLE ");
    out.put(cache_rows_table);
    out.put(";\n");
  }

  std::size_t cache_multi_rows(out_buffer& out, std::span<const address_node> nodes,
                               std::span<const std::uint32_t> order, std::int64_t run_time) const override {
    return sql_rows::cache_values(out, nodes, order, upserts_head, upserts_tail, run_time);
  }
};

}  // namespace

const sql_writer& mysql_writer() {
  static const mysql_text writer;
  return writer;
}

}  // namespace kavro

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

// --bulk: sqlite3's .import reads the run's pipes, tab-separated (.mode tabs;
// the rows are numbers only, so its quoting never comes into play), into a table
// that exists, so that no line is taken for a header. It only warns of a line it
// cannot store (a column short, filled with NULL and refused, or one too many,
// ignored) and goes on: the script itself checks that the archive table has
// exactly the lines' columns, and that every line was loaded. A CHECK constraint
// is how a script fails in SQLite; its name is what sqlite3 prints.
constexpr std::string_view archive_columns(bool directions) {
  return directions ? "cur_time,abon_id,ip,octets,packets,octets_in,packets_in,octets_out,packets_out"
                    : "cur_time,abon_id,ip,octets,packets";
}
constexpr std::string_view archive_check = "temp.kavro_archive_check";
constexpr std::string_view cache_rows_table = "temp.kavro_flowcache_rows";
constexpr std::string_view cache_check = "temp.kavro_cache_check";

void check_table(out_buffer& out, std::string_view table, std::string_view column_checks) {
  out.put("CREATE TABLE ");
  out.put(table);
  out.put(" (");
  out.put(column_checks);
  out.put(");\n");
}

// The rows of the file loaded are all the rows written, or the statement fails.
void rows_check(out_buffer& out, std::string_view check, std::string_view loaded, std::size_t rows) {
  out.put("INSERT INTO ");
  out.put(check);
  out.put("(rows_ok) SELECT ");
  out.put(loaded);
  out.put(" = ");
  out.put(std::to_string(rows));
  out.put(";\n");
}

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
                    std::span<const std::uint32_t> order, std::string_view table, std::int64_t run_time,
                    task_crew* crew) const override {
    const std::string_view columns = sent.empty()
                                         ? "(cur_time,abon_id,ip,octets,packets)"
                                         : "(cur_time,abon_id,ip,octets,packets,octets_in,packets_in,octets_out,"
                                           "packets_out)";
    sql_rows::archive_values(out, nodes, sent, order,
                             "INSERT INTO " + std::string(table) + std::string(columns) + " VALUES\n", run_time, crew,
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

  bool loads_files() const override { return true; }
  // .import fills every column of the table in order, and has no way to leave
  // the id to the database.
  bool loads_archive_with_id() const override { return false; }

  // Straight into the archive table: through a table of the session's own it
  // would take a tenth longer. The changes counted before the import tell how
  // many rows it added (the row of the count itself is one).
  void archive_load(out_buffer& out, std::string_view table, std::string_view file, bool directions) const override {
    const std::string t(table);
    check_table(out, archive_check,
                "columns_ok INTEGER CONSTRAINT \"--bulk: " + t + " is missing or has other columns than " +
                    std::string(archive_columns(directions)) +
                    " (INTEGER): load it without --bulk\" CHECK (columns_ok), "
                    "changes_before INTEGER, "
                    "rows_ok INTEGER CONSTRAINT \"--bulk: sqlite3 did not load every archive row\" CHECK (rows_ok)");
    out.put("INSERT INTO ");
    out.put(archive_check);
    out.put("(columns_ok, changes_before) SELECT coalesce(group_concat(c, ','), '') = '");
    out.put(archive_columns(directions));
    out.put(
        "', total_changes() FROM (SELECT lower(name) || CASE WHEN type LIKE '%INT%' THEN '' ELSE ' untyped' END AS c "
        "FROM pragma_table_info('");
    out.put(table);
    out.put("', 'main') ORDER BY cid);\n.mode tabs\n.import --schema main ");
    out.put(file);  // a path of the run's own, of characters that need no quoting
    out.put(" ");
    out.put(table);
    out.put("\n");
  }

  void archive_loaded(out_buffer& out, std::string_view, std::size_t rows) const override {
    rows_check(out, archive_check,
               "total_changes() - 1 - (SELECT changes_before FROM " + std::string(archive_check) +
                   " WHERE changes_before IS NOT NULL)",
               rows);
  }

  // A TEMP table is the session's own, and goes with it.
  void cache_load(out_buffer& out, std::string_view file) const override {
    check_table(out, cache_check,
                "rows_ok INTEGER CONSTRAINT \"--bulk: sqlite3 did not load every cache row\" CHECK (rows_ok)");
    out.put("CREATE TABLE ");
    out.put(cache_rows_table);
    out.put(
        " (abon_id INTEGER NOT NULL, last_time INTEGER NOT NULL, octets INTEGER NOT NULL, "
        "packets INTEGER NOT NULL);\n.mode tabs\n.import --schema temp ");
    out.put(file);
    out.put(" ");
    out.put(cache_rows_table.substr(cache_rows_table.find('.') + 1));
    out.put("\n");
  }

  void cache_loaded(out_buffer& out, std::size_t rows) const override {
    rows_check(out, cache_check, "(SELECT count(*) FROM " + std::string(cache_rows_table) + ")", rows);
  }

  // As the multi-row upserts: only the three columns change on a row that is
  // there. WHERE true tells the parser that ON CONFLICT is the upsert's, not a
  // join's.
  void cache_apply(out_buffer& out) const override {
    out.put(
        "INSERT INTO flowcache(abon_id, last_time, octets, packets) SELECT abon_id, last_time, octets, packets FROM ");
    out.put(cache_rows_table);
    out.put(" WHERE true");
    out.put(upserts_tail);
  }
};

}  // namespace

const sql_writer& sqlite_writer() {
  static const sqlite_text writer;
  return writer;
}

}  // namespace kavro

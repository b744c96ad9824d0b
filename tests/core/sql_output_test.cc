#include "core/sql/script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/sql/statement_rows.h"
#include "expected_sql.h"
#include "written_text.h"

namespace {

using kavro::address_counter;
using kavro::address_tree;
using kavro::local_networks;

constexpr std::int64_t run_time = test_support::run_time;  // 2019-03-05 10:00:00 UTC

struct arrival {
  std::uint32_t ip, abon_id;
  std::uint64_t octets, packets;
};

// Nodes in arrival order, with their subscribers, and the tree over them.
struct counted {
  local_networks nets;
  address_counter counter{nets};
  std::optional<address_tree> tree;
};

std::unique_ptr<counted> make_tree(const std::vector<arrival>& arrivals) {
  auto c = std::make_unique<counted>();
  for (const arrival& a : arrivals) {
    const bool fresh = c->counter.index().find(a.ip) == kavro::address_index::absent;
    c->counter.merge({a.ip, 0, a.octets, a.packets});
    if (fresh) c->counter.nodes().back().abon_id = a.abon_id;
  }
  c->tree.emplace(c->counter.nodes(), c->counter.index());
  return c;
}

// The text of a run, into `out`.
void write_run(kavro::out_buffer& out, const counted& c, kavro::sql_choice what,
               std::span<const kavro::stream_load> loads = {}) {
  EXPECT_TRUE(kavro::write_sql(out, c.counter.nodes(), c.counter.sent(), *c.tree, what,
                               kavro::archive_table_name(run_time), run_time, loads));
}

// The dialect `name`.
const kavro::sql_dialect* dialect(std::string_view name) {
  const kavro::sql_dialect* d = kavro::dialect_named(name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// Runs the writer into a temporary file and returns what it wrote.
std::string sql(const std::unique_ptr<counted>& c, bool archive, bool cache, bool journal = false,
                std::span<const kavro::stream_load> loads = {}) {
  setenv("TZ", "UTC", 1);
  tzset();
  return written_text([&](kavro::out_buffer& out) { write_run(out, *c, {archive, cache, journal}, loads); });
}

const std::string create = test_support::create_table();
const std::string insert = test_support::insert_line();
using test_support::upsert;

TEST(SqlOutput, WorkedExampleForEachChoiceOfOptions) {
  const auto tree = make_tree({
      {167772165, 7, 5000, 40},  // 10.0.0.5
      {167772163, 7, 1200, 10},  // 10.0.0.3
      {167772168, 9, 800, 6},    // 10.0.0.8
  });
  const std::string rows =
      "(1551780000,7,167772163,1200,10),\n"
      "(1551780000,9,167772168,800,6),\n"
      "(1551780000,7,167772165,5000,40);\n";
  EXPECT_EQ(sql(tree, true, false), create + "START TRANSACTION;\n" + insert + rows + "COMMIT;\n");
  EXPECT_EQ(sql(tree, true, true), create + "START TRANSACTION;\n" + insert + rows + "COMMIT;\n");
  EXPECT_EQ(sql(tree, false, true), "START TRANSACTION;\nCOMMIT;\n");
  EXPECT_EQ(sql(tree, false, false), "");
}

// The journal's table before the transaction (DDL commits by itself), after the
// archive's; its rows first in the transaction, before any archive row or upsert.
TEST(SqlOutput, JournalRowsComeFirstInTheTransaction) {
  const auto tree = make_tree({
      {167772165, 7, 5000, 40},
      {167772163, 7, 600000, 10},
  });
  std::vector<kavro::stream_load> loads(2);
  loads[0].file = "a.ft";
  loads[0].identity[0] = 0xab;
  loads[0].flows = 3;
  loads[0].octets = 605001;
  loads[0].packets = 51;
  loads[0].first_flow = 1551776400;
  loads[0].last_flow = 1551779999;
  loads[1].file = "b.ft";
  loads[1].identity[15] = 0x01;
  loads[1].flows = 1;
  const std::string journal =
      test_support::journal_insert_line() +
      test_support::journal_rows({{"ab000000000000000000000000000000", "a.ft", 3, 605001, 51, 1551776400, 1551779999},
                                  {"00000000000000000000000000000001", "b.ft", 1, 0, 0, 0, 0}});
  const std::string rows =
      "(1551780000,7,167772163,600000,10),\n"
      "(1551780000,7,167772165,5000,40);\n";
  const std::string cache = upsert(7, 600000, 10);  // 10.0.0.5 is under the threshold
  EXPECT_EQ(sql(tree, true, true, true, loads), create + test_support::journal_table() + "START TRANSACTION;\n" +
                                                    journal + insert + rows + cache + "COMMIT;\n");
  EXPECT_EQ(sql(tree, true, false, true, loads),
            create + test_support::journal_table() + "START TRANSACTION;\n" + journal + insert + rows + "COMMIT;\n");
  EXPECT_EQ(sql(tree, false, true, true, loads),
            test_support::journal_table() + "START TRANSACTION;\n" + journal + cache + "COMMIT;\n");
  // Inputs without records: the table, and no journal row.
  EXPECT_EQ(sql(tree, false, true, true), test_support::journal_table() + "START TRANSACTION;\n" + cache + "COMMIT;\n");
}

TEST(SqlOutput, NoAcceptedRecordWritesNoRow) {
  const auto empty = make_tree({});
  EXPECT_EQ(sql(empty, true, false), create + "START TRANSACTION;\nCOMMIT;\n");
  EXPECT_EQ(sql(empty, true, true), create + "START TRANSACTION;\nCOMMIT;\n");
  EXPECT_EQ(sql(empty, false, true), "START TRANSACTION;\nCOMMIT;\n");
}

TEST(SqlOutput, CacheTakesMoreThan524287OctetsIn64Bits) {
  const auto tree = make_tree({
      {0x0A000009, 3, 524287, 1},      // at the threshold: skipped
      {0x0A000001, 4, 524288, 2},      // just over
      {0x0A00000B, 5, 4294967295, 7},  // 64-bit sum past 2^32
      {0x0A00000B, 5, 4294967295, 4294967295},
      {0x0A00000C, 6, 0, 0},
  });
  const std::string archive =
      "(1551780000,4,167772161,524288,2),\n"
      "(1551780000,6,167772172,0,0),\n"
      "(1551780000,5,167772171,8589934590,4294967302),\n"
      "(1551780000,3,167772169,524287,1);\n";
  const std::string cache = upsert(4, 524288, 2) + upsert(5, 8589934590, 4294967302);
  EXPECT_EQ(sql(tree, false, true), "START TRANSACTION;\n" + cache + "COMMIT;\n");
  EXPECT_EQ(sql(tree, true, true), create + "START TRANSACTION;\n" + insert + archive + cache + "COMMIT;\n");
}

TEST(SqlOutput, ArchiveRowsAreSplitIntoInsertsOf10000) {
  for (const std::size_t n : {std::size_t{10000}, std::size_t{10001}, std::size_t{20000}}) {
    SCOPED_TRACE(n);
    std::vector<arrival> arrivals;
    for (std::size_t i = 0; i < n; ++i)  // descending arrival: post-order is ascending
      arrivals.push_back({0x0A000000u + static_cast<std::uint32_t>(n - 1 - i), 1, 1, 1});
    std::string want = create + "START TRANSACTION;\n";
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 10000 == 0) want += insert;
      want += "(1551780000,1," + std::to_string(0x0A000000u + i) + ",1,1)";
      want += (i + 1 == n || (i + 1) % 10000 == 0) ? ";\n" : ",\n";
    }
    want += "COMMIT;\n";
    EXPECT_EQ(sql(make_tree(arrivals), true, false), want);
  }
}

TEST(SqlOutput, TableNameIsTheLocalDateOfTheRunTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(kavro::archive_table_name(1551830399), "flowstat_05032019");  // 23:59:59
  EXPECT_EQ(kavro::archive_table_name(1551830400), "flowstat_06032019");
  setenv("TZ", "JST-9", 1);  // UTC+9: 10:00 UTC on the 5th is the 5th, 15:00 the 6th
  tzset();
  EXPECT_EQ(kavro::archive_table_name(1551812400), "flowstat_06032019");
  setenv("TZ", "UTC", 1);
  tzset();
}

// The whole text with -c --multi-row, and -l when `archive`.
std::string multi_row_sql(const std::unique_ptr<counted>& c, bool archive) {
  setenv("TZ", "UTC", 1);
  tzset();
  return written_text([&](kavro::out_buffer& out) {
    const kavro::sql_choice what{archive, true, false, true};
    write_run(out, *c, what);
  });
}

struct cache_row {
  std::uint64_t abon_id, octets, packets;
};

// One multi-row flowcache upsert of `list`.
std::string multi_row_upsert(const std::vector<cache_row>& list, std::int64_t time = run_time) {
  std::string s = "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES\n";
  for (std::size_t i = 0; i < list.size(); ++i)
    s += (i == 0 ? "(" : ",\n(") + std::to_string(list[i].abon_id) + "," + std::to_string(time) + "," +
         std::to_string(list[i].octets) + "," + std::to_string(list[i].packets) + ")";
  return s + "\nON DUPLICATE KEY UPDATE last_time=VALUES(last_time), octets=VALUES(octets), packets=VALUES(packets);\n";
}

// Of a subscriber's addresses, the one last in post-order is the row that remains in
// the per-row form; the multi-row form writes that row alone, in abon_id order.
TEST(SqlOutputMultiRow, EachSubscribersLastRowInKeyOrder) {
  // Post-order: .2 .1 .3 .10 .9 .8 .5
  const auto tree = make_tree({
      {0x0A000005, 7, 600000, 40},               // the root, last in post-order: 7's row
      {0x0A000003, 7, 700000, 50},               // 7's too, earlier
      {0x0A000008, 9, 4000000000, 60},           // twice, past 2^32; after .10: 9's row
      {0x0A000008, 9, 4000000000, 60},           //
      {0x0A000009, 0, 5000000, 4294967296},      // no subscriber: 0, as in the per-row form
      {0x0A000001, 4294967295, 524288, 1},       // the largest abon_id, just over
      {0x0A000002, 3, 524287, 1},                // at the threshold: no row
      {0x0A00000A, 9, 18446744073709551615u, 2}  // 9's too, earlier
  });
  EXPECT_EQ(sql(tree, false, true), "START TRANSACTION;\n" + upsert(4294967295, 524288, 1) + upsert(7, 700000, 50) +
                                        upsert(9, 18446744073709551615u, 2) + upsert(0, 5000000, 4294967296) +
                                        upsert(9, 8000000000, 120) + upsert(7, 600000, 40) + "COMMIT;\n");
  const std::string cache = multi_row_upsert({
      {0, 5000000, 4294967296},
      {7, 600000, 40},
      {9, 8000000000, 120},
      {4294967295, 524288, 1},
  });
  EXPECT_EQ(multi_row_sql(tree, false), "START TRANSACTION;\n" + cache + "COMMIT;\n");
  // The archive is as without the option.
  const std::string archive = sql(tree, true, false);
  ASSERT_TRUE(archive.ends_with("COMMIT;\n"));
  EXPECT_EQ(multi_row_sql(tree, true), archive.substr(0, archive.size() - 8) + cache + "COMMIT;\n");
  // No row over the threshold: no statement.
  EXPECT_EQ(multi_row_sql(make_tree({{0x0A000002, 3, 524287, 1}}), false), "START TRANSACTION;\nCOMMIT;\n");
  EXPECT_EQ(multi_row_sql(make_tree({}), true), create + "START TRANSACTION;\nCOMMIT;\n");
}

// 10,000 rows a statement, each subscriber once, with the values of its address
// last in post-order, wherever its addresses are in it.
TEST(SqlOutputMultiRow, StatementsOf10000Rows) {
  for (const std::uint32_t n : {10000u, 10001u, 25000u}) {
    SCOPED_TRACE(n);
    // Descending arrival: post-order is ascending. Address a belongs to a / 2,
    // but the first and the last address to subscriber n.
    const auto owner = [n](std::uint32_t a) { return a == 0 || a == 2 * n - 1 ? n : a / 2; };
    std::vector<arrival> arrivals;
    std::map<std::uint64_t, cache_row> last;  // per-row form: the later upsert wins
    for (std::uint32_t i = 0; i < 2 * n; ++i) {
      const std::uint32_t a = 2 * n - 1 - i;
      arrivals.push_back({0x0A000000u + a, owner(a), 600000u + a, a});
      last[owner(i)] = {owner(i), 600000u + i, i};
    }
    std::vector<cache_row> rows;
    for (const auto& [abon_id, row] : last) rows.push_back(row);
    std::string want;
    for (std::size_t i = 0; i < rows.size(); i += 10000)
      want += multi_row_upsert(
          std::vector<cache_row>(rows.begin() + static_cast<std::ptrdiff_t>(i),
                                 rows.begin() + static_cast<std::ptrdiff_t>(std::min(i + 10000, rows.size()))));
    EXPECT_EQ(multi_row_sql(make_tree(arrivals), false), "START TRANSACTION;\n" + want + "COMMIT;\n");
  }
}

// The worked example with -u in the other dialects: the client's settings first,
// every table's creation inside the transaction, the journal's rows first in it.
std::unique_ptr<counted> worked_example_tree() {
  return make_tree({
      {167772165, 7, 5000000, 40},  // 10.0.0.5, the root: last in post-order
      {167772163, 7, 1200000, 10},  // 10.0.0.3
      {167772168, 9, 800, 6},       // 10.0.0.8, under the threshold
  });
}

std::vector<kavro::stream_load> worked_example_load() {
  std::vector<kavro::stream_load> loads(1);
  loads[0].file = "it's\n.ft";
  loads[0].identity[0] = 0xab;
  loads[0].flows = 3;
  loads[0].octets = 6200800;
  loads[0].packets = 56;
  loads[0].first_flow = 1551776400;
  loads[0].last_flow = 1551779999;
  return loads;
}

// The pieces of one dialect's text for the worked example.
struct dialect_pieces {
  std::string start, journal, archive, cache_per_row, cache_multi_row;
};

dialect_pieces pieces_of(std::string_view d) {
  if (d == "postgresql") {
    const std::string pg_journal =
        "CREATE TABLE IF NOT EXISTS flowload (\n"
        "stream_id char(32) NOT NULL,\n"
        "file bytea NOT NULL CHECK (octet_length(file) <= 4096),\n"
        "flows bigint NOT NULL,\n"
        "octets bigint NOT NULL,\n"
        "packets bigint NOT NULL,\n"
        "first_flow bigint NOT NULL,\n"
        "last_flow bigint NOT NULL,\n"
        "load_time bigint NOT NULL,\n"
        "PRIMARY KEY (stream_id)\n"
        ");\n"
        "INSERT INTO flowload(stream_id,file,flows,octets,packets,first_flow,last_flow,load_time) VALUES\n"
        "('ab000000000000000000000000000000',E'\\\\x697427730a2e6674'::bytea,3,6200800,56,1551776400,1551779999,"
        "1551780000);\n";
    const std::string pg_archive =
        "CREATE TABLE IF NOT EXISTS flowstat_05032019 (\n"
        "cur_time bigint NOT NULL,\n"
        "abon_id bigint NOT NULL,\n"
        "ip bigint NOT NULL,\n"
        "octets bigint NOT NULL DEFAULT 0,\n"
        "packets bigint NOT NULL DEFAULT 0\n"
        ");\n"
        "COPY flowstat_05032019 (cur_time, abon_id, ip, octets, packets) FROM STDIN;\n"
        "1551780000\t7\t167772163\t1200000\t10\n"
        "1551780000\t9\t167772168\t800\t6\n"
        "1551780000\t7\t167772165\t5000000\t40\n"
        "\\.\n";
    const std::string pg_update =
        "ON CONFLICT (abon_id) DO UPDATE SET last_time = EXCLUDED.last_time, octets = EXCLUDED.octets, "
        "packets = EXCLUDED.packets;\n";
    const std::string pg_start =
        "\\set ON_ERROR_STOP on\n\\set QUIET on\nSET client_min_messages = warning;\nBEGIN;\n"
        "SELECT pg_advisory_xact_lock(7737595868666555511) \\gset\n";
    const std::string pg_copied_cache =
        "CREATE TEMPORARY TABLE flowcache_rows (abon_id bigint, last_time bigint, octets bigint, packets bigint) "
        "ON COMMIT DROP;\n"
        "COPY pg_temp.flowcache_rows (abon_id, last_time, octets, packets) FROM STDIN;\n"
        "7\t1551780000\t5000000\t40\n"
        "\\.\n"
        "INSERT INTO flowcache (abon_id, last_time, octets, packets)\n"
        "SELECT abon_id, last_time, octets, packets FROM pg_temp.flowcache_rows\n" +
        pg_update;
    return {pg_start, pg_journal, pg_archive,
            "INSERT INTO flowcache (abon_id, last_time, octets, packets) VALUES (7, 1551780000, 1200000, 10) " +
                pg_update +
                "INSERT INTO flowcache (abon_id, last_time, octets, packets) VALUES (7, 1551780000, 5000000, 40) " +
                pg_update,
            pg_copied_cache};
  }
  const std::string lite_journal =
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
      ");\n"
      "INSERT INTO flowload(stream_id,file,flows,octets,packets,first_flow,last_flow,load_time) VALUES\n"
      "('ab000000000000000000000000000000',X'697427730a2e6674',3,6200800,56,1551776400,1551779999,1551780000);\n";
  const std::string lite_archive =
      "CREATE TABLE IF NOT EXISTS flowstat_05032019 (\n"
      "cur_time INTEGER NOT NULL,\n"
      "abon_id INTEGER NOT NULL,\n"
      "ip INTEGER NOT NULL,\n"
      "octets INTEGER NOT NULL DEFAULT 0,\n"
      "packets INTEGER NOT NULL DEFAULT 0\n"
      ");\n"
      "INSERT INTO flowstat_05032019(cur_time,abon_id,ip,octets,packets) VALUES\n"
      "(1551780000,7,167772163,1200000,10),\n"
      "(1551780000,9,167772168,800,6),\n"
      "(1551780000,7,167772165,5000000,40);\n";
  const std::string lite_update =
      "ON CONFLICT(abon_id) DO UPDATE SET last_time=excluded.last_time, octets=excluded.octets, "
      "packets=excluded.packets;\n";
  const std::string lite_start = ".bail on\n.timeout 3600000\nBEGIN IMMEDIATE;\n";
  return {
      lite_start, lite_journal, lite_archive,
      "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES(7, 1551780000, 1200000, 10) " + lite_update +
          "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES(7, 1551780000, 5000000, 40) " +
          lite_update,
      "INSERT INTO flowcache(abon_id, last_time, octets, packets) VALUES\n(7,1551780000,5000000,40)\n" + lite_update};
}

std::string worked_example_text(std::string_view d, bool multi_row, bool archive) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto tree = worked_example_tree();
  const std::vector<kavro::stream_load> loads = worked_example_load();
  return written_text([&](kavro::out_buffer& out) {
    write_run(out, *tree, {archive, true, true, multi_row, dialect(d)}, loads);
  });
}

TEST(SqlDialects, WorkedExampleInEachDialect) {
  struct example_case {
    const char* dialect;
    bool multi_row, archive;
  };
  for (const example_case& c : std::vector<example_case>{{"postgresql", false, true},
                                                         {"postgresql", true, true},
                                                         {"postgresql", true, false},
                                                         {"sqlite", false, true},
                                                         {"sqlite", true, true},
                                                         {"sqlite", true, false}}) {
    SCOPED_TRACE(testing::Message() << c.dialect << (c.multi_row ? " --multi-row" : "") << (c.archive ? " -l" : ""));
    const dialect_pieces p = pieces_of(c.dialect);
    EXPECT_EQ(worked_example_text(c.dialect, c.multi_row, c.archive),
              p.start + p.journal + (c.archive ? p.archive : "") + (c.multi_row ? p.cache_multi_row : p.cache_per_row) +
                  "COMMIT;\n");
  }
}

// SQLite's statements are of 1,000 rows, archive and cache alike.
TEST(SqlDialects, SqliteStatementsHoldAThousandRows) {
  std::vector<arrival> many;
  for (std::uint32_t i = 0; i < 2500; ++i) many.push_back({0x0A000000u + i, i, 600000, 1});
  const auto big = make_tree(many);
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string lite_many = written_text([&](kavro::out_buffer& out) {
    write_run(out, *big, {true, true, false, true, dialect("sqlite")});
  });
  std::size_t archive_inserts = 0, upserts = 0, rows = 0;
  for (std::size_t at = 0; (at = lite_many.find('\n', at)) != std::string::npos; ++at) {
    const std::string_view next = std::string_view(lite_many).substr(at + 1);
    archive_inserts += next.starts_with("INSERT INTO flowstat_05032019");
    upserts += next.starts_with("INSERT INTO flowcache");
    rows += next.starts_with("(");
  }
  EXPECT_EQ(archive_inserts, 3u);
  EXPECT_EQ(upserts, 3u);
  EXPECT_EQ(rows, 5000u);
}

// No rows: no COPY and no cache statement, the tables and the transaction only.
TEST(SqlDialects, NoRowsWriteTheTablesAndTheTransactionOnly) {
  const auto empty = make_tree({});
  setenv("TZ", "UTC", 1);
  tzset();
  for (const char* d : {"postgresql", "sqlite"}) {
    SCOPED_TRACE(d);
    const dialect_pieces p = pieces_of(d);
    const std::string text = written_text([&](kavro::out_buffer& out) {
      write_run(out, *empty, {true, true, false, true, dialect(d)});
    });
    const std::size_t rows = p.archive.find(std::string_view(d) == "postgresql" ? "COPY" : "INSERT");
    EXPECT_EQ(text, p.start + p.archive.substr(0, rows) + "COMMIT;\n");
  }
}

// Counts past 2^63 - 1 are refused, before any output, in the dialects whose
// columns are signed 64-bit; only the counts the text would write count.
TEST(SqlDialects, CountsPast2To63AreRefused) {
  constexpr std::uint64_t largest = 9223372036854775807u;  // 2^63 - 1
  struct count_case {
    const char* what;
    bool archive, cache;
    kavro::address_node node;
    std::uint64_t load_octets;  // of the one input, journaled
    const char* refused;        // the message in the signed dialects; "" for none
  };
  const count_case cases[] = {
      {"2^63 - 1 fits", true, true, {0x0A000003, 7, largest, largest}, largest, ""},
      {"octets past",
       true,
       false,
       {0x0A000003, 7, largest + 1, 1},
       0,
       "10.0.0.3: the sum of octets, 9223372036854775808, passes 2^63 - 1"},
      {"packets past, cached",
       false,
       true,
       {0x0A000003, 7, 524288, largest + 1},
       0,
       "10.0.0.3: the sum of packets, 9223372036854775808, passes 2^63 - 1"},
      {"packets past, under the threshold, cache alone", false, true, {0x0A000003, 7, 524287, UINT64_MAX}, 0, ""},
      {"packets past, under the threshold, archived",
       true,
       true,
       {0x0A000003, 7, 524287, UINT64_MAX},
       0,
       "10.0.0.3: the sum of packets, 18446744073709551615, passes 2^63 - 1"},
      // What --flow-time checks last, the days' archive rows checked apart.
      {"octets past, the journal alone", false, false, {0x0A000003, 7, largest + 1, 1}, 0, ""},
      {"the journal's sum past",
       false,
       true,
       {0x0A000003, 7, 1, 1},
       largest + 1,
       "a.ft: the sum of octets of its flows, 9223372036854775808, passes 2^63 - 1"},
  };
  for (const count_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<kavro::address_node> nodes = {{0x0A000001, 1, 600000, 1}, c.node};
    std::vector<kavro::stream_load> loads(1);
    loads[0].file = "a.ft";
    loads[0].flows = 2;
    loads[0].octets = c.load_octets;
    for (const kavro::sql_dialect& d : kavro::sql_dialects()) {
      SCOPED_TRACE(d.name);
      const kavro::result<void> fit = kavro::check_counts_fit({c.archive, c.cache, true, false, &d}, nodes, loads);
      if (d.name == "mysql" || *c.refused == '\0') {
        EXPECT_TRUE(fit.ok()) << fit.error().message;
        continue;
      }
      ASSERT_FALSE(fit.ok());
      EXPECT_EQ(fit.error().kind, kavro::failure_kind::sum_overflow);
      EXPECT_TRUE(fit.error().message.starts_with(c.refused)) << fit.error().message;
      EXPECT_NE(fit.error().message.find(d.name == "sqlite" ? "SQLite's integers" : "PostgreSQL's bigint columns"),
                std::string::npos);
    }
  }
}

// The worked example's whole text with -u -l -c in dialect `d`, with the tables
// as `choice` says (archive_id, no_create).
std::string tables_example_text(const kavro::sql_dialect& d, bool archive_id, bool no_create) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto tree = worked_example_tree();
  const std::vector<kavro::stream_load> loads = worked_example_load();
  kavro::sql_choice what{true, true, true, false, &d};
  what.archive_id = archive_id;
  what.no_create = no_create;
  return written_text([&](kavro::out_buffer& out) { write_run(out, *tree, what, loads); });
}

// Each dialect's key column of --archive-id, the line the archive table opens with.
struct archive_key {
  std::string_view dialect, line;
};
constexpr archive_key archive_keys[] = {
    {"mysql", "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"},
    {"postgresql", "id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"},
    {"sqlite", "id INTEGER PRIMARY KEY,\n"},
};

std::string_view archive_key_of(std::string_view d) {
  for (const archive_key& k : archive_keys)
    if (k.dialect == d) return k.line;
  ADD_FAILURE() << "no key column of " << d;
  return {};
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// With --archive-id the archive table opens with its key and nothing else
// changes: the rows name their columns, so the key is the database's to fill.
TEST(SqlTables, ArchiveIdIsTheTablesFirstColumnAndNothingElseChanges) {
  ASSERT_EQ(std::size(archive_keys), kavro::sql_dialects().size());
  const std::string head = "CREATE TABLE IF NOT EXISTS flowstat_05032019 (\n";
  for (const archive_key& k : archive_keys) {
    SCOPED_TRACE(k.dialect);
    std::string want = tables_example_text(*dialect(k.dialect), false, false);
    const std::size_t at = want.find(head);
    ASSERT_NE(at, std::string::npos);
    want.insert(at + head.size(), k.line);
    EXPECT_EQ(tables_example_text(*dialect(k.dialect), true, false), want);
  }
}

// `text` without its CREATE TABLE IF NOT EXISTS statements.
std::string without_creation(std::string text) {
  for (std::size_t at; (at = text.find("CREATE TABLE IF NOT EXISTS ")) != std::string::npos;)
    text.erase(at, text.find(";\n", at) + 2 - at);
  return text;
}

// With --no-create no table is created, in any dialect and whatever else is
// asked; the rest of the text is the same.
TEST(SqlTables, NoCreateLeavesEveryTablesCreationOut) {
  EXPECT_EQ(tables_example_text(*dialect("mysql"), false, true),
            "START TRANSACTION;\n" + test_support::journal_insert_line() +
                "('ab000000000000000000000000000000',X'697427730a2e6674',3,6200800,56,1551776400,1551779999,"
                "1551780000);\n" +
                insert + "(1551780000,7,167772163,1200000,10),\n(1551780000,9,167772168,800,6),\n" +
                "(1551780000,7,167772165,5000000,40);\n" + upsert(7, 1200000, 10) + upsert(7, 5000000, 40) +
                "COMMIT;\n");
  for (const kavro::sql_dialect& d : kavro::sql_dialects())
    for (const bool archive_id : {false, true}) {
      SCOPED_TRACE(testing::Message() << d.name << (archive_id ? " --archive-id" : ""));
      const std::string text = tables_example_text(d, archive_id, true);
      EXPECT_EQ(text.find("CREATE TABLE IF NOT EXISTS"), std::string::npos) << text;
      EXPECT_EQ(text, without_creation(tables_example_text(d, false, false)));
    }
}

// --tables-ahead: the creation of each table alone, in one transaction where the
// dialect has DDL in transactions, taking the lock a load takes.
TEST(SqlTables, TablesAheadInEachDialect) {
  const std::vector<std::string> days = {"flowstat_05032019", "flowstat_06032019"};
  struct ahead_case {
    bool archive, journal, archive_id;
  };
  for (const kavro::sql_dialect& d : kavro::sql_dialects())
    for (const ahead_case& c :
         {ahead_case{true, true, false}, ahead_case{true, false, true}, ahead_case{false, true, false}}) {
      SCOPED_TRACE(testing::Message() << d.name << (c.archive ? " -l" : "") << (c.journal ? " -u" : "")
                                      << (c.archive_id ? " --archive-id" : ""));
      // The pieces of a load's text: its start, the tables' creation, its end.
      std::string archive_table, journal_table, start;
      if (d.name == "mysql") {
        archive_table = test_support::create_table();
        journal_table = test_support::journal_table();
      } else {
        const dialect_pieces p = pieces_of(d.name);
        start = p.start;
        archive_table = p.archive.substr(0, p.archive.find(");\n") + 3);
        journal_table = p.journal.substr(0, p.journal.find(");\n") + 3);
      }
      if (c.archive_id) archive_table.insert(archive_table.find("(\n") + 2, archive_key_of(d.name));
      std::string want = start;
      if (c.archive)
        for (const std::string& day : days) want += replaced(archive_table, "flowstat_05032019", day);
      if (c.journal) want += journal_table;
      if (!start.empty()) want += "COMMIT;\n";
      kavro::sql_choice what{c.archive, false, c.journal, false, &d};
      what.archive_id = c.archive_id;
      EXPECT_EQ(written_text([&](kavro::out_buffer& out) { kavro::write_tables(out, what, days); }), want);
    }
}

// The days ahead are days of the calendar: across the end of a month, of a
// year, and of February in leap years and others.
TEST(SqlTables, TablesAheadFollowTheCalendar) {
  struct calendar_case {
    int year, month, day;
    unsigned days;
    std::vector<std::string> dates;  // of the tables, DDMMYYYY
  };
  const std::vector<calendar_case> cases = {
      {2019, 3, 5, 0, {"05032019"}},
      {2019, 3, 30, 2, {"30032019", "31032019", "01042019"}},
      {2019, 12, 30, 3, {"30122019", "31122019", "01012020", "02012020"}},
      {2020, 2, 28, 1, {"28022020", "29022020"}},
      {2019, 2, 28, 1, {"28022019", "01032019"}},
      {2100, 2, 28, 1, {"28022100", "01032100"}},  // not a leap year
  };
  for (const calendar_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " + " << c.days);
    std::tm today{};
    today.tm_year = c.year - 1900;
    today.tm_mon = c.month - 1;
    today.tm_mday = c.day;
    std::vector<std::string> want;
    for (const std::string& date : c.dates) want.push_back("flowstat_" + date);
    EXPECT_EQ(kavro::archive_table_names(today, c.days), want);
  }
  std::tm last_day{};
  last_day.tm_year = 2024 - 1900;
  last_day.tm_mon = 11;
  last_day.tm_mday = 31;
  const std::vector<std::string> year = kavro::archive_table_names(last_day, 366);
  ASSERT_EQ(year.size(), 367u);
  EXPECT_EQ(year.back(), "flowstat_01012026");  // 2025 has 365 days
  EXPECT_EQ(std::set<std::string>(year.begin(), year.end()).size(), year.size());
}

// Rows are cut into statements by bytes as well as by rows: a statement ends before
// the row that would take it past the bound, whatever the rows' sizes.
TEST(StatementRows, CutByRowsAndByBytes) {
  struct example {
    std::size_t max_rows, max_bytes;
    std::vector<std::string> rows;
    std::string want;
  };
  const example examples[] = {
      {3, 1000, {"a", "b", "c", "d"}, "H a,b,c;\nH d;\n"},
      {10, 8, {"a", "b", "c"}, "H a,b;\nH c;\n"},                    // "H a,b,c;\n" would be 9 bytes
      {10, 9, {"a", "b", "c"}, "H a,b,c;\n"},                        // exactly the bound
      {10, 5, {"long row", "b", "c"}, "H long row;\nH b;\nH c;\n"},  // a row alone passes: it has to go
      {10, 100, {}, ""},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.want);
    const std::string text = written_text([&](kavro::out_buffer& out) {
      kavro::statement_rows rows(out, "H ", ",", ";\n", e.max_rows, e.max_bytes);
      for (std::size_t i = 0; i < e.rows.size(); ++i) {
        if (i % 2 == 0) {
          rows.put_row(e.rows[i]);
        } else {  // formatted in place
          char* p = rows.begin_row(e.rows[i].size());
          rows.end_row(std::copy(e.rows[i].begin(), e.rows[i].end(), p));
        }
      }
      rows.finish();
    });
    EXPECT_EQ(text, e.want);
  }
}

// Rows formatted ahead (put_rows) are cut where begin_row and end_row cut them
// one by one: at every bound of bytes in a range, so that the room a row asks for
// ends on the bound exactly, at bounds of rows, the rows put in one piece or in
// several.
TEST(StatementRows, RowsFormattedAheadAreCutAsRowsOneByOne) {
  std::mt19937 g(5);
  std::vector<std::string> rows;
  for (int i = 0; i < 200; ++i) rows.emplace_back(1 + g() % 12, static_cast<char>('a' + i % 26));
  constexpr std::size_t room = 12;  // what each row asks for
  std::string ahead;                // the rows, each after the separator
  std::vector<std::uint32_t> ends;
  for (const std::string& r : rows) {
    ahead += "," + r;
    ends.push_back(static_cast<std::uint32_t>(ahead.size()));
  }
  for (const std::size_t max_rows : {1u, 2u, 7u, 1000u})
    for (std::size_t max_bytes = 1; max_bytes <= 120; ++max_bytes) {
      SCOPED_TRACE(testing::Message() << max_rows << " rows, " << max_bytes << " bytes");
      const std::string want = written_text([&](kavro::out_buffer& out) {
        kavro::statement_rows s(out, "H ", ",", ";\n", max_rows, max_bytes);
        for (const std::string& r : rows) s.end_row(std::copy(r.begin(), r.end(), s.begin_row(room)));
        s.finish();
      });
      for (const std::size_t pieces : {1u, 3u, 200u}) {
        SCOPED_TRACE(testing::Message() << pieces << " pieces");
        const std::string text = written_text([&](kavro::out_buffer& out) {
          kavro::statement_rows s(out, "H ", ",", ";\n", max_rows, max_bytes);
          for (std::size_t k = 0; k < pieces; ++k) {
            const std::size_t first = rows.size() * k / pieces, last = rows.size() * (k + 1) / pieces;
            const std::uint32_t from = first == 0 ? 0 : ends[first - 1];
            std::vector<std::uint32_t> piece;
            for (std::size_t i = first; i < last; ++i) piece.push_back(ends[i] - from);
            s.put_rows(std::string_view(ahead).substr(from, ends[last - 1] - from), piece, room);
          }
          s.finish();
        });
        ASSERT_EQ(text, want);
      }
    }
}

TEST(OutBuffer, WriteErrorsAreKept) {
  std::signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  kavro::out_buffer closed_pipe(p[1], 16);
  closed_pipe.put("more than sixteen bytes of text");
  EXPECT_FALSE(closed_pipe.flush());
  EXPECT_EQ(closed_pipe.error(), EPIPE);
  close(p[1]);

  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  kavro::out_buffer out(fileno(full));
  out.put("18446744073709551615");
  EXPECT_FALSE(out.flush());
  EXPECT_EQ(out.error(), ENOSPC);
  std::fclose(full);
}

}  // namespace

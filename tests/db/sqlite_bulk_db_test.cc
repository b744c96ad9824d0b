// --bulk into SQLite: sqlite3's .import of the run's pipes. The rows are the
// --multi-row text's, integers all; a day's table that .import would fill wrongly
// (other columns, or none there to fill) and rows the table refuses fail the run
// with nothing of it loaded, where .import itself only warns; a client that dies
// or stops reading ends the run at once with nothing loaded.
//     kavro_flow --dialect sqlite -l -c -i subscribers.txt --bulk --client 'sqlite3 DB' stream
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/count/address_counter.h"
#include "core/count/address_tree.h"
#include "core/count/local_networks.h"
#include "core/sql/script.h"
#include "test_database.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::db_kind;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::morning;
using test_support::run_cmd;
using test_support::sh_quote;

constexpr const char* day_table = "flowstat_05032019";

constexpr std::uint32_t addresses = 6000;
constexpr std::uint32_t base = 0x0A020000;  // 10.2.0.0

// The first 2,000 addresses belong 10 each to 200 subscribers; the others have
// one each.
std::uint32_t owner(std::uint32_t k) { return k < 2000 ? 1 + k % 200 : 1000 + k; }

std::string subscribers() {
  std::string t = "count: " + std::to_string(addresses) + "\n";
  for (std::uint32_t k = 0; k < addresses; ++k) t += std::to_string(base + k) + "-" + std::to_string(owner(k)) + "\n";
  return t;
}

// Every address in a scattered order, most over the cache threshold; every 50th
// past 2^32 octets in two flows, every 7th under the threshold.
std::string flows() {
  std::string t = "srcaddr dstaddr octets packets\n";
  for (std::uint32_t i = 0; i < addresses; ++i) {
    const std::uint32_t k = (i * 4999) % addresses;
    const std::string a = std::to_string(base + k);
    if (k % 50 == 0)
      t += a + " 134744072 4000000000 3000000000\n134744072 " + a + " " + std::to_string(4000000000u - k) +
           " 3000000000\n";
    else
      t += a + " 134744072 " + std::to_string(k % 7 == 0 ? 1000 + k : 600000 + std::uint64_t{k} * 7919) + " " +
           std::to_string(1 + k) + "\n";
  }
  return t;
}

// The operator's flowcache, with a column of its own, and rows of earlier runs.
const std::string operator_flowcache =
    test_support::flowcache_table(db_kind::sqlite) +
    " ALTER TABLE flowcache ADD COLUMN note TEXT NOT NULL DEFAULT 'new';"
    " INSERT INTO flowcache VALUES (1, 1500000000, 1, 1, 'mine'), (17, 1500000000, 9223372036854775807, 2, 'big'),"
    " (5000, 1500000000, 5, 5, 'one address'), (99999, 1500000000, 4, 4, 'untouched');";

// Every value of both tables with its type, as a user would check them.
const std::string typed_rows =
    "SELECT 'cache', abon_id, typeof(abon_id), last_time, typeof(last_time), octets, typeof(octets), packets, "
    "typeof(packets), note FROM flowcache UNION ALL "
    "SELECT 'archive', cur_time, typeof(cur_time), abon_id, typeof(abon_id), ip, typeof(ip), octets, "
    "typeof(octets) || typeof(packets), packets FROM flowstat_05032019 ORDER BY 1, 2, 4, 6, 10";

class SqliteBulk : public test_support::database_test {
 public:
  SqliteBulk() : database_test("kavro_sqlite_bulk_", db_kind::sqlite) {}

  void SetUp() override {
    database_test::SetUp();
    if (!set_up_frozen_runs(subscribers(), "subscribers.txt")) return;
    pipes = dir / "tmp";
    fs::create_directory(pipes);
    hour = stream("hour.ft", flows()).string();
    ASSERT_FALSE(hour.empty());
  }

  // kavro_flow --bulk of `args` and the hour's stream, into the client CLIENT.
  cmd_result bulk(const std::string& args, const std::string& client) const { return run_cmd(run_line(args, client)); }
  std::string run_line(const std::string& args, const std::string& client) const {
    return run_line(args, client, pipes.string());
  }
  std::string run_line(const std::string& args, const std::string& client, const std::string& tmpdir) const {
    return "TMPDIR=" + sh_quote(tmpdir) + " " + frozen_clock(morning) + flow_cmd() + " --dialect sqlite --bulk " +
           args + " -i " + sh_quote(table) + " --client " + sh_quote(client) + " " + sh_quote(hour);
  }

  // Every row of every table, and the tables' names.
  std::string contents() {
    std::string all = table_names();
    for (const std::string t : {"flowcache", day_table})
      if (("\n" + all).find("\n" + t + "\n") != std::string::npos)
        all += query("SELECT * FROM " + t + " ORDER BY 1, 2, 3");
    return all;
  }

  // What is left under `pipes`: nothing once a run has ended.
  std::string left_of_pipes() const {
    std::string names;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(pipes)) names += e.path().string() + "\n";
    return names;
  }

  // A run that failed: status 3, one line on standard error saying `said`,
  // nothing on standard output, nothing of it in the database, no pipe left.
  void expect_failed(const cmd_result& r, const std::string& said, const std::string& before) {
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(left_of_pipes(), "");
  }

  fs::path pipes;
  std::string hour;
};

// The same rows as the --multi-row text, of the same types, over rows of earlier
// runs and an operator's column; with and without the archive's own id (which
// goes as text), the cache alone, the archive alone.
TEST_F(SqliteBulk, LeavesTheRowsOfTheMultiRowTextWithTheirTypes) {
  for (const std::string args : {"-l -c", "-l -c --archive-id", "-c", "-l"}) {
    SCOPED_TRACE(args);
    const std::unique_ptr<test_support::test_database> into = other_database("_bulk");
    const std::unique_ptr<test_support::test_database> text = other_database("_text");
    into->query(operator_flowcache, dir.path);
    text->query(operator_flowcache, dir.path);
    const cmd_result r = bulk(args, into->client());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const cmd_result t = run_cmd(frozen_clock(morning) + flow_cmd() + " --dialect sqlite --multi-row " + args + " -i " +
                                 sh_quote(table) + " " + sh_quote(hour) + " | " + text->client());
    ASSERT_EQ(t.status, 0) << t.err;
    const std::string rows =
        args == "-c" ? typed_rows.substr(0, typed_rows.find(" UNION ALL")) + " ORDER BY 2" : typed_rows;
    const std::string loaded = into->query(rows, dir.path);
    EXPECT_EQ(loaded, text->query(rows, dir.path));
    EXPECT_EQ(into->table_names(dir.path), text->table_names(dir.path));
    if (args.find("--archive-id") != std::string::npos) {
      EXPECT_EQ(into->query("SELECT min(id), max(id), count(*) FROM flowstat_05032019", dir.path),
                text->query("SELECT min(id), max(id), count(*) FROM flowstat_05032019", dir.path));
    }
    // What the runs were meant to do: no value but an integer, counts past
    // 2^32, the operator's column kept.
    EXPECT_EQ(loaded.find("text"), std::string::npos);
    EXPECT_EQ(loaded.find("real"), std::string::npos);
    if (args != "-c") {
      EXPECT_NE(loaded.find("archive\t1551780000\tinteger\t1\tinteger\t167903232\tinteger\t8000000000"),
                std::string::npos);
    }
    if (args != "-l") {
      EXPECT_EQ(into->query("SELECT abon_id, note FROM flowcache WHERE note <> 'new' ORDER BY 1", dir.path),
                "1\tmine\n17\tbig\n5000\tone address\n99999\tuntouched\n");
      EXPECT_EQ(into->query("SELECT count(*) FROM flowcache WHERE last_time = 1551780000", dir.path), "3640\n");
    }
    EXPECT_EQ(left_of_pipes(), "");
    if (!HasFailure()) {
      into->drop(dir.path);
      text->drop(dir.path);
    }
  }
}

// A stream with no flow of a local address: the day's table made, no row, and
// the run succeeds (.import of an empty pipe).
TEST_F(SqliteBulk, NoRowsLoadNothing) {
  query(operator_flowcache);
  hour = stream("none.ft", "srcaddr dstaddr octets packets\n134744072 134744073 1000000 10\n").string();
  const std::string before = query("SELECT * FROM flowcache ORDER BY 1");
  const cmd_result r = bulk("-l -c", db_client());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(query("SELECT count(*) FROM flowstat_05032019"), "0\n");
  EXPECT_EQ(query("SELECT * FROM flowcache ORDER BY 1"), before);
  EXPECT_EQ(left_of_pipes(), "");
}

// .import fills a table's columns in order, whatever they are, and makes a
// missing table from the first line as its header: a day's table whose columns
// are not the rows' five, or none with --no-create, fails the run instead.
TEST_F(SqliteBulk, ADayTableOfOtherColumnsFailsTheRun) {
  struct table_case {
    const char* what;
    const char* made;  // the day's table as it is before the run
    const char* args;
  };
  const table_case cases[] = {
      {"made by a run with --archive-id",
       "id INTEGER PRIMARY KEY, cur_time INTEGER NOT NULL, abon_id INTEGER NOT NULL, "
       "ip INTEGER NOT NULL, octets INTEGER NOT NULL, packets INTEGER NOT NULL",
       "-l -c"},
      {"a column more", "cur_time INTEGER, abon_id INTEGER, ip INTEGER, octets INTEGER, packets INTEGER, exporter TEXT",
       "-l -c"},
      {"in another order", "abon_id INTEGER, cur_time INTEGER, ip INTEGER, octets INTEGER, packets INTEGER", "-l -c"},
      {"untyped", "cur_time, abon_id, ip, octets, packets", "-l -c"},
      {"none, with --no-create", "", "-l -c --no-create"},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.what);
    query("DROP TABLE IF EXISTS flowcache; DROP TABLE IF EXISTS flowstat_05032019; " + operator_flowcache +
          (*c.made != '\0' ? std::string(" CREATE TABLE flowstat_05032019 (") + c.made + ");" : std::string()) +
          (*c.made != '\0' ? " INSERT INTO flowstat_05032019 (cur_time, abon_id, ip, octets, packets) VALUES "
                             "(1551700000, 7, 167903233, 1, 1);"
                           : ""));
    const std::string before = contents();
    expect_failed(bulk(c.args, db_client()),
                  "--bulk: flowstat_05032019 is missing or has other columns than cur_time,abon_id,ip,octets,packets",
                  before);
  }
}

// A TMPDIR the pipes cannot go in fails the run with nothing loaded, the
// message naming it.
TEST_F(SqliteBulk, ATmpdirThePipesCannotUseIsNamed) {
  const std::string before = contents();
  const std::string missing = (dir / "none").string();
  const std::string quoted = (dir / "it's").string();
  fs::create_directory(quoted);
  for (const auto& [tmpdir, said] : {std::pair{missing, "--bulk: cannot make a directory for its pipes in " + missing +
                                                            ": No such file or directory"},
                                     std::pair{quoted, "--bulk: TMPDIR=" + quoted + " is not an absolute path"}}) {
    SCOPED_TRACE(tmpdir);
    expect_failed(run_cmd(run_line("-l -c", db_client(), tmpdir)), said, before);
  }
}

// Rows the day's table refuses (here a key of the operator's) fail the run, as
// they fail the --multi-row text, where .import would warn and leave them out.
TEST_F(SqliteBulk, RowsTheTableRefusesFailTheRun) {
  query(operator_flowcache +
        " CREATE TABLE flowstat_05032019 (cur_time INTEGER NOT NULL, abon_id INTEGER NOT NULL, ip INTEGER NOT NULL,"
        " octets INTEGER NOT NULL DEFAULT 0, packets INTEGER NOT NULL DEFAULT 0);"
        " CREATE UNIQUE INDEX one_row_an_address ON flowstat_05032019 (ip);"
        " INSERT INTO flowstat_05032019 VALUES (1551700000, 1, 167903233, 1, 1);");
  const std::string before = contents();
  const cmd_result text = run_cmd(frozen_clock(morning) + flow_cmd() + " --dialect sqlite --multi-row -l -c -i " +
                                  sh_quote(table) + " " + sh_quote(hour) + " | " + db_client());
  EXPECT_NE(text.status, 0);
  ASSERT_EQ(contents(), before);
  expect_failed(bulk("-l -c", db_client()), "sqlite3 did not load every archive row", before);
}

// The client killed while it reads the rows: the run ends with its failure, at
// once, and the database has nothing of the run. A trigger of the day's table
// keeps sqlite3 on each row long enough to be killed in the middle of them.
TEST_F(SqliteBulk, AClientKilledWhileItReadsTheRowsLoadsNothing) {
  query(operator_flowcache +
        " CREATE TABLE flowstat_05032019 (cur_time INTEGER NOT NULL, abon_id INTEGER NOT NULL, ip INTEGER NOT NULL,"
        " octets INTEGER NOT NULL DEFAULT 0, packets INTEGER NOT NULL DEFAULT 0);"
        " CREATE TRIGGER slow BEFORE INSERT ON flowstat_05032019 BEGIN SELECT count(*) FROM (WITH RECURSIVE"
        " n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) SELECT i FROM n); END;");
  const std::string before = contents();
  const fs::path pid = dir / "client.pid";
  const std::string client = "echo $$ > " + sh_quote(pid) + "; exec " + db_client();
  // Once the archive's pipe has lost its name, the client has it open.
  const std::string watch = "n=0; while [ $n -lt 20000 ] && { [ ! -s " + sh_quote(pid) + " ] || [ -e \"$(echo " +
                            sh_quote(pipes) + "/kavro_flow.*/rows0)\" ]; }; do n=$((n + 1)); sleep 0.001; done; " +
                            "sleep 0.2; kill -9 $(cat " + sh_quote(pid) + ")";
  const auto start = std::chrono::steady_clock::now();
  const cmd_result r = run_cmd(run_line("-u -l -c", client) + " & r=$!; " + watch + "; wait $r");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  expect_failed(r, "the client was killed by signal 9", before);
}

// A client that stops reading before the rows (it never opens the pipes) ends
// the run in bounded time, as a failure, though it exits with status 0.
TEST_F(SqliteBulk, AClientThatStopsReadingFailsTheRun) {
  query(operator_flowcache);
  const std::string before = contents();
  const auto start = std::chrono::steady_clock::now();
  const cmd_result r = bulk("-l -c", "head -c 100 > /dev/null");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  expect_failed(r, "the client exited with status 0 before it had read all the SQL", before);
}

// The largest count SQLite's integers hold goes through .import as that integer,
// as in the text; one more is refused before any output in both (check_counts_fit).
TEST_F(SqliteBulk, TheLargestCountIsAnInteger) {
  query(test_support::flowcache_table(db_kind::sqlite));
  const kavro::local_networks nets;
  kavro::address_counter counter{nets};
  constexpr std::uint64_t largest = 9223372036854775807u;  // 2^63 - 1
  counter.merge({0x0A000001, 0, largest, largest});
  counter.merge({0x0A000002, 0, 600000, 4294967296});
  counter.nodes()[0].abon_id = 4294967295u;
  counter.nodes()[1].abon_id = 7;
  const kavro::address_tree tree(counter.nodes(), counter.index());
  kavro::sql_choice what{true, true, false, false, kavro::dialect_named("sqlite")};
  what.bulk = true;
  ASSERT_NE(what.dialect, nullptr);
  ASSERT_TRUE(kavro::check_counts_fit(what, counter.nodes(), {}));
  // Plain files for the pipes: sqlite3 runs the script once it is whole.
  const fs::path script = dir / "script.sql";
  kavro::bulk_files files{(dir / "archive.tsv").string(), (dir / "cache.tsv").string(),
                          [](const std::string& file, const std::function<void(kavro::out_buffer&)>& rows) {
                            FILE* f = std::fopen(file.c_str(), "w");
                            if (f == nullptr)
                              return kavro::result<void>(kavro::failure{kavro::failure_kind::internal, file});
                            {
                              kavro::out_buffer out(fileno(f));
                              rows(out);
                              EXPECT_TRUE(out.flush());
                            }
                            std::fclose(f);
                            return kavro::result<void>();
                          }};
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    kavro::out_buffer out(fileno(f));
    EXPECT_TRUE(kavro::write_sql(out, counter.nodes(), {}, tree, what, day_table, morning, {}, {}, &files));
    EXPECT_TRUE(out.flush());
    std::fclose(f);
  }
  ASSERT_NE(test_support::read_file(script).find(".import"), std::string::npos);
  const cmd_result r = run_cmd(db_client() + " < " + sh_quote(script));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query("SELECT abon_id, typeof(abon_id), ip, octets, typeof(octets), packets, typeof(packets) FROM "
                  "flowstat_05032019 ORDER BY ip"),
            "4294967295\tinteger\t167772161\t9223372036854775807\tinteger\t9223372036854775807\tinteger\n"
            "7\tinteger\t167772162\t600000\tinteger\t4294967296\tinteger\n");
  EXPECT_EQ(query("SELECT abon_id, last_time, typeof(last_time), octets, typeof(octets), packets FROM flowcache "
                  "ORDER BY abon_id"),
            "7\t1551780000\tinteger\t600000\tinteger\t4294967296\n"
            "4294967295\t1551780000\tinteger\t9223372036854775807\tinteger\t9223372036854775807\n");
  counter.merge({0x0A000001, 0, 1, 0});
  EXPECT_FALSE(kavro::check_counts_fit(what, counter.nodes(), {}));
}

}  // namespace

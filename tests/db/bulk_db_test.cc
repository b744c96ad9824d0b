// --bulk against each real database: the rows by the database's bulk path through
// the client of --client (MariaDB: LOAD DATA LOCAL INFILE from the run's own
// pipes), which leaves the archive and flowcache as the --multi-row text does; a
// client or a server that does not allow local files, and a client killed while
// it reads the rows, fail the run with nothing of it loaded; the pipes' directory
// is the run's own and goes when the run ends.
//     kavro_flow --dialect D -u -l -c -i subscribers.txt --bulk --client CLIENT stream
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "load_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::db_kind;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::morning;
using test_support::noon;
using test_support::run_cmd;
using test_support::sh_quote;

// Addresses below 8,000 belong 20 each to 400 subscribers.
constexpr test_support::many_addresses network{24000, 8000};

// The operator's flowcache, with a column of its own that no load may touch.
std::string operator_flowcache(db_kind k) {
  return test_support::flowcache_table(k) +
         " ALTER TABLE flowcache ADD COLUMN note VARCHAR(16) NOT NULL DEFAULT 'new';" +
         " INSERT INTO flowcache VALUES (1, 1500000000, 1, 1, 'mine'), (17, 1500000000, " +
         std::to_string(test_support::largest_count(k)) +
         ", 2, 'big'), (500, 1500000000, 4, 4, 'untouched'), (9002, 1500000000, 5, 5, 'one address');";
}

// Each test makes the operator's flowcache, a column of its own in it.
class Bulk : public test_support::load_test, public ::testing::WithParamInterface<db_kind> {
 public:
  Bulk() : load_test("kavro_bulk_", GetParam(), network.subscribers(), flowcache::none) {}

  void SetUp() override {
    load_test::SetUp();
    if (!set_up_done()) return;
    pipes = dir / "tmp";
    fs::create_directory(pipes);
  }

  // kavro_flow --bulk at `when` with its pipes under `pipes`, the client CLIENT.
  cmd_result bulk(std::int64_t when, const std::string& args, const std::string& client) const {
    return run_cmd("TMPDIR=" + sh_quote(pipes) + " " + kavro_flow_at(when) + " --bulk " + args + " --client " +
                   sh_quote(client));
  }

  // The rows of every table a run may write; none for one not there.
  std::string contents() {
    std::string all;
    for (const std::string t : {"flowcache", "flowstat_05032019", "flowload"})
      all += t + ":\n" +
             (("\n" + table_names()).find("\n" + t + "\n") == std::string::npos
                  ? std::string()
                  : query("SELECT * FROM " + t + " ORDER BY 1, 2, 3"));
    return all;
  }

  // What is left under `pipes`: nothing once a run has ended.
  std::string left_of_pipes() const {
    std::string names;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(pipes)) names += e.path().string() + "\n";
    return names;
  }

  fs::path pipes;
};

TEST_P(Bulk, LeavesTheTablesAsTheMultiRowTextDoes) {
  const std::string first = stream("first.ft", network.flows(7919, 0)).string();
  const std::string second = stream("second.ft", network.flows(104729, 12345)).string();
  ASSERT_FALSE(first.empty() || second.empty());
  const std::unique_ptr<test_support::test_database> text = other_database("_t");
  query(operator_flowcache(kind()));
  text->query(operator_flowcache(kind()), dir.path);

  const std::string cache_rows = "SELECT abon_id, last_time, octets, packets, note FROM flowcache ORDER BY abon_id";
  const std::string archive_rows =
      "SELECT cur_time, ip, abon_id, octets, packets FROM flowstat_05032019 ORDER BY cur_time, ip";
  const std::string journal_rows = "SELECT stream_id, flows, octets, packets, load_time FROM flowload ORDER BY 1";
  const auto load = [&](std::int64_t when, const std::string& args, const std::string& file) {
    const std::string a = args + " -i " + sh_quote(table) + " " + sh_quote(file);
    cmd_result r = bulk(when, a, db_client());
    ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    r = run_cmd(kavro_flow_at(when) + " --multi-row " + a + " | " + text->client());
    ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
  };
  load(morning, "-u -l -c", first);
  EXPECT_EQ(query(cache_rows), text->query(cache_rows, dir.path));
  // The rows of the first run are updated twice, in other orders.
  load(noon, "-u -l -c", second);
  load(noon, "-c", first);
  const std::string cache = query(cache_rows);
  EXPECT_EQ(cache, text->query(cache_rows, dir.path));
  EXPECT_EQ(query(archive_rows), text->query(archive_rows, dir.path));
  EXPECT_EQ(query(journal_rows), text->query(journal_rows, dir.path));
  EXPECT_EQ(left_of_pipes(), "");

  // The runs did what they were meant to: the counts past 2^32 are there, and the
  // operator's own column kept its values.
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowstat_05032019"), std::to_string(2 * network.addresses) + "\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowcache WHERE octets > 4294967296 AND packets > 4294967296") != "0\n", true);
  EXPECT_EQ(query("SELECT abon_id, note FROM flowcache WHERE note <> 'new' ORDER BY abon_id"),
            "1\tmine\n17\tbig\n500\tuntouched\n9002\tone address\n");
  EXPECT_EQ(query("SELECT last_time FROM flowcache WHERE abon_id IN (1, 17, 9002) ORDER BY abon_id"),
            "1551783600\n1551783600\n1551783600\n");

  // A replay is refused by the journal, and nothing of it is loaded.
  const std::string archive = query(archive_rows);
  const cmd_result r = bulk(noon + 60, "-u -l -c -i " + sh_quote(table) + " " + sh_quote(first), db_client());
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("the client exited with status"), std::string::npos) << r.err;
  EXPECT_EQ(query(cache_rows), cache);
  EXPECT_EQ(query(archive_rows), archive);
  EXPECT_EQ(left_of_pipes(), "");
  if (!HasFailure()) text->drop(dir.path);
}

INSTANTIATE_TEST_SUITE_P(Databases, Bulk, test_support::each_database(), test_support::db_case_name);

class BulkMariadb : public Bulk {};

// Loading that local files refuse fails the run: a message that says which refused
// and how to allow it, and nothing of the run loaded.
void expect_refused(const cmd_result& r, const std::string& said, const std::string& tables, Bulk& t) {
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kavro_flow: --bulk: " + said)) << r.err;
  EXPECT_NE(r.err.find("no row of the run was loaded"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(t.contents(), tables);
}

TEST_P(BulkMariadb, AClientWithoutLocalFilesIsToldSo) {
  query(operator_flowcache(kind()));
  const std::string hour = stream("hour.ft", network.flows(7919, 0)).string();
  const std::string args = "-u -l -c -i " + sh_quote(table) + " " + sh_quote(hour);
  const std::string before = contents();
  expect_refused(bulk(morning, args, db_client() + " --local-infile=0"),
                 "the client does not allow LOAD DATA LOCAL INFILE: give it --local-infile=1", before, *this);
  EXPECT_EQ(left_of_pipes(), "");
  // Allowed, the same run loads.
  const cmd_result r = bulk(morning, args, db_client() + " --local-infile=1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowstat_05032019"), std::to_string(network.addresses) + "\n");
}

// The server's local_infile is the whole server's: this test runs alone (its
// suite's name is what tests/db/CMakeLists.txt runs serially).
class BulkServer : public Bulk {};

TEST_P(BulkServer, WithoutLocalInfileTheRunIsRefused) {
  query(operator_flowcache(kind()));
  const std::string hour = stream("hour.ft", network.flows(7919, 0)).string();
  const std::string args = "-u -l -c -i " + sh_quote(table) + " " + sh_quote(hour);
  const std::string before = contents();
  query("SET GLOBAL local_infile=0");
  const cmd_result r = bulk(morning, args, db_client() + " --local-infile=1");
  query("SET GLOBAL local_infile=1");
  expect_refused(r, "the server does not allow LOAD DATA LOCAL INFILE (its local_infile is OFF)", before, *this);
  EXPECT_EQ(left_of_pipes(), "");
}

INSTANTIATE_TEST_SUITE_P(Databases, BulkServer, ::testing::Values(db_kind::mariadb), test_support::db_case_name);

// The pipes are in a directory only the run's user can enter, each only that
// user's to open, and gone when the run has ended.
TEST_P(BulkMariadb, ThePipesAreTheRunsOwn) {
  query(operator_flowcache(kind()));
  const std::string hour = stream("hour.ft", network.flows(7919, 0)).string();
  const fs::path modes = dir / "modes";
  const std::string client = "stat -c '%a %F' " + sh_quote(pipes) + "/kavro_flow.* " + sh_quote(pipes) +
                             "/kavro_flow.*/* > " + sh_quote(modes) + "; exec " + db_client();
  const cmd_result r = bulk(morning, "-l -c -i " + sh_quote(table) + " " + sh_quote(hour), client);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test_support::read_file(modes), "700 directory\n600 fifo\n600 fifo\n");
  EXPECT_EQ(left_of_pipes(), "");
}

// The client killed while it reads the rows: the run ends with its failure, at
// once, and the database has nothing of the run.
TEST_P(BulkMariadb, AClientKilledWhileItReadsTheRowsLoadsNothing) {
  query(operator_flowcache(kind()));
  const std::string hour = stream("hour.ft", network.flows(7919, 0)).string();
  const fs::path pid = dir / "client.pid";
  const std::string client = "echo $$ > " + sh_quote(pid) + "; exec " + db_client();
  // Once the archive's pipe has lost its name, the client has it open; a watch
  // that waits too long gives up, and the run then loads.
  const std::string watch =
      "n=0; while [ $n -lt 20000 ] && { [ ! -s " + sh_quote(pid) + " ] || [ -e \"$(echo " + sh_quote(pipes) +
      "/kavro_flow.*/rows0)\" ]; }; do n=$((n + 1)); sleep 0.001; done; kill -9 $(cat " + sh_quote(pid) + ")";
  const std::string run = "TMPDIR=" + sh_quote(pipes) + " " + frozen_clock(morning) + flow_cmd() +
                          " --bulk -u -l -c -i " + sh_quote(table) + " --client " + sh_quote(client) + " " +
                          sh_quote(hour);
  const cmd_result r = run_cmd(run + " & r=$!; " + watch + "; wait $r");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("the client was killed by signal 9"), std::string::npos) << r.err;
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowstat_05032019"), "0\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowload"), "0\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowcache"), "4\n");
  EXPECT_EQ(left_of_pipes(), "");
}

// A day's table made beforehand that the rows do not fit: LOAD DATA would clamp or
// skip them with warnings only, where the text fails. The run fails, and nothing of
// it is loaded.
TEST_P(BulkMariadb, RowsTheServerWouldChangeOrSkipFailTheRun) {
  const std::string hour = stream("hour.ft", network.flows(7919, 0)).string();
  const std::string columns =
      "cur_time INT UNSIGNED NOT NULL, abon_id INT UNSIGNED NOT NULL, ip INT UNSIGNED NOT NULL, packets BIGINT "
      "UNSIGNED NOT NULL DEFAULT 0, ";
  for (const std::string& unfit : {// the octets past 65535, clamped
                                   std::string("octets SMALLINT UNSIGNED NOT NULL DEFAULT 0"),
                                   // the subscribers' other addresses, skipped
                                   std::string("octets BIGINT UNSIGNED NOT NULL DEFAULT 0, UNIQUE KEY (abon_id)")}) {
    SCOPED_TRACE(unfit);
    query("DROP TABLE IF EXISTS flowstat_05032019, flowcache; " + operator_flowcache(kind()) +
          " CREATE TABLE flowstat_05032019 (" + columns + unfit + ");");
    const std::string before = contents();
    const cmd_result r = bulk(morning, "-u -l -c -i " + sh_quote(table) + " " + sh_quote(hour), db_client());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("--bulk: the server changed or skipped rows; load without --bulk"), std::string::npos)
        << r.err;
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(left_of_pipes(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, BulkMariadb, ::testing::Values(db_kind::mariadb), test_support::db_case_name);

}  // namespace

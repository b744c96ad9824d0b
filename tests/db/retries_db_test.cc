// --retries against the real servers. The conflicts are the server's own errors,
// raised by a trigger on flowcache for the first K loads that reach it (a
// sequence counts them, which no rollback takes back), printed by the real
// client from the run's real text:
//     ERROR 1213 (40001) at line 24: Deadlock found when trying to get lock; ...
//     ERROR:  40P01: deadlock detected
// and a lost answer is a client that commits the load and then fails with that
// line, as when the connection drops after the commit.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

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

constexpr const char* subscribers = "count: 3\n167772163-7\n167772165-7 167772168-9\n";

constexpr const char* flows =
    "srcaddr dstaddr octets packets unix_secs\n"
    "10.0.0.3 8.8.8.8 700000 500 1551776400\n"
    "8.8.8.8 10.0.0.5 2000 15 1551778000\n";

// What each server says of a conflict, as its client prints it for a run with
// --retries, and the SQLSTATE of an error that is none.
struct conflict_facts {
  db_kind kind;
  std::string conflict_line;  // a real deadlock's, captured from the server
  std::string state;          // of the trigger's conflict
  std::string other_state;    // of an error that is not one
};

const conflict_facts& facts_of(db_kind k) {
  static const conflict_facts all[] = {
      {db_kind::mariadb,
       "ERROR 1213 (40001) at line 24: Deadlock found when trying to get lock; try restarting transaction", "40001",
       "45000"},
      {db_kind::postgresql, "ERROR:  40P01: deadlock detected", "40P01", "P0001"},
  };
  return k == db_kind::mariadb ? all[0] : all[1];
}

int retry_lines(const std::string& err) {
  int n = 0;
  for (std::size_t at = 0; (at = err.find("kavro_flow: retry ", at)) != std::string::npos; ++at) ++n;
  return n;
}

class Retries : public test_support::database_test, public ::testing::WithParamInterface<db_kind> {
 protected:
  Retries() : database_test("kavro_retries_", GetParam()) {}

  void SetUp() override {
    database_test::SetUp();
    if (!set_up_frozen_runs(subscribers, "subscribers.txt")) return;
    create_flowcache();
    input = stream("new/ft-v05.2019-03-05.0900+0000", flows);
    fs::create_directories(dir / "done");
  }

  // The first `times` loads that reach flowcache fail there with the server's
  // error of SQLSTATE `state`: a conflict's, or another's.
  void fail_loads(int times, const std::string& state) {
    const std::string k = std::to_string(times);
    if (kind() == db_kind::mariadb) {
      const bool conflict = state == "40001";
      query(
          "CREATE SEQUENCE attempts;\nDELIMITER //\n"
          "CREATE TRIGGER conflict BEFORE INSERT ON flowcache FOR EACH ROW IF NEXTVAL(attempts) <= " +
          k + " THEN SIGNAL SQLSTATE '" + state + "' SET MYSQL_ERRNO = " + (conflict ? "1213" : "1644") +
          ", MESSAGE_TEXT = '" +
          (conflict ? "Deadlock found when trying to get lock; try restarting transaction" : "the load is refused") +
          "'; END IF//\nDELIMITER ;\n");
    } else {
      query(
          "CREATE SEQUENCE attempts;\n"
          "CREATE FUNCTION conflict() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF nextval('attempts') <= " +
          k + " THEN RAISE EXCEPTION '" + (state == "40P01" ? "deadlock detected" : "the load is refused") +
          "' USING ERRCODE = '" + state + "'; END IF; RETURN NEW; END $$;\n" +
          "CREATE TRIGGER conflict BEFORE INSERT ON flowcache FOR EACH ROW EXECUTE FUNCTION conflict();\n");
    }
  }

  // The job, OPTIONS after its own, through CLIENT (the test's database's by default).
  cmd_result job(const std::string& options, const std::string& client = "") const {
    return run_cmd("cd " + sh_quote(dir.path) + " && " + frozen_clock(morning) + flow_cmd() + " " +
                   test_support::dialect_option(kind()) + " -u -l -c -i " + sh_quote(table) + " --client " +
                   sh_quote(client.empty() ? db_client() : client) + " --move-to done " + options + " new");
  }

  // What the database holds of the job: archive rows, cache rows, journal rows.
  std::string held() {
    const std::string tables = table_names();
    const std::string archive =
        tables.find("flowstat_05032019") == std::string::npos ? "0\n" : query("SELECT COUNT(*) FROM flowstat_05032019");
    const std::string journal = tables.find("flowload") == std::string::npos
                                    ? "0\t0\n"
                                    : query("SELECT COUNT(*), COALESCE(SUM(flows), 0) FROM flowload");
    return archive + query("SELECT COUNT(*) FROM flowcache") + journal;
  }

  static constexpr const char* loaded_once = "2\n1\n1\t2\n";
  static constexpr const char* nothing = "0\n0\n0\t0\n";

  fs::path input;
};

TEST_P(Retries, AConflictIsRetriedUntilTheLoadGoesInOnce) {
  fail_loads(2, facts_of(kind()).state);
  const cmd_result r = job("--retries 5");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(retry_lines(r.err), 2) << r.err;
  EXPECT_NE(r.err.find("kavro_flow: retry 1 of 5 in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" s: the database reported a conflict: " + facts_of(kind()).conflict_line.substr(0, 17)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(held(), loaded_once);
  EXPECT_EQ(query("SELECT abon_id, octets FROM flowcache"), "7\t700000\n");
  EXPECT_TRUE(fs::exists(dir / "done/ft-v05.2019-03-05.0900+0000"));
}

// Any other error fails the run at once, as without --retries; so does a
// conflict when the retries run out, nothing of the run kept either way and the
// file where it was.
TEST_P(Retries, AnotherErrorOrTheRetriesRunningOutFailWithNothingKept) {
  fail_loads(1, facts_of(kind()).other_state);
  cmd_result r = job("--retries 5");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(retry_lines(r.err), 0) << r.err;
  EXPECT_NE(r.err.find("the load is refused"), std::string::npos) << r.err;
  EXPECT_EQ(held(), nothing);

  query(kind() == db_kind::mariadb
            ? "DROP TRIGGER conflict; DROP SEQUENCE attempts"
            : "DROP TRIGGER conflict ON flowcache; DROP FUNCTION conflict; DROP SEQUENCE attempts");
  fail_loads(100, facts_of(kind()).state);
  r = job("--retries 2");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(retry_lines(r.err), 2) << r.err;
  EXPECT_NE(r.err.find("kavro_flow: the database reported a conflict after 2 retries: the client exited with status "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(held(), nothing);
  EXPECT_TRUE(fs::exists(input));
}

// The load commits and its answer is lost. With --skip-loaded the retry asks
// the journal again, finds the stream and loads nothing more; the file moves on.
// With -u alone the retry is refused by the journal: the rows are there once.
TEST_P(Retries, AfterALostAnswerTheStreamIsLoadedOnce) {
  const fs::path lost = dir / "lose-answer";
  const fs::path sql = dir / "load.sql";
  // The first load that writes the journal loses its answer.
  const std::string client = "cat > " + sh_quote(sql) + "; " + db_client() + " < " + sh_quote(sql) +
                             " || exit; if [ -e " + sh_quote(lost) + " ] && grep -q 'INSERT INTO flowload' " +
                             sh_quote(sql) + "; then rm " + sh_quote(lost) + "; echo " +
                             sh_quote(facts_of(kind()).conflict_line) + " >&2; exit 1; fi";
  test_support::write_file(lost, "");
  cmd_result r = job("--skip-loaded --retries 3", client);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(retry_lines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("kavro_flow: new/ft-v05.2019-03-05.0900+0000: loaded before (its stream is in the journal), "
                       "skipped, to be moved to done\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(held(), loaded_once);
  EXPECT_TRUE(fs::exists(dir / "done/ft-v05.2019-03-05.0900+0000"));

  fs::rename(dir / "done/ft-v05.2019-03-05.0900+0000", input);
  query("DROP TABLE flowload");
  query("DELETE FROM flowcache");
  query("DELETE FROM flowstat_05032019");
  test_support::write_file(lost, "");
  r = job("--retries 3", client);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(retry_lines(r.err), 1) << r.err;
  std::string id = query("SELECT stream_id FROM flowload");
  if (!id.empty()) id.pop_back();
  EXPECT_NE(r.err.find(test_support::duplicate_stream_error(kind(), id)), std::string::npos) << r.err;
  EXPECT_EQ(held(), loaded_once);
  EXPECT_TRUE(fs::exists(input));
}

INSTANTIATE_TEST_SUITE_P(Databases, Retries, ::testing::Values(db_kind::mariadb, db_kind::postgresql),
                         test_support::db_case_name);

}  // namespace

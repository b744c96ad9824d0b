// --move-to and --quarantine against the real databases: the cron pipeline
//     kavro_flow -u -l -c --move-to done --quarantine bad new | CLIENT billing
// over a collector's nested folders with a damaged file and one still being
// written loads the rest exactly as if the damaged file had not been there (the
// archive, the cache and the journal, row for row), moves the files it read and
// the damaged one, and leaves the one being written; the next run finds nothing
// new and changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "load_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::db_kind;
using test_support::files_below;
using test_support::hour_flows_of_7;
using test_support::next_hour_flows;
using test_support::run_cmd;
using test_support::sh_quote;

const std::string day = "2019/2019-03/2019-03-05/";

class MoveLoad : public test_support::load_test, public ::testing::WithParamInterface<db_kind> {
 protected:
  MoveLoad() : load_test("kavro_move_", GetParam()) {}

  // kavro_flow -u -l -c OPTIONS -i TABLE OPERANDS | CLIENT, in the test's folder.
  cmd_result load(const std::string& options, const std::string& client) const {
    return run_cmd("cd " + sh_quote(dir.path) + " && " + kavro_flow_at(test_support::morning) + " -u -l -c -i " +
                   sh_quote(table) + " " + options + " | " + client);
  }

  // Every table the run writes, as text.
  static std::string tables(const test_support::test_database& db, const fs::path& at) {
    return db.table_names(at) +
           db.query("SELECT cur_time, ip, abon_id, octets, packets FROM flowstat_05032019 ORDER BY ip", at) +
           db.query("SELECT abon_id, last_time, octets, packets FROM flowcache ORDER BY abon_id", at) +
           db.query("SELECT stream_id, " + db.hex_of("file") + ", flows, octets, packets, load_time FROM flowload " +
                        "ORDER BY stream_id",
                    at);
  }
};

TEST_P(MoveLoad, TheRestOfADamagedRunIsLoadedAndEveryFileMoved) {
  stream("new/" + day + "ft-v05.2019-03-05.0900+0000", hour_flows_of_7);
  const fs::path cut = stream("new/" + day + "ft-v05.2019-03-05.0905+0000", hour_flows_of_7);
  fs::resize_file(cut, fs::file_size(cut) - 3);
  stream("new/" + day + "ft-v05.2019-03-05.0910+0000", next_hour_flows, "-z 6");
  stream("new/" + day + "tmp-v05.2019-03-05.0915+0000", next_hour_flows);
  fs::create_directories(dir / "done");
  fs::create_directories(dir / "bad");

  // The files that are whole, named alone, into a database of their own.
  const std::unique_ptr<test_support::test_database> want = other_database("_want");
  want->query(test_support::flowcache_table(kind()), dir.path);
  const cmd_result named =
      load("new/" + day + "ft-v05.2019-03-05.0900+0000 new/" + day + "ft-v05.2019-03-05.0910+0000", want->client());
  ASSERT_EQ(named.status, 0) << named.err;

  const cmd_result r = load("--move-to done --quarantine bad new", db_client());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kavro_flow: new/" + day +
                       "ft-v05.2019-03-05.0905+0000: stream ends inside a record (input cut short); left out of the "
                       "run, to be moved to bad\n");
  const std::string loaded = tables(database(), dir.path);
  EXPECT_EQ(loaded, tables(*want, dir.path));
  EXPECT_EQ(query("SELECT COUNT(*), SUM(flows) FROM flowload"), "2\t4\n");
  EXPECT_EQ(files_below(dir / "done"),
            (std::set<std::string>{day + "ft-v05.2019-03-05.0900+0000", day + "ft-v05.2019-03-05.0910+0000"}));
  EXPECT_EQ(files_below(dir / "bad"), std::set<std::string>{day + "ft-v05.2019-03-05.0905+0000"});
  EXPECT_EQ(files_below(dir / "new"), std::set<std::string>{day + "tmp-v05.2019-03-05.0915+0000"});

  // The next run has nothing new: the journal refuses nothing, nothing changes.
  const cmd_result again = load("--move-to done --quarantine bad new", db_client());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(tables(database(), dir.path), loaded);
  if (!HasFailure()) want->drop(dir.path);
}

INSTANTIATE_TEST_SUITE_P(Databases, MoveLoad, test_support::each_database(), test_support::db_case_name);

}  // namespace

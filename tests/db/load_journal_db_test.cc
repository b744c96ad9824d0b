// The load journal (-u) against the real databases: a stream is loaded once.
// Each test runs the cron pipeline
//     kavro_flow -u -l -c -i subscribers.txt FILES... | mariadb billing
// or its like for psql and sqlite3 (--dialect), the first ones against each of the
// three databases
// with the clock fixed by faketime and looks at the tables as an operator would:
// a replay in any form fails the pipeline and leaves every table as it was.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ftio/writer.h"
#include "load_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::db_kind;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::hex_bytes;
using test_support::hour_flows;
using test_support::morning;
using test_support::next_hour_flows;
using test_support::noon;
using test_support::run_cmd;
using test_support::sh_quote;

class JournalTest : public test_support::load_test {
 protected:
  explicit JournalTest(db_kind k) : load_test("kavro_journal_", k) {}

  // The words after kavro_flow's options, each quoted.
  static std::string words(const std::vector<std::string>& files) {
    std::string s;
    for (const std::string& f : files) s += " " + sh_quote(f);
    return s;
  }

  // kavro_flow OPTIONS -i TABLE FILES... | CLIENT, at `when`.
  cmd_result load(const std::vector<std::string>& files, const std::string& options = "-u -l -c",
                  std::int64_t when = morning) {
    return run_cmd(kavro_flow_at(when) + " " + options + " -i " + sh_quote(table) + words(files) + " | " + db_client());
  }

  // The file column's bytes in upper-case hexadecimal, as SQL.
  std::string hex_file() const { return database().hex_of("file"); }

  // Every table the runs write, as text: what must not change when a run is refused.
  std::string tables() {
    std::string all = table_names();
    if (all.find("flowstat_05032019") != std::string::npos)
      all += query("SELECT cur_time, ip, abon_id, octets, packets FROM flowstat_05032019 ORDER BY cur_time, ip");
    all += query("SELECT abon_id, last_time, octets, packets FROM flowcache ORDER BY abon_id");
    if (all.find("flowload") != std::string::npos)
      all += query("SELECT stream_id, " + hex_file() +
                   ", flows, octets, packets, first_flow, last_flow, load_time FROM flowload ORDER BY load_time, " +
                   hex_file());
    return all;
  }

  std::string stream_id_of(const std::string& file) {
    std::string id = query("SELECT stream_id FROM flowload WHERE " + hex_file() + " = '" + hex_bytes(file, true) + "'");
    if (!id.empty()) id.pop_back();
    return id;
  }
};

// The tests run against each database.
class LoadJournal : public JournalTest, public ::testing::WithParamInterface<db_kind> {
 protected:
  LoadJournal() : JournalTest(GetParam()) {}
};

// The tests of what MariaDB alone shows: its lock waits, its packet limit.
class LoadJournalMariaDb : public JournalTest {
 protected:
  LoadJournalMariaDb() : JournalTest(db_kind::mariadb) {}
};

TEST_P(LoadJournal, AStreamIsLoadedOnceInAnyFormOrCompany) {
  const std::string hour = stream("hour.ft", hour_flows);
  const std::string next = stream("next.ft", next_hour_flows);
  cmd_result r = load({hour});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = stream_id_of(hour);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(query("SELECT " + hex_file() + ", flows, octets, packets, first_flow, last_flow, load_time FROM flowload"),
            hex_bytes(hour, true) + "\t4\t703799\t530\t1551776400\t1551779999\t1551780000\n");
  EXPECT_EQ(query("SELECT ip, abon_id, octets, packets FROM flowstat_05032019 ORDER BY ip"),
            "167772163\t7\t700000\t500\n167772165\t7\t2000\t15\n167772168\t9\t800\t6\n");
  EXPECT_EQ(query("SELECT abon_id, octets FROM flowcache"), "7\t700000\n");
  const std::string loaded = tables();

  struct replay {
    const char* what;
    std::string command;
  };
  const std::string flow = kavro_flow_at(noon) + " -u -l -c -i " + sh_quote(table);
  const replay replays[] = {
      {"the same file again", flow + words({hour})},
      {"copied under another name", "cp " + sh_quote(hour) + " " + sh_quote(tmp() / "copy.ft") + " && " + flow +
                                        words({(tmp() / "copy.ft").string()})},
      {"re-compressed", flow + words({stream("hour.z6.ft", hour_flows, "-z 6")})},
      {"in the other byte order", flow + words({stream("hour.big.ft", hour_flows, "-b big")})},
      {"on standard input", flow + " < " + sh_quote(hour)},
      {"after a new file in one run", flow + words({next, hour})},
      {"before a new file in one run", flow + words({hour, next})},
  };
  for (const replay& c : replays) {
    SCOPED_TRACE(c.what);
    r = run_cmd(c.command + " | " + db_client());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(test_support::duplicate_stream_error(kind(), id)), std::string::npos) << r.err;
    EXPECT_EQ(tables(), loaded);
  }

  // The same new flows twice in one run (a file and its copy): refused before any
  // SQL is written.
  const std::string next_copy = next + ".copy";
  std::filesystem::copy_file(next, next_copy);
  r = run_cmd(flow + words({next, next_copy}) + " | " + db_client());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kavro_flow: " + next_copy + ": the same flows as " + next + ", named before it in this run"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tables(), loaded);

  // New flows alone are loaded, and then refused in turn.
  r = load({next}, "-u -l -c", noon);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query("SELECT " + hex_file() +
                  ", flows, octets, packets, first_flow, last_flow, load_time FROM flowload ORDER BY load_time"),
            hex_bytes(hour, true) + "\t4\t703799\t530\t1551776400\t1551779999\t1551780000\n" + hex_bytes(next, true) +
                "\t2\t905000\t704\t1551780000\t1551783599\t1551783600\n");
  EXPECT_EQ(query("SELECT cur_time, ip, octets FROM flowstat_05032019 WHERE cur_time = 1551783600 ORDER BY ip"),
            "1551783600\t167772165\t900000\n1551783600\t167772168\t5000\n");
  const std::string both = tables();
  r = load({next}, "-u -l -c", noon);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(tables(), both);
}

// Either table alone is loaded once too; a file with no flows is no load.
TEST_P(LoadJournal, CacheAloneOrArchiveAloneIsLoadedOnceAndAnEmptyFileIsNoLoad) {
  const std::string hour = stream("hour.ft", hour_flows);
  const std::string empty = stream("empty.ft", "srcaddr dstaddr octets packets\n");
  struct option_case {
    const char* options;
    const char* shown;  // the tables after the first run
  };
  const option_case cases[] = {
      {"-u -c", "flowcache\nflowload\n"},
      {"-u -l", "flowcache\nflowload\nflowstat_05032019\n"},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.options);
    query("DROP TABLE IF EXISTS flowload; DROP TABLE IF EXISTS flowstat_05032019; DELETE FROM flowcache;");
    cmd_result r = load({empty, hour}, c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(table_names(), c.shown);
    EXPECT_EQ(query("SELECT " + hex_file() + ", flows FROM flowload"), hex_bytes(hour, true) + "\t4\n");
    const std::string loaded = tables();
    r = load({hour}, c.options, noon);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(test_support::duplicate_stream_error(kind(), stream_id_of(hour))), std::string::npos) << r.err;
    EXPECT_EQ(tables(), loaded);
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowstat_05032019"), "3\n");
}

// A second client loading a stream while the first's transaction is still open
// waits for the first's row of it, and fails on the key once the first commits.
TEST_F(LoadJournalMariaDb, TwoClientsAtOnceOnlyOneCommits) {
  const std::string hour = stream("hour.ft", hour_flows);
  const fs::path sql = tmp() / "hour.sql";
  const fs::path held = tmp() / "held.sql";
  cmd_result r = run_cmd(frozen_clock(morning) + flow_cmd() + " -u -l -c -i " + sh_quote(table) + words({hour}) +
                         " > " + sh_quote(sql));
  ASSERT_EQ(r.status, 0) << r.err;
  // The first client holds its transaction open until the second waits on its
  // journal row (or for at most a minute: then the second finds the row committed).
  // The second starts once the first's journal row is in, as a dirty read sees it
  // (a transaction's modified rows alone may be those of the archive table's
  // creation). Only this test's connections count: other tests share the server.
  const std::string poll = db_client() + " -N -B -e ";
  const auto until_one = [&](const std::string& query_text) {
    return "for i in $(seq 600); do [ \"$(" + poll + sh_quote(query_text) +
           " 2>/dev/null)\" = 1 ] && break; sleep 0.1; done; ";
  };
  const std::string second_waits =
      "SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p "
      "ON p.ID = t.trx_mysql_thread_id WHERE p.DB = '" +
      db() + "' AND t.trx_state = 'LOCK WAIT'";
  const std::string first_row_in =
      "SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED; SELECT COUNT(*) FROM " + db() + ".flowload";
  r = run_cmd("grep -v '^COMMIT;$' " + sh_quote(sql) + " > " + sh_quote(held) + " && { cat " + sh_quote(held) + "; " +
              until_one(second_waits) + "echo 'COMMIT;'; } | " + db_client() + " > " + sh_quote(tmp() / "first.out") +
              " 2>&1 & first=$!; " + until_one(first_row_in) + db_client() + " < " + sh_quote(sql) + " > " +
              sh_quote(tmp() / "second.out") + " 2>&1; second=$?; wait $first; echo \"$? $second\"");
  EXPECT_EQ(r.out, "0 1\n") << test_support::read_file(tmp() / "first.out")
                            << test_support::read_file(tmp() / "second.out") << r.err;
  EXPECT_NE(test_support::read_file(tmp() / "second.out").find("Duplicate entry"), std::string::npos)
      << test_support::read_file(tmp() / "second.out");
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowload"), "1\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowstat_05032019"), "3\n");
}

// Names of any bytes but NUL and '/', named or found below a directory: loaded,
// and the file column holds exactly their bytes.
TEST_P(LoadJournal, HostileFileNamesAreKeptByteForByte) {
  const std::vector<std::string> names = {
      "it's.ft",
      "say \"hi\".ft",
      "back\\slash\\'.ft",
      "new\nline.ft",
      "x'); DROP TABLE flowcache; --.ft",
      "\x80\xfe\xff \xc3\x28 latin1 \xe9.ft",
      "tab\tand\r\x01\x7f.ft",
  };
  fs::create_directories(tmp() / "found");
  std::vector<std::string> named, expect;
  for (std::size_t i = 0; i < names.size(); ++i) {
    named.push_back(stream(names[i], test_support::many_flows(1, static_cast<int>(i))));
    expect.push_back(named.back());
    const std::string below = test_support::text2flow(tmp(), "found/" + names[i],
                                                      test_support::many_flows(1, 100 + static_cast<int>(i)), "-z 1")
                                  .string();
    expect.push_back(below);
  }
  for (const auto& [files, what] :
       {std::pair{named, "named"}, std::pair{std::vector{(tmp() / "found").string()}, "below a directory"}}) {
    SCOPED_TRACE(what);
    const cmd_result r = load(files, "-u -c", what == std::string("named") ? morning : noon);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<std::string> hexes;
  for (const std::string& e : expect) hexes.push_back(hex_bytes(e, true));
  std::sort(hexes.begin(), hexes.end());
  std::string want;
  for (const std::string& h : hexes) want += h + "\n";
  EXPECT_EQ(query("SELECT " + hex_file() + " FROM flowload ORDER BY " + hex_file()), want);
  EXPECT_EQ(query("SELECT COUNT(*) FROM flowcache"), "0\n");  // the table is there still
}

// One flow from a local address at `unix_secs`, in a stream of its own at `path`.
void one_flow_stream(const fs::path& path, std::uint32_t unix_secs) {
  const ft::record_layout& l = *ft::find_layout(5);
  std::vector<std::uint8_t> r(l.size);
  const auto put = [&](ft::field f, std::uint32_t v) { std::memcpy(&r[l.offset(f)], &v, 4); };
  put(ft::field::srcaddr, 0x0A000003);  // 10.0.0.3, subscriber 7
  put(ft::field::dstaddr, 0x08080808);
  put(ft::field::doctets, 1000);
  put(ft::field::dpkts, 1);
  put(ft::field::unix_secs, unix_secs);  // distinct flows: distinct streams
  ft::result<ft::writer> w =
      ft::writer::open(kavro::unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)), {});
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE(w->write(r.data()).ok());
  ASSERT_TRUE(w->close().ok());
}

// Journal rows of long names pass the server's 16 MiB packet limit in one
// statement (10,000 names of 1,000 bytes: 20.8 MB, and the server drops the
// connection); cut by bytes, every statement is taken.
TEST_F(LoadJournalMariaDb, TenThousandLongNamesInOneRun) {
  ASSERT_EQ(query("SELECT @@max_allowed_packet"), "16777216\n");  // the server's default
  struct example {
    std::size_t files, name_bytes;
  };
  for (const example e : {example{10000, 1000}, example{2500, 4000}}) {
    SCOPED_TRACE(e.name_bytes);
    query("DROP TABLE IF EXISTS flowload; DELETE FROM flowcache;");
    // Folders of 200-byte names, each file's name filling its path up to name_bytes.
    const fs::path top = tmp() / ("long" + std::to_string(e.name_bytes));
    fs::path folder = top;
    while (folder.string().size() + 1 + 200 + 1 + 40 < e.name_bytes) folder /= std::string(200, 'd');
    fs::create_directories(folder);
    for (std::size_t i = 0; i < e.files; ++i) {
      std::string name = "ft-" + std::to_string(100000 + i) + "-";
      name.resize(e.name_bytes - folder.string().size() - 1, 'f');
      one_flow_stream(folder / name, static_cast<std::uint32_t>(1551776400 + i));
      if (HasFatalFailure()) return;
    }
    const cmd_result r = load({top.string()}, "-u -c");
    ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() -
                                           std::min<std::size_t>(r.err.size(), 600));  // the client's last words
    EXPECT_EQ(query("SELECT COUNT(*), MIN(LENGTH(file)), MAX(LENGTH(file)), SUM(flows), "
                    "MIN(first_flow), MAX(last_flow) FROM flowload"),
              std::to_string(e.files) + "\t" + std::to_string(e.name_bytes) + "\t" + std::to_string(e.name_bytes) +
                  "\t" + std::to_string(e.files) + "\t1551776400\t" + std::to_string(1551776400 + e.files - 1) + "\n");
    const std::string last = (folder / ("ft-" + std::to_string(100000 + e.files - 1) + "-")).string();
    EXPECT_EQ(query("SELECT COUNT(*) FROM flowload WHERE LEFT(file, " + std::to_string(last.size()) + ") = X'" +
                    hex_bytes(last) + "'"),
              "1\n");
    EXPECT_EQ(query("SELECT abon_id, octets FROM flowcache"), "7\t" + std::to_string(1000 * e.files) + "\n");
    fs::remove_all(top);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, LoadJournal, test_support::each_database(), test_support::db_case_name);

}  // namespace

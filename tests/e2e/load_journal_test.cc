// The load journal (-u) as a pipeline sees it, without a database: the row each
// input gets, with the same identity however the flows are stored or read, and
// the runs refused before any SQL is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kavro_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::flow_cmd;
using test_support::frozen_clock;
using test_support::run_cmd;
using test_support::sh_quote;

class LoadJournalRun : public test_support::program_test {
 protected:
  void SetUp() override { set_up_frozen_runs("count: 1\n167772161-1\n"); }

  cmd_result flow(const std::string& args) const {
    return test_support::run_flow_at("-i " + sh_quote(table) + " " + args);
  }
};

// n flows, each second one local, with times that are not in order.
std::string timed_flows(int n) {
  std::string t = "srcaddr,dstaddr,doctets,dpkts,unix_secs\n";
  for (int i = 0; i < n; ++i)
    t += (i % 2 ? "10.0.0.1" : "1.2.3.4") + std::string(",8.8.8.8,") + std::to_string(1000 + i % 977) + "," +
         std::to_string(1 + i % 13) + "," + std::to_string(1551776400 + (i % 3600) * 7919 % 3600) + "\n";
  return t;
}

// The journal rows of a run's SQL, each as "ID NUMBERS", without its file name:
// the lines "('ID',X'NAME',NUMBERS)," or ...";".
std::vector<std::string> journal_rows(const std::string& sql) {
  std::vector<std::string> rows;
  std::istringstream lines(sql);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("('") || line.size() < 40 || line.compare(34, 4, "',X'") != 0) continue;
    const std::size_t numbers = line.find("',", 38) + 2;
    const std::size_t end = line.rfind(')');
    rows.push_back(line.substr(2, 32) + " " + line.substr(numbers, end - numbers));
  }
  return rows;
}

TEST_F(LoadJournalRun, IdentityIsThatOfTheFlowsHoweverStoredOrRead) {
  constexpr int n = 6 * 65536 + 1;  // plain, more than the 16 MiB from which a stream is cut into ranges
  const std::string text = timed_flows(n);
  const fs::path plain = test_support::text2flow(dir, "plain.ft", text);
  ASSERT_GT(fs::file_size(plain), std::uintmax_t{16} << 20);
  const fs::path z6 = test_support::text2flow(dir, "z6.ft", text, "-z 6");
  const fs::path big = test_support::text2flow(dir, "big.ft", text, "-b big -z 1");
  const fs::path shorter = test_support::text2flow(dir, "shorter.ft", timed_flows(n - 1));

  const cmd_result one = flow("-u -c -j 1 " + sh_quote(plain));
  ASSERT_EQ(one.status, 0) << one.err;
  const std::vector<std::string> want = journal_rows(one.out);
  ASSERT_EQ(want.size(), 1u) << one.out;
  // flows, octets, packets, first and last flow, load time.
  std::uint64_t octets = 0, packets = 0;
  for (int i = 0; i < n; ++i) {
    octets += 1000 + i % 977;
    packets += 1 + i % 13;
  }
  EXPECT_EQ(want[0].substr(33), std::to_string(n) + "," + std::to_string(octets) + "," + std::to_string(packets) +
                                    ",1551776400,1551779999," + std::to_string(test_support::run_time));

  const std::string reads[] = {
      "-j 15 " + sh_quote(plain),    // in ranges, by several threads
      "-j 15 < " + sh_quote(plain),  // standard input, a regular file: in ranges too
      "-j 15 - < " + sh_quote(plain),
      "< /dev/stdin",            // a pipe, read whole (below)
      "-j 15 " + sh_quote(z6),   // compressed
      "-j 15 " + sh_quote(big),  // the other byte order, compressed
  };
  for (const std::string& args : reads) {
    SCOPED_TRACE(args);
    const cmd_result r =
        args == "< /dev/stdin"
            ? run_cmd("cat " + sh_quote(plain) + " | " + frozen_clock() + flow_cmd() + " -u -c -i " + sh_quote(table))
            : flow("-u -c " + args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(journal_rows(r.out), want);
  }
  const cmd_result r = flow("-u -c -j 15 " + sh_quote(shorter));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(journal_rows(r.out).size(), 1u);
  EXPECT_NE(journal_rows(r.out)[0].substr(0, 32), want[0].substr(0, 32));
}

TEST_F(LoadJournalRun, RefusedRunsWriteNothing) {
  fs::create_directories(dir / "new");
  const fs::path s = test_support::text2flow(dir, "new/s.ft", timed_flows(3));
  const fs::path copy = dir / "copy.ft";
  fs::copy_file(s, copy);
  const std::string id = journal_rows(flow("-u -l " + sh_quote(s)).out).at(0).substr(0, 32);
  struct refusal {
    std::string args, err;
  };
  const refusal cases[] = {
      {"-u " + sh_quote(s),
       "kavro_flow: -u needs -l or -c: nothing would be loaded\nTry 'kavro_flow --help' for more information.\n"},
      {"-u -j 2 -l -c " + sh_quote(s) + " " + sh_quote(copy),
       "kavro_flow: " + copy.string() + ": the same flows as " + s.string() + ", named before it in this run (stream " +
           id + "): a stream is loaded once\n"},
      {"-u -c " + sh_quote(dir / "new") + " " + sh_quote(copy),  // found below a directory, then a copy named
       "kavro_flow: " + copy.string() + ": the same flows as " + s.string() + ", named before it in this run (stream " +
           id + "): a stream is loaded once\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.args);
    const cmd_result r = flow(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace

// The real kavro_flow meeting faults of its surroundings: standard input that cannot
// be read or stops half way, standard output that fails, a subscriber table that
// cannot be read, too little memory. Each gives one clear line on standard error, a
// non-zero status and no SQL text on standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kavro_test.h"

namespace {

namespace fs = std::filesystem;
using test_support::cmd_result;
using test_support::flow_cmd;
using test_support::many_flows;
using test_support::run_cmd;
using test_support::sh_quote;
using test_support::text2flow;

const std::string table_text = "count: 3\n167772165-7\n167772163-7\n167772168-9\n";

struct fault_case {
  std::string what;
  std::string command;  // a bash command line
  int status;
  std::string err;  // all of standard error
};

void expect_clean_failure(const fault_case& c) {
  SCOPED_TRACE(c.what + ": " + c.command);
  const cmd_result r = run_cmd(c.command);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
}

class Faults : public test_support::program_test {
 protected:
  Faults() { write_table(table_text); }

  // 40,000 addresses: 2.5 MB plain, more than a pipe holds; its SQL is over 1 MB.
  fs::path big = text2flow(dir, "big.ft", many_flows(40000));
  fs::path big_z = text2flow(dir, "bigz.ft", many_flows(40000), "-z 6");
  // A few addresses: the SQL fits in the output buffer and is written only at the end.
  fs::path small = text2flow(dir, "small.ft", many_flows(3));

  static std::string flow(const std::string& args) { return flow_cmd() + " " + args; }

  // 300,000 addresses (past the point where the flat index is taken) and as many
  // subscribers: tens of megabytes of tables. The run of one stream of them.
  std::string run_of_300000_addresses() {
    std::string t = "count: 300000\n";
    for (int i = 0; i < 300000; ++i) t += std::to_string(0x0A000000 + i) + "-" + std::to_string(i) + "\n";
    const fs::path huge_table = file("huge.txt", t);
    const fs::path s = text2flow(dir, "s.ft", many_flows(300000));
    if (s.empty()) return {};
    return flow("-l -c -i " + sh_quote(huge_table)) + " < " + sh_quote(s);
  }
};

TEST_F(Faults, StandardInputThatFailsOrStopsHalfWayFailsWithOneLineAndNoSql) {
  ASSERT_FALSE(big.empty() || big_z.empty() || small.empty());
  const std::string run = flow("-l -c -i " + sh_quote(table));
  const auto size = fs::file_size(big);
  const std::string cut_record = "kavro_flow: stream ends inside a record (input cut short)\n";
  const std::vector<fault_case> cases = {
      {"a directory as standard input", run + " < " + sh_quote(dir.path), 1,
       "kavro_flow: read(): Is a directory; ftio_init(): failed\n"},
      {"standard input closed", run + " <&-", 1, "kavro_flow: standard input: Bad file descriptor\n"},
      {"a plain stream whose pipe closes inside a record",
       "head -c " + std::to_string(size / 2 + 5) + " " + sh_quote(big) + " | " + run, 1, cut_record},
      {"a plain stream whose pipe closes after a whole record (the header counts them)",
       "head -c " + std::to_string(size - 64 * 100) + " " + sh_quote(big) + " | " + run, 1,
       "kavro_flow: number of records differs from the flow count in the finished header\n"},
      {"a compressed stream whose pipe closes half way",
       "head -c " + std::to_string(fs::file_size(big_z) / 2) + " " + sh_quote(big_z) + " | " + run, 1,
       "kavro_flow: compressed stream ends before its end marker and checksum (input cut short)\n"},
      {"a writer killed half way",
       "{ head -c " + std::to_string(size / 3) + " " + sh_quote(big) + "; kill -KILL $BASHPID; } | " + run, 1,
       cut_record},
  };
  for (const fault_case& c : cases) expect_clean_failure(c);
}

TEST_F(Faults, StandardOutputThatFailsIsAWriteErrorOfStatus1) {
  ASSERT_FALSE(big.empty() || small.empty());
  const std::string closed = (dir / "closed").string();
  struct out_case {
    std::string what, redirect, err;
  };
  const std::vector<out_case> cases = {
      {"/dev/full", " > /dev/full", "No space left on device"},
      {"standard output closed", " >&-", "Bad file descriptor"},
      // The reader is gone before the run starts: every write meets a closed pipe.
      {"a pipe whose reader is gone", " | { exec <&-; : > " + sh_quote(closed) + "; }", "Broken pipe"},
  };
  for (const out_case& c : cases) {
    for (const fs::path& s : {small, big}) {
      SCOPED_TRACE(c.what + " < " + s.filename().string());
      fs::remove(closed);
      // For the closed pipe, standard input arrives only once the reader has gone.
      const std::string input =
          c.what.starts_with("a pipe")
              ? "{ until [ -e " + sh_quote(closed) + " ]; do sleep 0.01; done; cat " + sh_quote(s) + "; } | "
              : "";
      const std::string tail = input.empty() ? " < " + sh_quote(s) : "";
      const cmd_result r = run_cmd(input + "timeout 120 " + flow("-l -c -i " + sh_quote(table)) + tail + c.redirect);
      // With pipefail the pipeline's status is kavro_flow's (the reader succeeds).
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "kavro_flow: write error on standard output: " + c.err + "\n");
    }
  }
}

TEST_F(Faults, TableThatCannotBeReadFailsNamingItAndWritesNoSql) {
  ASSERT_FALSE(small.empty());
  const fs::path locked = file("locked.txt", table_text);
  fs::permissions(locked, fs::perms::none);
  const fs::path locked_dir = dir / "locked";
  fs::create_directory(locked_dir);
  test_support::write_file(locked_dir / "t.txt", table_text);
  fs::permissions(locked_dir, fs::perms::none);
  const std::string tail = " < " + sh_quote(small);
  std::vector<fault_case> cases = {
      {"a directory", flow("-l -c -i " + sh_quote(dir.path)) + tail, 255,
       "kavro_flow: Error open file " + dir.path.string() + ": Is a directory\n"},
      // Opens, but reading fails (EIO): nothing is mapped at offset 0.
      {"a file whose reading fails", flow("-l -c -i /proc/self/mem") + tail, 2,
       "kavro_flow: error reading /proc/self/mem: Input/output error\n"},
  };
  // Permissions bind only those who are not root; root runs the program as nobody,
  // a copy of it in this test's folder opened to all, since the build's folder may
  // lie below one that nobody cannot enter (a checkout in /root).
  std::string as_user;
  fs::path program = KAVRO_FLOW_BIN;
  if (geteuid() == 0 && run_cmd("command -v setpriv").status == 0) {
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    program = dir / "kavro_flow";
    fs::copy_file(KAVRO_FLOW_BIN, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir.path,
                    fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  if (geteuid() != 0 || !as_user.empty()) {
    const std::string run = as_user + flow_cmd(program) + " -l -c -i ";
    cases.push_back({"a file without read permission", run + sh_quote(locked) + tail, 255,
                     "kavro_flow: Error open file " + locked.string() + ": Permission denied\n"});
    cases.push_back({"a file in a folder without search permission", run + sh_quote(locked_dir / "t.txt") + tail, 255,
                     "kavro_flow: Error open file " + (locked_dir / "t.txt").string() + ": Permission denied\n"});
  }
  for (const fault_case& c : cases) expect_clean_failure(c);
  fs::permissions(locked_dir, fs::perms::owner_all);
  KAVRO_NEED(geteuid() != 0 || !as_user.empty(),
             "setpriv to run the permission cases as nobody (apt-get install util-linux)");
}

// A table "file" that never ends, or holds no table, is refused from its first
// bytes: reading stops long before memory could run out (the address space is
// limited to 64 MiB here, so a run that kept the text would fail otherwise; not
// under a sanitizer or valgrind, which need more for themselves).
TEST_F(Faults, TableThatNeverEndsIsRefusedFromItsFirstBytes) {
  ASSERT_FALSE(small.empty());
  const bool limited = !KAVRO_SANITIZED && test_support::flow_wrapper().empty();
  const std::string limit = std::string(limited ? "ulimit -v 65536; " : "") + "timeout 60 ";
  const std::string tail = " < " + sh_quote(small);
  const std::vector<fault_case> cases = {
      {"random bytes", limit + flow("-l -c -i /dev/urandom") + tail, 2,
       "kavro_flow: /dev/urandom:1: file must contain 'count: N' in header\n"},
      {"zeros", limit + flow("-l -c -i /dev/zero") + tail, 2,
       "kavro_flow: /dev/zero:1: file must contain 'count: N' in header\n"},
      {"a good header, then zeros", limit + flow("-l -c -i <(printf 'count: 5\\n'; cat /dev/zero)") + tail, 2,
       "kavro_flow: /dev/fd/63:2: ip of entry 1 expected, found '\\x00'\n"},
      {"a header whose count never comes", limit + flow("-l -c -i <(printf 'count:'; yes ' ')") + tail, 2,
       "kavro_flow: /dev/fd/63:1: file must contain 'count: N' in header (no count within its first 4096 "
       "bytes)\n"},
  };
  for (const fault_case& c : cases) expect_clean_failure(c);
}

// Fifteen inputs on fifteen threads need little memory, and little address space:
// each thread's own malloc arena (64 MiB reserved) and an 8 MiB stack used to take
// a limit of 64 MiB, which a run of one thread is far from.
TEST_F(Faults, ManyThreadsFitASmallAddressSpace) {
  if (KAVRO_SANITIZED) GTEST_SKIP() << "a sanitizer build reserves terabytes of address space";
  if (!test_support::flow_wrapper().empty()) GTEST_SKIP() << "runs under " << test_support::flow_wrapper();
  std::string files;
  for (int k = 0; k < 15; ++k)
    files += " " + sh_quote(text2flow(dir, "f" + std::to_string(k) + ".ft", many_flows(2000, k * 2000)));
  const cmd_result r = run_cmd("ulimit -v 65536; " + flow("-l -c -j 15 -i " + sh_quote(table) + files));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("COMMIT;\n"));
}

// A file size limit (ulimit -f) is a write error like a full disk: one line and
// status 1, not a death by SIGXFSZ halfway through a row.
TEST_F(Faults, FileSizeLimitIsAWriteError) {
  ASSERT_FALSE(big.empty());
  const cmd_result r = run_cmd("ulimit -f 64; " + flow("-l -c -i " + sh_quote(table)) + " < " + sh_quote(big) + " > " +
                               sh_quote(dir / "out.sql"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kavro_flow: write error on standard output: File too large\n");
}

// Too little memory for the run: from limits that refuse the address index to limits
// that refuse the growth of the tables, every run either succeeds whole or fails with
// one line and no SQL; some limit in the sweep does fail through an allocation, and
// once a limit is enough every larger one is too. More memory never fails a run: a
// flat index that cannot be mapped leaves the hash form in place, and the threads
// are as many as memory allows, each worker beside the first only with its stack
// and its read block and what it leaves the rest of the run.
TEST_F(Faults, TooLittleMemoryFailsWithOneLineAndMoreNeverDoes) {
  if (KAVRO_SANITIZED) GTEST_SKIP() << "a sanitizer build reserves terabytes of address space";
  if (!test_support::flow_wrapper().empty()) GTEST_SKIP() << "runs under " << test_support::flow_wrapper();
  const std::string huge = run_of_300000_addresses();
  // Many small files, for many threads each with little to do.
  const fs::path one = text2flow(dir, "one.ft", many_flows(2));
  ASSERT_FALSE(huge.empty() || one.empty());
  const fs::path many = dir / "many";
  fs::create_directory(many);
  for (int k = 0; k < 10000; ++k) fs::copy_file(one, many / ("f" + std::to_string(10000 + k) + ".ft"));
  struct sweep_case {
    std::string what, command;
    int from_mb, to_mb, step_mb;
  };
  const std::string small_files = flow("-l -c -i " + sh_quote(table));
  const std::vector<sweep_case> cases = {
      {"one stream of 300,000 addresses", huge, 20, 400, 4},
      // 14000 KB passed, 18000 to 28000 failed ("out of memory for the read buffers"), 32000 passed.
      {"10,000 small files, default -j", small_files + " " + sh_quote(many), 8, 96, 2},
      // Every limit up to 80000 KB failed.
      {"10,000 small files, -j 1024", small_files + " -j 1024 " + sh_quote(many), 8, 120, 2},
  };
  for (const sweep_case& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.command);
    const cmd_result whole = run_cmd(c.command);
    ASSERT_EQ(whole.status, 0) << whole.err;
    int out_of_memory = 0, succeeded = 0;
    for (int mb = c.from_mb; mb <= c.to_mb; mb += c.step_mb) {
      SCOPED_TRACE("ulimit -v " + std::to_string(mb * 1024));
      const cmd_result r = run_cmd("ulimit -v " + std::to_string(mb * 1024) + "; " + c.command);
      if (r.status == 0) {
        EXPECT_EQ(r.out.size(), whole.out.size());  // the clock may differ, not the size
        ++succeeded;
        continue;
      }
      EXPECT_EQ(succeeded, 0) << "failed with more memory than a run that succeeded: " << r.err;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      // Or the listing's own words, when a directory cannot be read for memory.
      const bool memory = r.err == "kavro_flow: out of memory\n" ||
                          r.err == "kavro_flow: " + many.string() + ": Cannot allocate memory\n";
      EXPECT_TRUE(memory) << r.err;
      out_of_memory += memory;
    }
    EXPECT_GT(out_of_memory, 0) << "no limit in the sweep failed an allocation";
    EXPECT_GT(succeeded, 0) << "no limit in the sweep was enough";
  }
}

// Whether a limit is enough does not depend on how the run's threads ran: half a
// MiB above the least limit that was enough (found to 256 KiB), runs again are all
// enough, and half a MiB below it, none is. The threads' shares of the pieces differ
// from run to run; what a run under a limit needs must not (it varied by some MiB).
TEST_F(Faults, WhetherALimitIsEnoughIsTheSameInEveryRun) {
  if (KAVRO_SANITIZED) GTEST_SKIP() << "a sanitizer build reserves terabytes of address space";
  if (!test_support::flow_wrapper().empty()) GTEST_SKIP() << "runs under " << test_support::flow_wrapper();
  const std::string huge = run_of_300000_addresses();
  ASSERT_FALSE(huge.empty());
  const auto enough = [&](int kb) { return run_cmd("ulimit -v " + std::to_string(kb) + "; " + huge).status == 0; };
  int low = 16 << 10, high = 400 << 10;  // KiB: too little, enough
  ASSERT_FALSE(enough(low));
  ASSERT_TRUE(enough(high));
  while (high - low > 256) {
    const int mid = (low + high) / 2 / 256 * 256;
    (enough(mid) ? high : low) = mid;
  }
  for (int again = 0; again < 8; ++again) {
    EXPECT_TRUE(enough(high + 512)) << "ulimit -v " << high + 512 << " was not enough, " << high << " was";
    EXPECT_FALSE(enough(low - 512)) << "ulimit -v " << low - 512 << " was enough, " << low << " was not";
  }
}

// Descriptors as the limit allows (ulimit -n): a file is opened when its first
// piece is taken and closed after its last, its ranges share one descriptor, and
// the workers are no more than can each hold a file. Planning used to keep two
// descriptors per big file for the whole run, and the file named when they ran out
// was one that had been opened (bigl/h01, where h31 had failed).
TEST_F(Faults, EveryFileIsReadWithinTheDescriptorLimit) {
  if (!test_support::flow_wrapper().empty()) GTEST_SKIP() << "runs under " << test_support::flow_wrapper();
  for (int k = 1; k <= 600; ++k) {
    const std::string n = std::to_string(1000 + k);
    test_support::zero_stream(dir / "big600" / ("h" + n.substr(1)), test_support::ranged_records);
    if (k <= 40) test_support::zero_stream(dir / "bigl" / ("h" + n.substr(2)), test_support::ranged_records);
  }
  const fs::path one = text2flow(dir, "one.ft", many_flows(2));
  ASSERT_FALSE(one.empty());
  fs::create_directory(dir / "small2k");
  for (int k = 0; k < 2000; ++k) fs::copy_file(one, dir / "small2k" / ("f" + std::to_string(10000 + k) + ".ft"));
  struct limit_case {
    std::string limit, args;  // ulimit -n N; kavro_flow -v -l -c -i T ARGS
    std::string files_read;
  };
  const std::vector<limit_case> cases = {
      {"ulimit -n 64", "-j 64 bigl", "40 files read"},
      {"ulimit -n 1024", "-j 1024 big600", "600 files read"},
      {"ulimit -n 8", "-j 1024 small2k", "2000 files read"},
      {"ulimit -n 6", "-j 64 bigl", "40 files read"},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.limit + "; kavro_flow " + c.args);
    const cmd_result r = run_cmd("cd " + sh_quote(dir.path) + " && " + c.limit + " && " +
                                 flow("-v -l -c -i " + sh_quote(table) + " " + c.args));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("COMMIT;\n"));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.files_read), std::string::npos) << r.err;
  }
}

}  // namespace

// Files and directories named on the command line: the result is that of the
// streams joined in operand order into one stream, whatever the threads do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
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

std::string q(const fs::path& p) { return sh_quote(p); }

const std::string columns = "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n";

std::string dotted(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

std::string flow_line(std::uint32_t src, std::uint32_t dst, std::uint64_t octets, std::uint64_t packets) {
  return dotted(src) + "," + dotted(dst) + "," + std::to_string(octets) + "," + std::to_string(packets) + ",1,2,6\n";
}

// Forty subscribers: 100 + i has 10.0.0.(5 i), for i from 0 to 39.
std::string forty_subscribers() {
  std::string t = "count: 40\n";
  for (std::uint32_t i = 0; i < 40; ++i)
    t += std::to_string(0x0A000000u + i * 5) + "-" + std::to_string(100 + i) + "\n";
  return t;
}

class Operands : public test_support::program_test {
 protected:
  void SetUp() override { set_up_frozen_runs(forty_subscribers(), "table.txt"); }

  // A stream made from flow lines (without the column line) with text2flow options.
  fs::path stream(const std::string& name, const std::string& flows, const std::string& opts = "") const {
    return program_test::stream(name, columns + flows, opts);
  }
  static cmd_result flow(const std::string& args) { return test_support::run_flow_at(args); }

  // Each list of flows as its own stream (with the given text2flow options), and
  // all of them joined as one plain stream: kavro_flow must say the same of both,
  // with any number of threads.
  void expect_same_as_joined(const std::vector<std::string>& parts, const std::vector<std::string>& opts) {
    const fs::path t = table;
    std::string joined, names;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      joined += parts[i];
      names += " " + q(stream("part" + std::to_string(i) + ".ft", parts[i], opts[i % opts.size()]));
    }
    const fs::path all = stream("joined.ft", joined);
    const cmd_result want = flow("-l -c -i " + q(t) + " < " + q(all));
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char* j : {"-j 1", "-j 3", ""}) {
      SCOPED_TRACE(j);
      const cmd_result got = flow(std::string("-l -c ") + j + " -i " + q(t) + names);
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.out, want.out);
    }
  }
};

constexpr std::uint32_t local(std::uint32_t k) { return 0x0A000000u + k; }
constexpr std::uint32_t remote = 0x08080808u;

TEST_F(Operands, OrdersThatBreakACarelessMergeCountAsTheJoinedStream) {
  const std::vector<std::string> parts = {
      flow_line(local(200), remote, 1000, 1) + flow_line(remote, local(100), 600000, 2),
      "",                                                                        // a stream of no flow
      flow_line(remote, remote, 5, 5) + flow_line(1, 2, 3, 4),                   // no local flow
      flow_line(local(50), remote, 7, 7) + flow_line(local(200), remote, 1, 1),  // lower key, late
      flow_line(local(10), local(50), 9, 9) + flow_line(local(300), remote, 600000, 1),
      flow_line(local(300), remote, 1, 1) + flow_line(local(5), remote, 2, 2),  // first in two files
  };
  expect_same_as_joined(parts, {"", "-z 6", "-b big", "-V 7 -z 1", "-V 1005 -b big -z 9"});
}

TEST_F(Operands, RandomStreamsInEveryFormOfFileCountAsTheJoinedStream) {
  // 32-bit draws, the same sequence as std::mt19937 started from the same number.
  std::independent_bits_engine<std::mt19937, 32, std::uint32_t> rng(20261221);
  std::vector<std::string> parts(9);
  for (std::string& p : parts) {
    const int n = static_cast<int>(rng() % 3000);
    for (int i = 0; i < n; ++i) {
      // A pool of addresses shared by all files, and some seen once.
      const std::uint32_t a = rng() % 4 == 0 ? local(rng() % (1u << 24)) : local(rng() % 400 * 3);
      const std::uint32_t octets = rng() % 2000000;
      if (rng() % 2 == 0)
        p += flow_line(a, remote + rng() % 100, octets, rng() % 50);
      else
        p += flow_line(remote, a, octets, rng() % 50);
    }
  }
  expect_same_as_joined(parts, {"", "-z 6", "-b big", "-b big -z 3", "-V 6"});
}

// A plain stream big enough to be read as ranges by several threads at once.
TEST_F(Operands, OneBigStreamReadInRangesIsStillOneStream) {
  std::independent_bits_engine<std::mt19937, 32, std::uint32_t> rng(7);
  std::string flows;
  for (int i = 0; i < 400000; ++i) {
    const std::uint32_t a = local(i % 7 == 0 ? rng() % (1u << 24) : rng() % 5000);
    flows += flow_line(i % 2 ? a : remote, i % 2 ? remote : a, rng() % 100000, 1);
  }
  const fs::path big = stream("big.ft", flows);
  ASSERT_GT(fs::file_size(big), std::uintmax_t{20} << 20);
  const fs::path t = table;
  const cmd_result one = flow("-l -c -j 1 -i " + q(t) + " " + q(big));
  ASSERT_EQ(one.status, 0) << one.err;
  for (const std::string& args : {"-j 15 " + q(big), "-j 4 < " + q(big), "- < " + q(big)}) {
    SCOPED_TRACE(args);
    const cmd_result many = flow("-l -c -i " + q(t) + " " + args);
    EXPECT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(many.out, one.out);
  }
}

TEST_F(Operands, DirectoriesGiveTheirFilesInPathOrder) {
  // Named so that the byte order of whole paths differs from a walk that sorts
  // each directory on its own ("a/z" after "a-b" after "a.b").
  const std::vector<std::pair<std::string, std::uint32_t>> files = {
      {"d/a/z", local(1)}, {"d/a-b", local(2)},   {"d/a.b", local(3)},       {"d/b/c/d", local(4)},
      {"d/B", local(5)},   {"d/tmp.x", local(6)}, {"d/a/tmpfile", local(7)}, {"d/.x.Ab12Cd", local(8)}};
  for (const auto& [name, ip] : files) {
    fs::create_directories((dir / name).parent_path());
    stream(name, flow_line(ip, remote, 1000, 1));
  }
  fs::create_directories(dir / "d/empty");
  // Reached twice: d/b/c/d is also d/link/c/d, and is read once.
  fs::create_directory_symlink(dir / "d/b", dir / "d/link");
  // Links to nothing: a collector's temporary name is never looked at; any other is said.
  fs::create_symlink(dir / "gone", dir / "d/tmp-gone");
  fs::create_symlink(dir / "gone", dir / "d/a/gone");
  const fs::path t = table;
  // The archive rows of a run, and its messages.
  const auto arrival = [&](const std::string& args) {
    const cmd_result r = flow("-l -i " + q(t) + " " + args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    for (std::size_t at = 0; (at = r.out.find("(1551780000,", at)) != std::string::npos; ++at)
      rows.push_back(r.out.substr(at, r.out.find(')', at) - at + 1));
    return std::make_pair(rows, r.err);
  };
  const std::string said = "kavro_flow: " + (dir / "d/a/gone").string() + ": a link to nothing, skipped\n" +
                           "kavro_flow: " + (dir / "d/link/c/d").string() + ": the same file as " +
                           (dir / "d/b/c/d").string() + ", skipped\n";
  // Path byte order: d/B d/a-b d/a.b d/a/z d/b/c/d.
  const auto [rows, err] = arrival(q(dir / "d"));
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(err, said);
  const auto [with_all, err2] = arrival("-a " + q(dir / "d"));
  EXPECT_EQ(with_all.size(), 8u);
  EXPECT_EQ(err2, "kavro_flow: " + (dir / "d/tmp-gone").string() + ": a link to nothing, skipped\n" + said);
  const auto [both, err3] = arrival(q(dir / "d") + " " + q(dir / "d/tmp.x"));
  EXPECT_EQ(both.size(), 6u) << "a file named as an operand is read, tmp or not";
  const cmd_result same = flow("-l -i " + q(t) + " " + q(dir / "d/B") + " " + q(dir / "d/a-b") + " " +
                               q(dir / "d/a.b") + " " + q(dir / "d/a/z") + " " + q(dir / "d/b/c/d"));
  const cmd_result walked = flow("-l -i " + q(t) + " " + q(dir / "d"));
  EXPECT_EQ(walked.out, same.out);
}

TEST_F(Operands, AnEmptyDirectoryIsSaidAndLoadsNothing) {
  const fs::path t = table;
  fs::create_directories(dir / "d/empty");
  const cmd_result empty = flow("-l -i " + q(t) + " " + q(dir / "d/empty"));
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.err, "kavro_flow: " + (dir / "d/empty").string() + ": no stream file in this directory\n");
  EXPECT_NE(empty.out.find("START TRANSACTION;\nCOMMIT;\n"), std::string::npos);
}

// The same flows must not be billed twice: a file reached by two operands is
// refused whole, before anything is read.
TEST_F(Operands, AFileNamedTwiceIsRefused) {
  const fs::path t = table;
  const fs::path a = stream("d/a.ft", flow_line(local(1), remote, 700000, 1));
  const fs::path b = stream("d/sub/b.ft", flow_line(local(2), remote, 800000, 1));
  fs::create_symlink(a, dir / "alias.ft");
  const std::string d = (dir / "d").string();
  struct twice_case {
    std::string operands, err;
  };
  const std::vector<twice_case> cases = {
      {q(a) + " " + q(dir / "d/./a.ft"), (dir / "d/./a.ft").string() + ": the same file as " + a.string()},
      {q(a) + " " + q(dir / "alias.ft"), (dir / "alias.ft").string() + ": the same file as " + a.string()},
      {q(dir / "d") + " " + q(b), b.string() + ": the same file as " + b.string() + " (below " + d + ")"},
      {q(b) + " " + q(dir / "d"), b.string() + " (below " + d + "): the same file as " + b.string()},
      {q(dir / "d") + " " + q(dir / "d/sub"),
       b.string() + " (below " + d + "/sub): the same file as " + b.string() + " (below " + d + ")"},
      {"- - < " + q(a), "standard input is named twice"},
      {q(a) + " - < " + q(a), "standard input: the same file as " + a.string()},
  };
  for (const twice_case& c : cases) {
    SCOPED_TRACE(c.operands);
    const cmd_result r = flow("-l -c -i " + q(t) + " " + c.operands);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string tail =
        c.err.starts_with("standard input is") ? ": a file is read once\n" : ", named before it: a file is read once\n";
    EXPECT_EQ(r.err, "kavro_flow: " + c.err + tail + "Try 'kavro_flow --help' for more information.\n");
  }
}

TEST_F(Operands, EveryOperandErrorIsOneLineNamingIt) {
  const fs::path t = table;
  const fs::path good = stream("good.ft", flow_line(local(1), remote, 1, 1));
  std::string many;
  for (int i = 0; i < 20000; ++i) many += flow_line(local(static_cast<std::uint32_t>(i)), remote, 1, 1);
  const fs::path whole = stream("whole.ft", many);
  const fs::path cut = dir / "cut.ft";
  ASSERT_EQ(run_cmd("head -c " + std::to_string(fs::file_size(whole) - 7) + " " + q(whole) + " > " + q(cut)).status, 0);
  const fs::path cutz = dir / "cutz.ft";
  ASSERT_EQ(run_cmd("head -c 2000 " + q(stream("wholez.ft", many, "-z 6")) + " > " + q(cutz)).status, 0);
  const fs::path lacking = stream("v82.ft", flow_line(local(1), remote, 1, 1), "-V 8.2");
  const fs::path text = file("notes.txt", "not a stream\n");
  const std::string missing = (dir / "missing.ft").string();
  fs::create_directories(dir / "loop/sub");
  fs::create_directory_symlink(dir / "loop", dir / "loop/sub/back");

  struct error_case {
    std::string operands;
    int status;
    std::string err;
  };
  const std::vector<error_case> cases = {
      {q(missing), 1, missing + ": No such file or directory"},
      {"l c", 1, "l: No such file or directory"},  // options without their dashes
      // A name cannot make a second line: control characters are shown as \xNN.
      {q(dir / "a\nkavro_flow: b.ft"), 1, dir.path.string() + "/a\\x0akavro_flow: b.ft: No such file or directory"},
      {"-- -l", 1, "-l: No such file or directory"},
      {q(good) + " " + q(cut), 1, cut.string() + ": stream ends inside a record (input cut short)"},
      {q(cutz) + " " + q(good), 1,
       cutz.string() + ": compressed stream ends before its end marker and checksum (input cut short)"},
      {q(good) + " " + q(lacking), 255, lacking.string() + ": Flow record missing required field for format."},
      {q(text), 1, text.string() + ": bad magic number (not a flow-tools stream); ftio_init(): failed"},
      {"/dev/null", 1, "/dev/null: input ends inside the stream header (0 of its first 4 bytes); ftio_init(): failed"},
      {"/dev/zero", 1, "/dev/zero: bad magic number (not a flow-tools stream); ftio_init(): failed"},
      // The first failing operand in order is the one told, however the threads ran.
      {q(whole) + " " + q(cut) + " " + q(missing) + " " + q(text), 1,
       cut.string() + ": stream ends inside a record (input cut short)"},
      {q(good) + " " + q(missing) + " " + q(cut), 1, missing + ": No such file or directory"},
      // Standard input among files is named; read alone its messages are as they were.
      {q(good) + " - < " + q(cut), 1, "standard input: stream ends inside a record (input cut short)"},
      {"- " + q(good) + " < " + q(text), 1,
       "standard input: bad magic number (not a flow-tools stream); ftio_init(): failed"},
      {"- < " + q(cut), 1, "stream ends inside a record (input cut short)"},
      {q(dir / "loop"), 1, (dir / "loop/sub/back").string() + ": directory loop (a link back to a directory above it)"},
  };
  for (const error_case& c : cases) {
    for (const char* j : {"-j 1", "-j 8"}) {
      SCOPED_TRACE(c.operands + " " + j);
      const cmd_result r = flow(std::string("-l -c ") + j + " -i " + q(t) + " " + c.operands);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kavro_flow: " + c.err + "\n");
    }
  }
}

// Not regular files below a directory are left out, with a word.
TEST_F(Operands, NotRegularFilesBelowADirectoryAreSkippedWithALine) {
  const fs::path t = table;
  const fs::path fifo_dir = dir / "withfifo";
  fs::create_directories(fifo_dir);
  ASSERT_EQ(mkfifo((fifo_dir / "pipe").c_str(), 0600), 0);
  const cmd_result r = flow("-l -i " + q(t) + " " + q(fifo_dir));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "kavro_flow: " + (fifo_dir / "pipe").string() + ": not a regular file, skipped\n" +
                       "kavro_flow: " + fifo_dir.string() + ": no stream file in this directory\n");
  // A link in a loop leads nowhere, as a link to nothing does.
  const fs::path loop_dir = dir / "withloop";
  fs::create_directories(loop_dir);
  fs::create_symlink("loop", loop_dir / "loop");
  const cmd_result looped = flow("-l -i " + q(t) + " " + q(loop_dir));
  EXPECT_EQ(looped.status, 0);
  EXPECT_EQ(looped.err, "kavro_flow: " + (loop_dir / "loop").string() + ": a link to nothing, skipped\n" +
                            "kavro_flow: " + loop_dir.string() + ": no stream file in this directory\n");
}

TEST_F(Operands, PipesAndStandardInputAmongFilesAreReadInTheirPlace) {
  const fs::path t = table;
  const fs::path a = stream("a.ft", flow_line(local(1), remote, 700000, 1));
  const fs::path b = stream("b.ft", flow_line(local(2), remote, 800000, 1), "-z 6");
  const fs::path joined =
      stream("ab.ft", flow_line(local(1), remote, 700000, 1) + flow_line(local(2), remote, 800000, 1) +
                          flow_line(local(1), remote, 700000, 1));
  const cmd_result want = flow("-l -c -i " + q(t) + " < " + q(joined));
  ASSERT_EQ(want.status, 0);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path a2 = dir / "a2.ft";  // the same flows as a, in a file of their own
  fs::copy_file(a, a2);
  for (const std::string& args :
       {q(a) + " - " + q(a2) + " < " + q(b), q(a) + " <(cat " + q(b) + ") " + q(a2),
        q(a) + " " + q(fifo) + " " + q(a2) + " & cat " + q(b) + " > " + q(fifo) + "; wait $!"}) {
    SCOPED_TRACE(args);
    const cmd_result r = flow("-l -c -i " + q(t) + " " + args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want.out);
  }
}

// A collector's expiry removes old files while a run reads their directory: a file
// found below a directory that is gone when it is opened is left out with a line
// (read whole or in ranges, it makes one line) and the run goes on; a file named
// on the command line that is gone fails the run. Four FIFOs hold the run's four
// threads until the files are removed.
TEST_F(Operands, AFileGoneBeforeItIsOpenedIsSkippedUnlessNamed) {
  const fs::path t = table;
  const fs::path piped = stream("piped.ft", flow_line(local(1), remote, 1000, 1));
  const fs::path d = dir / "d";
  test_support::zero_stream(d / "big", test_support::ranged_records);
  stream("d/kept.ft", flow_line(local(2), remote, 2000, 1));
  stream("d/small.ft", flow_line(local(3), remote, 3000, 1));
  const fs::path named = stream("named.ft", flow_line(local(4), remote, 4000, 1));
  std::string fifos, writers, feed;
  for (int k = 1; k <= 4; ++k) {
    const fs::path f = dir / ("p" + std::to_string(k));
    ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    fifos += " " + q(f);
    writers += " " + std::to_string(k + 2) + ">" + q(f);
    feed += "cat " + q(piped) + " >&" + std::to_string(k + 2) + "; ";
  }
  // Each writer opens once a thread has opened its FIFO, after the listing and
  // the planning; the files go while the threads wait for their streams. The
  // writers give up after a minute, should the threads never come.
  const auto run = [&](const std::string& operands, const std::string& removed) {
    const std::string writer = "exec" + writers + "; rm -f " + removed + "; " + feed;
    return run_cmd(frozen_clock() + "timeout 60 " + flow_cmd() + " -v -j 4 -l -i " + q(t) + fifos + " " + operands +
                   " & f=$!; timeout 60 bash -c " + sh_quote(writer) + "; wait $f");
  };
  struct gone_case {
    std::string what, command, operands, removed;
    int status;
    std::vector<std::string> err;  // the lines of standard error, without the -v line
    std::string files_read;
  };
  const std::vector<gone_case> cases = {
      {"below a directory, a file read whole and one read in ranges",
       "kavro_flow -v -j 4 -l -i T P1 P2 P3 P4 d (d/big and d/small removed)",
       q(d),
       q(d / "big") + " " + q(d / "small.ft"),
       0,
       {(d / "big").string() + ": removed before it could be read, skipped",
        (d / "small.ft").string() + ": removed before it could be read, skipped"},
       "5 files read"},
      {"named on the command line",
       "kavro_flow -v -j 4 -l -i T P1 P2 P3 P4 named.ft (named.ft removed)",
       q(named),
       q(named),
       1,
       {named.string() + ": No such file or directory"},
       ""},
  };
  for (const gone_case& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.command);
    const cmd_result r = run(c.operands, c.removed);
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> lines;
    std::string summary;
    for (std::size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = r.err.substr(at, nl - at);
      if (line.find(" flows read, ") != std::string::npos)
        summary = line;
      else
        lines.push_back(line.substr(line.find(": ") + 2));
    }
    EXPECT_EQ(lines, c.err);
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_NE(summary.find(c.files_read), std::string::npos) << summary;
    // The streams of the FIFOs and the file that stayed, nothing of those gone.
    EXPECT_NE(r.out.find("(1551780000,0,167772161,4000,4)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(1551780000,0,167772162,2000,1)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("167772163"), std::string::npos) << r.out;
  }
}

// A collector writes each file as tmpN and renames it ft-N once it is whole, and
// its expiry removes the oldest, while runs over the directory go on beside them:
// every run succeeds on whole files (the flows it read are those of the files it
// says it read), leaving out with a line a file removed before it could be read.
TEST_F(Operands, RunsBesideACollectorReadOnlyWholeFiles) {
  const fs::path t = table;
  std::string flows;
  for (int i = 0; i < 2000; ++i) flows += flow_line(local(1), remote, 1000, 1);
  const fs::path small = stream("small.ft", flows);
  const fs::path big = test_support::zero_stream(dir / "big.ft", test_support::ranged_records);
  const int runs = test_support::flow_wrapper().empty() ? 100 : 3;
  struct collector_case {
    std::string what;
    fs::path file;  // what the collector writes
    std::uint64_t flows;
    std::vector<std::string> threads;
  };
  const std::vector<collector_case> cases = {
      {"small files, each read whole", small, 2000, {"-j 1", "-j 4", ""}},
      {"big files, read in ranges", big, test_support::ranged_records, {"-j 4"}},
  };
  for (const collector_case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path r = dir / "R";
    fs::remove_all(r);
    fs::create_directory(r);
    const fs::path stop = dir / "stop";
    const fs::path ready = dir / "ready";
    fs::remove(stop);
    fs::remove(ready);
    // Two files at a time: each new one written as tmpN, renamed, and the oldest
    // removed; `ready` once the second is in (a file of it may come and go between
    // two looks of a waiting loop).
    const std::string collector =
        "n=0; while [ ! -e " + q(stop) + " ]; do f=$(printf ft-%08d $n); cp --sparse=always " + q(c.file) + " " + q(r) +
        "/tmp$n && mv " + q(r) + "/tmp$n " + q(r) + "/$f; [ $n -eq 1 ] && touch " + q(ready) +
        "; [ $n -ge 2 ] && rm -f " + q(r) + "/$(printf ft-%08d $((n - 2))); n=$((n + 1)); done";
    std::string each;
    for (const std::string& j : c.threads)
      each += "echo \"== " + j + "\"; " + flow_cmd() + " -v " + j + " -l -i " + q(t) + " " + q(r) +
              " 2>&1 >/dev/null; echo \"== status $?\"; ";
    const cmd_result all =
        run_cmd("{ " + collector + "; } & c=$!; w=0; until [ -e " + q(ready) +
                " ]; do w=$((w + 1)); if [ $w -gt 6000 ]; then touch " + q(stop) +
                "; echo 'the collector wrote no second file in a minute' >&2; exit 1; fi; sleep 0.01; done; "
                "for i in $(seq " +
                std::to_string(runs) + "); do " + each + "done; touch " + q(stop) + "; wait $c");
    ASSERT_EQ(all.status, 0) << all.err;
    int checked = 0, left_out = 0, empty_listings = 0;
    std::size_t at = 0;
    for (std::size_t nl; (nl = all.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = all.out.substr(at, nl - at);
      if (line.starts_with("== status ")) {
        EXPECT_EQ(line, "== status 0");
        ++checked;
      } else if (line.find(": removed before it could be read, skipped") != std::string::npos) {
        EXPECT_TRUE(line.starts_with("kavro_flow: " + r.string() + "/ft-")) << line;
        ++left_out;
      } else if (line == "kavro_flow: " + r.string() + ": no stream file in this directory") {
        // A listing is no snapshot: renames and removals that overtake it can
        // leave it no whole file, and the run is one over no flows.
        ++empty_listings;
      } else if (const std::size_t read = line.find(" flows read, "); read != std::string::npos) {
        const std::uint64_t flows_read = std::stoull(line.substr(line.find(": ") + 2));
        const std::size_t files_at = line.rfind(" file");
        const std::uint64_t files = std::stoull(line.substr(line.rfind(", ", files_at) + 2));
        EXPECT_EQ(flows_read, files * c.flows) << line;
      } else {
        EXPECT_TRUE(line.starts_with("== ")) << line;
      }
    }
    EXPECT_EQ(checked, runs * static_cast<int>(c.threads.size()));
    RecordProperty("files_left_out_" + std::to_string(&c - cases.data()), left_out);
    RecordProperty("empty_listings_" + std::to_string(&c - cases.data()), empty_listings);
  }
}

// A collector still writing a file, or a file cut while it is read: the run reads
// to where the file ends at that moment. It either succeeds on whole records or
// fails with one line naming the file and no SQL; it never hangs or crashes.
TEST_F(Operands, AFileChangingWhileReadGivesWholeRecordsOrOneLine) {
  const fs::path t = table;
  std::string flows;
  for (int i = 0; i < 400000; ++i) flows += flow_line(local(static_cast<std::uint32_t>(i % 9000)), remote, 1000, 1);
  const fs::path big = stream("big.ft", flows);
  const fs::path extra = stream("extra.ft", flows.substr(0, flows.find('\n', 300000) + 1));
  const auto bytes = fs::file_size(big);
  int failed = 0;
  for (const char* delay : {"0", "0.01", "0.03"}) {
    for (const bool shrink : {true, false}) {
      SCOPED_TRACE(std::string(shrink ? "cut" : "grown") + " after " + delay + " s");
      const fs::path f = dir / "changing.ft";
      fs::copy_file(big, f, fs::copy_options::overwrite_existing);
      const std::string change = shrink ? "truncate -s " + std::to_string(bytes / 2 + 5) + " " + q(f)
                                        : "tail -c +49 " + q(extra) + " >> " + q(f);  // records past the header
      const cmd_result r =
          run_cmd("{ sleep " + std::string(delay) + "; " + change + "; } & " + frozen_clock() + "timeout 60 " +
                  flow_cmd() + " -l -c -i " + q(t) + " " + q(f) + "; s=$?; wait; exit $s");
      if (r.status == 0) {
        EXPECT_TRUE(r.out.ends_with("COMMIT;\n"));
        EXPECT_EQ(r.err, "");
        continue;
      }
      ++failed;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("kavro_flow: " + f.string() + ": ")) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  RecordProperty("runs_that_failed_on_the_change", failed);
}

// Directories below `root`, one a level, deeper than a path can name (PATH_MAX):
// each made, and its files put in, relative to the level above. Files are made
// shallow and moved in. Removed by rm, which walks by descriptors too.
class deep_dirs {
 public:
  // names[k] is the directory at level k + 1; `sibling`, when given, is an empty
  // directory beside each of them.
  deep_dirs(fs::path root, std::vector<std::string> names, const std::string& sibling = "")
      : root_(std::move(root)), names_(std::move(names)) {
    fds_.push_back(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : names_) {
      if (!sibling.empty()) ok(mkdirat(fds_.back(), sibling.c_str(), 0700), sibling);
      ok(mkdirat(fds_.back(), name.c_str(), 0700), name);
      fds_.push_back(::openat(fds_.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ok(fds_.back(), name);
    }
  }
  ~deep_dirs() {
    for (const int fd : fds_) ::close(fd);
    test_support::run_cmd("rm -rf " + sh_quote(root_));
  }
  deep_dirs(const deep_dirs&) = delete;
  deep_dirs& operator=(const deep_dirs&) = delete;

  // The path of the directory at `level` (0: root).
  std::string path(std::size_t level) const {
    std::string p = root_.string();
    for (std::size_t k = 0; k < level; ++k) p += "/" + names_[k];
    return p;
  }
  // `from` moved to NAME at `level`; its path.
  std::string put(const fs::path& from, std::size_t level, const std::string& name) const {
    ok(renameat(AT_FDCWD, from.c_str(), fds_[level], name.c_str()), name);
    return path(level) + "/" + name;
  }
  void link(std::size_t level, const std::string& name, const std::string& target) const {
    ok(symlinkat(target.c_str(), fds_[level], name.c_str()), name);
  }
  void fifo(std::size_t level, const std::string& name) const { ok(mkfifoat(fds_[level], name.c_str(), 0600), name); }

 private:
  static void ok(int rc, const std::string& name) {
    if (rc < 0) ADD_FAILURE() << name.substr(0, 20) << ": " << std::strerror(errno);
  }

  fs::path root_;
  std::vector<std::string> names_;
  std::vector<int> fds_;  // of each level, while the tree is made
};

// A directory operand is read at any depth: files whose paths are longer than
// PATH_MAX are found, looked at and read, in ranges too, under the rules of any
// directory, and a damaged one is named whole in the run's one line.
TEST_F(Operands, ATreeDeeperThanAPathCanName) {
  const fs::path t = table;
  fs::create_directories(dir / "d");
  const deep_dirs deep(dir / "d", std::vector<std::string>(40, std::string(200, 'd')));
  ASSERT_GT(deep.path(30).size(), std::size_t{PATH_MAX});
  // Each file beside a twin of the same bytes at a short path, for the run that
  // names the twins in the order the walk must give: byte order of the paths, in
  // which a level's files come after "ddd..." below it.
  struct placed {
    std::size_t level;
    std::string name;
    fs::path twin;
  };
  std::vector<placed> files;
  const auto place = [&](std::size_t level, const std::string& name, const fs::path& made) {
    const fs::path twin = dir / ("twin" + std::to_string(files.size()));
    fs::copy_file(made, twin);
    deep.put(made, level, name);
    files.push_back({level, name, twin});
  };
  const auto flows = [](std::uint32_t k, int n) {
    std::string f;
    for (int i = 0; i < n; ++i) f += flow_line(local(k + static_cast<std::uint32_t>(i % 7)), remote, 1000 + i, 1);
    return f;
  };
  place(40, ".x.Ab12Cd", stream("m0", flows(900, 5)));                                    // with -a only
  place(40, "big", test_support::zero_stream(dir / "m1", test_support::ranged_records));  // read in ranges
  place(40, "bottom.ft", stream("m2", flows(100, 3000), "-z 6"));
  place(40, "tmp.part", stream("m3", flows(950, 5)));  // with -a only
  place(30, "thirty.ft", stream("m4", flows(200, 2000), "-b big"));
  place(10, "ten.ft", stream("m5", flows(300, 1000)));
  deep.link(40, "latest", "bottom.ft");  // the same file again
  deep.link(35, "gone", "nothing");
  deep.fifo(20, "pipe");
  const std::string said = "kavro_flow: " + deep.path(20) + "/pipe: not a regular file, skipped\n" +
                           "kavro_flow: " + deep.path(35) + "/gone: a link to nothing, skipped\n" +
                           "kavro_flow: " + deep.path(40) + "/latest: the same file as " + deep.path(40) +
                           "/bottom.ft, skipped\n";
  // The lines of standard error in byte order: a walk may say them in its own.
  const auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  for (const bool all : {false, true}) {
    std::string twins;
    for (const placed& f : files)
      if (all || !(f.name.starts_with(".") || f.name.starts_with("tmp"))) twins += " " + q(f.twin);
    const cmd_result want = flow("-l -c -i " + q(t) + twins);
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char* j : {"-j 1", "-j 4", ""}) {
      SCOPED_TRACE(std::string(all ? "-a " : "") + j);
      const cmd_result got = flow(std::string("-l -c ") + (all ? "-a " : "") + j + " -i " + q(t) + " " + q(dir / "d"));
      EXPECT_EQ(got.status, 0) << got.err.substr(0, 300);
      EXPECT_EQ(sorted_lines(got.err), sorted_lines(said));
      EXPECT_EQ(got.out, want.out);
    }
  }

  // A damaged file deep down fails the run with one line naming its whole path.
  const std::string bad = deep.put(file("notes.txt", "not a stream\n"), 40, "bad.ft");
  for (const char* j : {"-j 1", "-j 8"}) {
    SCOPED_TRACE(j);
    const cmd_result r = flow(std::string("-l -c ") + j + " -i " + q(t) + " " + q(dir / "d"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              said + "kavro_flow: " + bad + ": bad magic number (not a flow-tools stream); ftio_init(): failed\n")
        << r.err.substr(0, 300);
  }
}

// The walk of a deep tree holds a few descriptors, not one a level: 2,000 levels,
// each beside an empty directory still to be walked when the walk goes down, are
// read under a limit of 48 descriptors.
TEST_F(Operands, ADeepWalkHoldsFewDescriptors) {
  const fs::path t = table;
  fs::create_directories(dir / "d");
  const deep_dirs deep(dir / "d", std::vector<std::string>(2000, "level"), "e");
  const fs::path twin = stream("twin.ft", flow_line(local(1), remote, 1000, 1));
  fs::copy_file(twin, dir / "bottom.ft");
  deep.put(dir / "bottom.ft", 2000, "bottom.ft");
  const cmd_result want = flow("-l -c -i " + q(t) + " " + q(twin));
  ASSERT_EQ(want.status, 0) << want.err;
  const cmd_result got =
      run_cmd("ulimit -n 48 && " + frozen_clock() + flow_cmd() + " -l -c -i " + q(t) + " " + q(dir / "d"));
  EXPECT_EQ(got.status, 0) << got.err.substr(0, 300);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, want.out);
}

}  // namespace

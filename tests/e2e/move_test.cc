// --move-to and --quarantine: a run that succeeded moves the files it read, and
// those it left out as damaged, each under its path below the directory named;
// a run that failed moves nothing; a move that cannot be made is said and has a
// status of its own; one run at a time moves into a folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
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

using names = std::set<std::string>;

std::string q(const fs::path& p) { return sh_quote(p); }

const std::string columns = "srcaddr,dstaddr,doctets,dpkts,srcport,dstport,prot\n";

// A collector's folders for a day, below its directory.
const std::string day24 = "2026/2026-12/2026-12-24/";
const std::string day25 = "2026/2026-12/2026-12-25/";

// Every file below `folder`, by its path below it (FIFOs too).
names files_below(const fs::path& folder) {
  names n;
  if (!fs::exists(folder)) return n;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (!e.is_directory()) n.insert(e.path().lexically_relative(folder).string());
  return n;
}

// The value of `metric` in a --stats file, "" when it is not there.
std::string metric(const fs::path& prom, const std::string& name) {
  const std::string text = test_support::read_file(prom);
  const std::string at = "\n" + name + " ";
  const std::size_t p = text.find(at);
  if (p == std::string::npos) return "";
  const std::size_t from = p + at.size();
  return text.substr(from, text.find('\n', from) - from);
}

class Move : public test_support::program_test {
 protected:
  void SetUp() override {
    if (!set_up_frozen_runs("count: 3\n167772161-7\n167772162-8\n167772163-9\n")) return;
    fs::create_directories(dir / "done");
    fs::create_directories(dir / "bad");
  }

  // A stream of one flow from 10.0.0.K of `octets`, at DIR/NAME.
  fs::path flow_file(const std::string& name, int k, int octets, const std::string& opts = "") const {
    return stream(name, columns + "10.0.0." + std::to_string(k) + ",8.8.8.8," + std::to_string(octets) + ",3,1,2,6\n",
                  opts);
  }

  // A stream at DIR/NAME cut inside its last record.
  fs::path cut_file(const std::string& name, int k) const {
    const fs::path p = flow_file(name, k, 5000);
    fs::resize_file(p, fs::file_size(p) - 5);
    return p;
  }

  // kavro_flow ARGS -i TABLE ... at the frozen clock, in DIR, with umask 022.
  cmd_result flow(const std::string& args) const {
    return run_cmd("cd " + q(dir.path) + " && umask 022 && " + frozen_clock() + flow_cmd() + " -i " + q(table) + " " +
                   args);
  }
};

TEST_F(Move, ALoadMovesExactlyTheFilesReadKeepingTheirFolders) {
  flow_file("new/" + day24 + "ft-v05.2026-12-24.2355+0000", 1, 600000);
  flow_file("new/" + day25 + "ft-v05.2026-12-25.0000+0000", 2, 700000, "-z 6");
  flow_file("new/" + day25 + "tmp-v05.2026-12-25.0005+0000", 3, 800000);  // still being written
  flow_file("new/" + day25 + ".ft-v05.2026-12-25.0005+0000.XXXXXX", 3, 900000);
  flow_file("named/ft-named", 3, 1000);
  const fs::path piped = flow_file("piped.ft", 1, 5);
  ASSERT_EQ(::chmod((dir / "new/2026/2026-12").c_str(), 0750), 0);
  const std::string args = "-l -c new named/ft-named - < piped.ft";

  const cmd_result plain = flow(args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const cmd_result moved = flow("--move-to done " + args);
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.err, "");
  EXPECT_EQ(moved.out, plain.out);
  EXPECT_EQ(files_below(dir / "done"),
            (names{day24 + "ft-v05.2026-12-24.2355+0000", day25 + "ft-v05.2026-12-25.0000+0000", "ft-named"}));
  EXPECT_EQ(files_below(dir / "new"),
            (names{day25 + "tmp-v05.2026-12-25.0005+0000", day25 + ".ft-v05.2026-12-25.0005+0000.XXXXXX"}));
  EXPECT_EQ(files_below(dir / "named"), names{});
  EXPECT_TRUE(fs::exists(piped)) << "standard input's file is never moved";
  // A folder made takes the permissions of the one it stands for.
  EXPECT_EQ(fs::status(dir / "done/2026/2026-12").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(dir / "done/2026").permissions(), fs::perms(0755));

  // The next run finds nothing more to read, and moves nothing.
  const cmd_result again = flow("-l -c -v --move-to done new");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find(", 0 files read, "), std::string::npos) << again.err;
  EXPECT_EQ(files_below(dir / "done").size(), 3u);
}

// A collector's link to its newest file, named so that it sorts first: the file
// is read and moved, the link left out, and the next run reads nothing again.
TEST_F(Move, AFileReachedThroughALinkIsMovedByItsOwnName) {
  const std::string file = "new/" + day25 + "ft-v05.2026-12-25.0000+0000";
  flow_file(file, 1, 600000);
  fs::create_symlink("ft-v05.2026-12-25.0000+0000", dir / ("new/" + day25 + "ft-latest"));
  // A folder reached through a link, sorting first, likewise.
  fs::create_directory_symlink(day25, dir / "new/0-today");
  const cmd_result r = flow("-l --move-to done new");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string same = ": the same file as " + file + ", skipped\n";
  EXPECT_EQ(r.err, "kavro_flow: new/0-today/ft-latest" + same + "kavro_flow: new/0-today/ft-v05.2026-12-25.0000+0000" +
                       same + "kavro_flow: new/" + day25 + "ft-latest" + same);
  EXPECT_NE(r.out.find(",167772161,"), std::string::npos) << r.out;
  EXPECT_EQ(files_below(dir / "done"), names{day25 + "ft-v05.2026-12-25.0000+0000"});
  const cmd_result again = flow("-l -v --move-to done new");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find(", 0 files read, "), std::string::npos) << again.err;
}

// A file found when the directory was listed and gone when it was to be read is
// left out and not moved, and the run is a success: a FIFO named first holds the
// one thread until the file is removed.
TEST_F(Move, AFileGoneBeforeItWasReadIsNotMoved) {
  const fs::path piped = flow_file("piped.ft", 1, 1000);
  flow_file("new/a", 2, 2000);
  flow_file("new/b", 3, 3000);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The writer gives up after a minute, should the run never open the FIFO.
  const std::string writer = "exec 3>fifo; rm new/a; cat " + q(piped) + " >&3";
  const cmd_result r =
      run_cmd("cd " + q(dir.path) + " && { " + frozen_clock() + "timeout 60 " + flow_cmd() + " -j 1 -l -i " + q(table) +
              " --move-to done fifo new & f=$!; timeout 60 bash -c " + sh_quote(writer) + "; wait $f; }");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kavro_flow: new/a: removed before it could be read, skipped\n");
  EXPECT_EQ(files_below(dir / "done"), (names{"fifo", "b"}));
}

TEST_F(Move, AFailedRunMovesNothing) {
  struct failed_case {
    std::string what, args;
    int status;
    std::string err;  // the start of what is said
  };
  const std::vector<failed_case> cases = {
      {"a damaged file without --quarantine", "-l -c --move-to done new", 1, "new/ft-3: stream ends inside a record"},
      {"standard output cannot be written", "-l -c --move-to done --quarantine bad new named/ft-1 > /dev/full", 1,
       "write error on standard output: No space left on device"},
      {"the journal refuses the same flows twice", "-u -l -c --move-to done --quarantine bad new named/ft-1", 1,
       "named/ft-1: "},
  };
  for (const failed_case& c : cases) {
    SCOPED_TRACE(c.what);
    flow_file("new/ft-1", 1, 1000);
    flow_file("new/" + day25 + "ft-2", 2, 2000);
    cut_file("new/ft-3", 3);
    flow_file("named/ft-1", 1, 1000);
    const cmd_result r = flow(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find("kavro_flow: " + c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files_below(dir / "new"), (names{"ft-1", day25 + "ft-2", "ft-3"}));
    EXPECT_EQ(files_below(dir / "done"), names{});
    EXPECT_EQ(files_below(dir / "bad"), names{});
  }
}

// Damage of every kind, read whole or by several threads: the damaged files go to
// the quarantine with a line each, and the rest is billed exactly as if they had
// not been there, journal included.
TEST_F(Move, ADamagedFileIsQuarantinedAndTheRestBilled) {
  const fs::path t = table;
  for (const char* threads : {"-j 1", "-j 8"}) {
    SCOPED_TRACE(threads);
    fs::remove_all(dir / "new");
    flow_file("new/" + day24 + "ft-1", 1, 600000);
    cut_file("new/" + day24 + "ft-2", 2);
    flow_file("new/" + day25 + "ft-3", 3, 700000, "-z 6");
    const fs::path z = flow_file("new/" + day25 + "ft-4", 1, 1000, "-z 6");
    fs::resize_file(z, fs::file_size(z) - 10);
    test_support::write_file(dir / "new/ft-5", "not a stream\n");
    flow_file("new/ft-6", 2, 800000);
    const std::string good = "new/" + day24 + "ft-1 new/" + day25 + "ft-3 new/ft-6";
    const cmd_result want = flow(std::string(threads) + " -u -l -c " + good);
    ASSERT_EQ(want.status, 0) << want.err;

    const cmd_result r =
        flow(std::string(threads) + " -u -l -c --stats kavro.prom --move-to done --quarantine bad new");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.err, "kavro_flow: new/" + day24 +
                         "ft-2: stream ends inside a record (input cut short); left out of the run, to be moved to "
                         "bad\n"
                         "kavro_flow: new/" +
                         day25 +
                         "ft-4: compressed stream ends before its end marker and checksum (input cut short); left "
                         "out of the run, to be moved to bad\n"
                         "kavro_flow: new/ft-5: bad magic number (not a flow-tools stream); ftio_init(): failed; left "
                         "out of the run, to be moved to bad\n");
    EXPECT_EQ(files_below(dir / "bad"), (names{day24 + "ft-2", day25 + "ft-4", "ft-5"}));
    EXPECT_EQ(files_below(dir / "done"), (names{day24 + "ft-1", day25 + "ft-3", "ft-6"}));
    EXPECT_EQ(files_below(dir / "new"), names{});
    const fs::path prom = dir / "kavro.prom";
    EXPECT_EQ(metric(prom, "kavro_flow_last_run_success"), "1");
    EXPECT_EQ(metric(prom, "kavro_flow_last_run_files_read"), "3");
    EXPECT_EQ(metric(prom, "kavro_flow_last_run_files_quarantined"), "3");
    EXPECT_EQ(metric(prom, "kavro_flow_last_run_files_moved"), "6");
    EXPECT_EQ(metric(prom, "kavro_flow_last_run_files_not_moved"), "0");
    fs::remove_all(dir / "done");
    fs::remove_all(dir / "bad");
    fs::create_directories(dir / "done");
    fs::create_directories(dir / "bad");
  }
}

// rename(2) cannot cross file systems: a folder on another one than a file to
// move refuses the run before anything is read (the damaged file is never said).
TEST_F(Move, AFolderOnAnotherFileSystemIsRefusedBeforeReading) {
  struct stat here {
  }, shm{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system: /dev/shm is missing or on that of " << dir.path;
  std::string made = "/dev/shm/kavro_test.XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path other = made;
  flow_file("new/ft-1", 1, 1000);
  cut_file("new/ft-2", 2);
  for (const std::string& option :
       {"--move-to " + q(other) + " --quarantine bad", "--move-to done --quarantine " + q(other)}) {
    SCOPED_TRACE(option);
    const cmd_result r = flow("-l -c " + option + " new");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string which = option.starts_with("--move-to done") ? "--quarantine " : "--move-to ";
    EXPECT_EQ(r.err, "kavro_flow: new/ft-1: on another file system than " + which + other.string() +
                         ": a file is moved by renaming it, which cannot cross file systems\n");
    EXPECT_EQ(files_below(dir / "new"), (names{"ft-1", "ft-2"}));
    EXPECT_EQ(files_below(other), names{});
  }
  fs::remove_all(other);
}

// A name already in the folder is never replaced: the file stays where it was,
// the line says so, the others are moved, and the status says that the data is
// loaded but a file was not moved.
TEST_F(Move, ANameTakenInTheFolderIsNotReplaced) {
  test_support::write_file(dir / "done/ft-2", "");
  fs::create_directories(dir / ("done/" + day25));
  test_support::write_file(dir / ("done/" + day25 + "ft-1"), "loaded before");
  flow_file("new/" + day25 + "ft-1", 1, 600000);
  flow_file("new/ft-3", 2, 700000);
  flow_file("named/ft-2", 3, 800000);
  flow_file("other/ft-3", 3, 900000);  // the same name as new/ft-3, moved before it
  const cmd_result plain = flow("-l -c new named/ft-2 other/ft-3");
  ASSERT_EQ(plain.status, 0) << plain.err;
  const cmd_result r = flow("-l -c --stats kavro.prom --move-to done new named/ft-2 other/ft-3");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(r.err, "kavro_flow: new/" + day25 + "ft-1: loaded, but not moved to done/" + day25 +
                       "ft-1: a file of that name is there already\n"
                       "kavro_flow: named/ft-2: loaded, but not moved to done/ft-2: a file of that name is there "
                       "already\n"
                       "kavro_flow: other/ft-3: loaded, but not moved to done/ft-3: a file of that name is there "
                       "already\n");
  EXPECT_EQ(test_support::read_file(dir / ("done/" + day25 + "ft-1")), "loaded before");
  EXPECT_EQ(test_support::read_file(dir / "done/ft-2"), "");
  EXPECT_EQ(files_below(dir / "new"), names{day25 + "ft-1"});
  EXPECT_EQ(files_below(dir / "named"), names{"ft-2"});
  EXPECT_EQ(files_below(dir / "other"), names{"ft-3"});
  // The data is in: a success to the monitoring, with the files not moved.
  const fs::path prom = dir / "kavro.prom";
  EXPECT_EQ(metric(prom, "kavro_flow_last_run_success"), "1");
  EXPECT_EQ(metric(prom, "kavro_flow_last_run_files_moved"), "1");
  EXPECT_EQ(metric(prom, "kavro_flow_last_run_files_not_moved"), "3");
}

// One run at a time moves into a folder: the first holds it from before it lists
// its files until it has moved them (here, while it waits on a FIFO it reads); a
// second, by the same name or another, ends at once with status 75, reading
// nothing and leaving the stats file to the first.
TEST_F(Move, ASecondRunIntoTheSameFolderEndsAtOnce) {
  const fs::path piped = flow_file("piped.ft", 1, 1000);
  flow_file("new/ft-1", 2, 2000);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(dir / "done", dir / "done-link");
  const std::string first = frozen_clock() + "timeout 60 " + flow_cmd() + " -l -i " + q(table) +
                            " --move-to done fifo new > first.out 2> first.err & f=$!; ";
  for (const char* folder : {"done", "done-link"}) {
    SCOPED_TRACE(folder);
    // Once the first has opened the FIFO, after it took the lock and listed.
    const std::string writer = "exec 3>fifo; timeout 20 " + flow_cmd() + " -l -i " + q(table) +
                               " --stats second.prom --move-to " + folder +
                               " new > second.out 2> second.err; echo $? > second.status; cat " + q(piped) + " >&3";
    const cmd_result r =
        run_cmd("cd " + q(dir.path) + " && { " + first + "timeout 60 bash -c " + sh_quote(writer) + "; wait $f; }");
    EXPECT_EQ(r.status, 0) << test_support::read_file(dir / "first.err");
    EXPECT_EQ(test_support::read_file(dir / "second.status"), "75\n");
    EXPECT_EQ(test_support::read_file(dir / "second.out"), "");
    EXPECT_EQ(test_support::read_file(dir / "second.err"),
              std::string("kavro_flow: --move-to ") + folder +
                  ": another run is moving files into it; this one ends without reading\n");
    EXPECT_FALSE(fs::exists(dir / "second.prom"));
    EXPECT_EQ(files_below(dir / "done"), (names{"fifo", "ft-1"}));
    fs::rename(dir / "done/fifo", dir / "fifo");
    fs::rename(dir / "done/ft-1", dir / "new/ft-1");
  }
}

// What cannot be done is refused before anything is read, with one line and
// status 1, and nothing is moved.
TEST_F(Move, ImpossibleFoldersAndOptionsAreRefusedBeforeReading) {
  flow_file("new/ft-1", 1, 1000);
  fs::create_directories(dir / "new/sub/done");
  test_support::write_file(dir / "plain", "");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // never written: a run that opens it hangs
  const std::string help = "Try 'kavro_flow --help' for more information.\n";
  struct refused_case {
    std::string args, err;
  };
  const std::vector<refused_case> cases = {
      {"--move-to done new", "--move-to needs -l or -c: the files would be moved without being loaded\n" + help},
      {"-l --quarantine bad new - < new/ft-1",
       "--quarantine and - cannot go together: a run that leaves a damaged file out reads the rest again, and "
       "standard input cannot be read twice\n" +
           help},
      {"-l --quarantine bad new pipe",
       "--quarantine and pipe cannot go together: a run that leaves a file out reads the rest again, and pipe, no "
       "regular file, cannot be read twice\n" +
           help},
      {"-l -u --client true --skip-loaded pipe new",
       "--skip-loaded and pipe cannot go together: a run that leaves a file out reads the rest again, and pipe, no "
       "regular file, cannot be read twice\n" +
           help},
      {"-l --move-to missing new", "--move-to missing: No such file or directory\n"},
      {"-l --move-to plain new", "--move-to plain: Not a directory\n"},
      {"-l --move-to new/sub/done new",
       "new/sub/done: the folder of --move-to, below the operand new: what is moved there would be read again\n"},
      {"-l --move-to done --quarantine new new",
       "new: the folder of --quarantine as an operand: what is moved there would be read again\n"},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.args);
    const cmd_result r = flow(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavro_flow: " + c.err);
    EXPECT_EQ(files_below(dir / "new"), names{"ft-1"});
    EXPECT_EQ(files_below(dir / "done"), names{});
  }
}

}  // namespace

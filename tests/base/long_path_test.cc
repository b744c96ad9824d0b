/*
 * Checks that open_path and stat_path work on paths too long for a single system call. The fixture
 * builds a deep tree one level at a time through directory descriptors and notes the inode numbers
 * of the bottom directory and its file. One test then reaches them through many spellings and
 * compares inodes; the other asks for paths that cannot be reached and compares errno.
 */
#include "base/long_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using kavro::open_path;
using kavro::stat_path;
using kavro::unique_fd;

// Directories 40 levels deep, their names of many lengths so that the runs a long
// path is cut into end at different places in each spelling of it; at the bottom
// the file "f", and at level 15 a link "ln" to the directory beside it.
class LongPath : public ::testing::Test {
 protected:
  // Each level is made relative to its parent's descriptor, because the full path soon gets too
  // long for mkdir() itself. The levels vector keeps those descriptors open while at borrows the
  // newest one.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavro_long_path.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    top_ = unique_fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int at = top_.get();
    std::vector<unique_fd> levels;
    for (int k = 0; k < 40; ++k) {
      // Lengths run from 1 to 250, within the usual 255-byte limit for a name: level 0 gives "a",
      // level 1 gives 38 times "b", level 7 wraps round to 10 times "h". The 40 names come to 4900
      // bytes, and with their slashes and "f" to 4941, past a PATH_MAX of 4096.
      names_.push_back(std::string(static_cast<std::size_t>(37 * k % 250 + 1), static_cast<char>('a' + k % 26)));
      ASSERT_EQ(mkdirat(at, names_.back().c_str(), 0700), 0);
      if (k == 15) {
        // The target is a bare name, so it resolves in the directory that holds the link, and the
        // levels below are the same through either name.
        ASSERT_EQ(symlinkat(names_.back().c_str(), at, "ln"), 0);
      }
      levels.emplace_back(::openat(at, names_.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      at = levels.back().get();
    }
    const unique_fd f(::openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(f);
    struct stat st {};
    // Inode numbers identify the targets later, when the paths that lead to them are spelled
    // differently.
    ASSERT_EQ(fstat(at, &st), 0);
    bottom_ = st.st_ino;
    ASSERT_EQ(fstat(f.get(), &st), 0);
    file_ = st.st_ino;
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0); }

  // The components from the top down to the bottom directory, each as `spell` writes it.
  template <typename F>
  std::string spelled(F spell) const {
    // spell gets the level as well as the name, so that a case can treat one level differently, as
    // the link case does at 15. It has to add the slashes itself.
    std::string p;
    for (std::size_t k = 0; k < names_.size(); ++k) p += spell(k, names_[k]);
    return p;
  }

  std::string root_;
  unique_fd top_;
  std::vector<std::string> names_;
  ino_t bottom_ = 0, file_ = 0;
};

TEST_F(LongPath, EverySpellingOfALongPathReachesWhatItNames) {
  struct spelling {
    std::string what;
    int at;
    std::string path;
    ino_t want;
  };
  const auto plain = [](std::size_t, const std::string& n) { return n + "/"; };
  // The spellings keep the target and move the places where a long path can be cut: beside doubled
  // slashes, "." or "..", inside 300 slashes in a row, or in a tail made of slashes alone. The
  // last two name the directory itself, so they expect bottom_ instead of file_.
  const std::vector<spelling> cases = {
      {"relative to a directory", top_.get(), spelled(plain) + "f", file_},
      {"absolute", AT_FDCWD, root_ + "/" + spelled(plain) + "f", file_},
      {"every slash doubled", top_.get(), spelled([](std::size_t, const std::string& n) { return n + "//"; }) + "f",
       file_},
      {"./ before each name", top_.get(),
       spelled([](std::size_t, const std::string& n) { return "./" + n + "/"; }) + "f", file_},
      {"up with .. and down again at each level", top_.get(),
       spelled([](std::size_t, const std::string& n) { return n + "/../" + n + "/"; }) + "f", file_},
      {"through a link", top_.get(),
       spelled([](std::size_t k, const std::string& n) { return (k == 15 ? std::string("ln") : n) + "/"; }) + "f",
       file_},
      {"runs of slashes between names, longer than names", top_.get(),
       spelled([](std::size_t, const std::string& n) { return n + std::string(300, '/'); }) + "f", file_},
      {"a directory, with slashes after it", top_.get(), spelled(plain) + "//", bottom_},
      {"a directory, with more slashes after it than a run holds", top_.get(),
       spelled(plain) + std::string(PATH_MAX, '/'), bottom_},
  };
  for (const spelling& c : cases) {
    SCOPED_TRACE(c.what);
    // PATH_MAX counts the ending zero byte, so a path of exactly that many characters is already
    // too long for one call. A shorter one would pass without testing anything here.
    ASSERT_GE(c.path.size(), std::size_t{PATH_MAX});
    const unique_fd fd = open_path(c.at, c.path, O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_ino, c.want);
    struct stat by_path {};
    ASSERT_EQ(stat_path(c.at, c.path, by_path), 0) << std::strerror(errno);
    EXPECT_EQ(by_path.st_ino, c.want);
  }
}

TEST_F(LongPath, ALongPathThatCannotBeReachedSaysWhy) {
  const std::string deep = spelled([](std::size_t, const std::string& n) { return n + "/"; });
  struct unreachable {
    std::string what, path;
    int err;
  };
  // Apart from the second case, deep itself can be walked, so the error must come from what
  // follows it. The second fails at its first name, and that ENOENT must survive although a long
  // rest is left.
  const std::vector<unreachable> cases = {
      {"missing at the end", deep + "g", ENOENT},
      {"missing on the way", "nowhere/" + deep + "f", ENOENT},
      {"a file taken for a directory", deep + "f/" + std::string(200, 'x'), ENOTDIR},
      {"a name longer than a run", deep + std::string(PATH_MAX, 'x'), ENAMETOOLONG},
  };
  for (const unreachable& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.path.size(), std::size_t{PATH_MAX});
    // Cleared so that a value left by an earlier call cannot pass for the expected one; the same
    // is done before stat_path.
    errno = 0;
    EXPECT_FALSE(open_path(top_.get(), c.path, O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(errno, c.err);
    struct stat st {};
    errno = 0;
    EXPECT_EQ(stat_path(top_.get(), c.path, st), -1);
    EXPECT_EQ(errno, c.err);
  }
}

}  // namespace

#include "core/inputs/inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/long_path.h"
#include "base/unique_fd.h"

namespace kavro {

namespace {

struct file_id {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const file_id&) const = default;
};

file_id id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// An operand, or an entry below it, that cannot be listed.
failure listing_failure(const std::string& path, const std::string& reason) {
  return {failure_kind::input, path + ": " + reason};
}

std::string join(const std::string& dir, const char* name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A name a collector gives a file it is still writing: left out of directories
// unless asked for.
bool left_out(const std::string& name) { return name.starts_with("tmp") || name.starts_with("."); }

struct found_file {
  std::string path;
  file_id id;
  bool through_link;  // a link on the way from the operand: its name or a directory's
};

struct dir_closer {
  void operator()(DIR* d) const { closedir(d); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

// The directory at `path` relative to `at`, opened to be listed; empty, with errno
// set, when it cannot be. Links are followed, as everywhere in the walk.
dir_handle open_dir(int at, const std::string& path) {
  unique_fd fd = open_path(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return {};
  DIR* d = fdopendir(fd.get());
  if (d == nullptr) {
    const int err = errno;
    fd.reset();
    errno = err;
    return {};
  }
  fd.release();  // the DIR's now
  return dir_handle(d);
}

// Collects the regular files below a directory. Each directory is opened relative
// to the one above it, and its entries looked at relative to it, so that the
// depth is not bounded by how long a path can be (PATH_MAX); only messages and the
// files found carry whole paths. A directory is listed whole and its entries
// looked at; then only the names of its subdirectories are kept, and its
// descriptor while they are walked at a few levels only: every stride_-th on the
// way down, stride_ doubled as the walk goes deeper so that about keep_ are kept.
// Another level's descriptor is closed when the walk goes below it and opened
// again when the walk comes back to it, relative to the kept level above it,
// through fewer than stride_ directories. So a walk holds a few descriptors
// however deep the tree (one a level would run out of them in a tree 10,000
// deep), and coming back up costs a small part of the depth, not all of it.
// Iterative: the depth is not bounded by the stack either.
class walker {
 public:
  walker(bool include_all, std::span<const own_folder> own, std::vector<std::string>& warnings)
      : include_all_(include_all), own_(own), warnings_(warnings) {
    // A quarter of the limit at most: the files are opened after the walk, each
    // of its descriptors closed by then, but a run has others open beside it.
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
      keep_ = static_cast<std::size_t>(std::clamp<rlim_t>(r.rlim_cur / 4, 1, keep_));
  }

  std::optional<failure> walk(const std::string& top, const struct stat& top_stat, std::vector<found_file>& out) {
    path_ = top;
    levels_.clear();
    above_.clear();
    stride_ = 1;
    dir_handle d = open_dir(AT_FDCWD, top);
    if (!d) return listing_failure(top, std::strerror(errno));
    if (const own_folder* o = own_of(id_of(top_stat)))
      return failure{failure_kind::moving,
                     top + ": " + o->what + " as an operand: what is moved there would be read again"};
    above_.insert(id_of(top_stat));
    levels_.push_back({std::move(d), id_of(top_stat), path_.size(), {}, 0, false});
    if (auto f = look_in(levels_.back(), out)) return f;
    while (!levels_.empty()) {
      const std::size_t k = levels_.size() - 1;
      if (levels_[k].next == levels_[k].subdirs.size()) {
        above_.erase(levels_[k].id);
        levels_.pop_back();
        if (!levels_.empty()) path_.resize(levels_.back().path_size);
        continue;
      }
      if (!levels_[k].dir) {
        if (auto f = reopen(k)) return f;
      }
      level& l = levels_[k];
      const subdir& next = l.subdirs[l.next++];
      const bool through_link = l.through_link || next.link;
      const std::string& name = next.name;
      if (path_.back() != '/') path_ += '/';
      path_ += name;
      dir_handle sub = open_dir(dirfd(l.dir.get()), name);
      if (!sub) return listing_failure(path_, std::strerror(errno));
      // A kept level stays open, for the levels below it to be opened again from.
      if (!kept(k)) l.dir.reset();
      struct stat st {};
      if (::fstat(dirfd(sub.get()), &st) != 0) return listing_failure(path_, std::strerror(errno));
      if (const own_folder* o = own_of(id_of(st)))
        return failure{failure_kind::moving, path_ + ": " + o->what + ", below the operand " + top +
                                                 ": what is moved there would be read again"};
      if (!above_.insert(id_of(st)).second)
        return listing_failure(path_, "directory loop (a link back to a directory above it)");
      levels_.push_back({std::move(sub), id_of(st), path_.size(), {}, 0, through_link});
      if (levels_.size() > keep_ * stride_) widen();
      if (auto f = look_in(levels_.back(), out)) return f;
    }
    return std::nullopt;
  }

 private:
  // A subdirectory's name, and whether that name is a link.
  struct subdir {
    std::string name;
    bool link;
  };
  // A directory on the way down from the operand to where the walk is.
  struct level {
    dir_handle dir;  // while it is kept, or being listed or walked from
    file_id id;
    std::size_t path_size;  // of its path, the start of path_
    std::vector<subdir> subdirs;
    std::size_t next;   // the subdirectory to walk next
    bool through_link;  // reached through a link
  };

  bool kept(std::size_t k) const { return k % stride_ == 0; }

  const own_folder* own_of(const file_id& id) const {
    for (const own_folder& o : own_)
      if (o.dev == id.dev && o.ino == id.ino) return &o;
    return nullptr;
  }

  // The levels kept every stride_ * 2 from now: those between are closed.
  void widen() {
    stride_ *= 2;
    for (std::size_t k = 0; k + 1 < levels_.size(); ++k)
      if (!kept(k)) levels_[k].dir.reset();
  }

  // Lists the directory of the deepest level, whose path is path_: its files to
  // `out`, its subdirectories to the level.
  std::optional<failure> look_in(level& l, std::vector<found_file>& out) {
    std::vector<std::string> names;
    if (auto f = read_names(l.dir.get(), names)) return f;
    const int at = dirfd(l.dir.get());
    for (const std::string& name : names) {
      if (!include_all_ && left_out(name)) continue;  // never looked at: it may be gone already
      // The entry itself first, then what a link leads to: whether a name is a
      // link decides which of a file's paths is read (list_inputs).
      struct stat st {};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err != ENOENT) return listing_failure(join(path_, name.c_str()), std::strerror(err));
        warnings_.push_back(removed_before_read(join(path_, name.c_str())));
        continue;
      }
      const bool link = S_ISLNK(st.st_mode);
      if (link && ::fstatat(at, name.c_str(), &st, 0) != 0) {
        const int err = errno;
        // A link in a loop (to itself, say) leads nowhere, as one to nothing.
        if (err != ENOENT && err != ELOOP) return listing_failure(join(path_, name.c_str()), std::strerror(err));
        warnings_.push_back(join(path_, name.c_str()) + ": a link to nothing, skipped");
        continue;
      }
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        warnings_.push_back(join(path_, name.c_str()) + ": not a regular file, skipped");
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        l.subdirs.push_back({name, link});
        continue;
      }
      out.push_back({join(path_, name.c_str()), id_of(st), l.through_link || link});
    }
    if (l.subdirs.empty()) l.dir.reset();
    return std::nullopt;
  }

  // Opens again the directory of level k, closed for the walk below it, relative
  // to the kept level above it (the nearest open one, or the whole path); path_ is
  // its path.
  std::optional<failure> reopen(std::size_t k) {
    int at = AT_FDCWD;
    std::size_t from = 0;
    for (std::size_t a = k; a-- > 0;) {  // those between it and the kept one are closed
      if (!levels_[a].dir) continue;
      at = dirfd(levels_[a].dir.get());
      from = path_.find_first_not_of('/', levels_[a].path_size);
      break;
    }
    levels_[k].dir = open_dir(at, path_.substr(from));
    if (!levels_[k].dir) return listing_failure(path_, std::strerror(errno));
    return std::nullopt;
  }

  std::optional<failure> read_names(DIR* d, std::vector<std::string>& names) const {
    for (;;) {
      errno = 0;
      const dirent* e = readdir(d);
      if (e == nullptr) {
        if (errno != 0) return listing_failure(path_, std::strerror(errno));
        return std::nullopt;
      }
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
  }

  std::size_t keep_ = 64;  // levels kept at most
  std::size_t stride_ = 1;
  bool include_all_;
  std::span<const own_folder> own_;
  std::vector<std::string>& warnings_;
  std::string path_;           // of the deepest level, as messages name it
  std::vector<level> levels_;  // from the operand down
  std::set<file_id> above_;    // the directories of levels_, so that a link back to one is found
};

failure named_twice(const std::string& again, const std::string& first) {
  return {failure_kind::usage, again + ": the same file as " + first + ", named before it: a file is read once"};
}

}  // namespace

result<input_list> list_inputs(std::span<const std::string> operands, bool include_all, int in_fd,
                               std::span<const own_folder> own) {
  input_list l;
  if (operands.empty()) {
    l.files.push_back({"-", true, false});
    return l;
  }
  std::map<file_id, std::string> named;  // every file reached by an operand so far, and how
  bool standard_input = false;
  walker w(include_all, own, l.warnings);
  for (const std::string& op : operands) {
    if (op.empty()) {
      l.error = failure{failure_kind::input, "an empty operand: no file has an empty name"};
      return l;
    }
    struct stat st {};
    if (op == "-") {
      if (standard_input) return failure{failure_kind::usage, "standard input is named twice: a file is read once"};
      standard_input = true;
      // Standard input may be a file named as well.
      if (::fstat(in_fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (const auto [at, fresh] = named.emplace(id_of(st), "standard input"); !fresh)
          return named_twice("standard input", at->second);
      }
      l.files.push_back({"-", true, false, operands.size() > 1});
      continue;
    }
    if (stat_path(AT_FDCWD, op, st) != 0) {
      l.error = listing_failure(op, std::strerror(errno));
      return l;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (const auto [at, fresh] = named.emplace(id_of(st), op); !fresh) return named_twice(op, at->second);
      l.files.push_back({op, false, false});  // named: read whatever it is
      l.files.back().once_only = !S_ISREG(st.st_mode);
      continue;
    }
    std::vector<found_file> found;
    if (auto err = w.walk(op, st, found)) {
      if (err->kind == failure_kind::moving) return *std::move(err);  // refused before anything is read
      l.error = std::move(err);
      return l;
    }
    // Byte order of the whole path: std::string compares as unsigned bytes.
    std::sort(found.begin(), found.end(), [](const found_file& a, const found_file& b) { return a.path < b.path; });
    // Of the paths of one file, the first in byte order that no link is on (a
    // collector's ft-latest is left out, the file it points at read), else the
    // first.
    std::map<file_id, const found_file*> here;  // reached below this operand: the path read
    for (const found_file& f : found) {
      const auto [at, fresh] = here.emplace(f.id, &f);
      if (!fresh && at->second->through_link && !f.through_link) at->second = &f;
    }
    std::size_t kept = 0;
    for (const found_file& f : found) {
      if (const found_file* read = here.at(f.id); read != &f) {
        l.warnings.push_back(f.path + ": the same file as " + read->path + ", skipped");
        continue;
      }
      if (const auto at = named.find(f.id); at != named.end())
        return named_twice(f.path + " (below " + op + ")", at->second);
      ++kept;
    }
    if (kept == 0) l.warnings.push_back(op + ": no stream file in this directory");
    // Where the path below the operand starts: past the slash the walk put after it.
    const std::size_t below_at = op.back() == '/' ? op.size() : op.size() + 1;
    for (found_file& f : found) {
      if (here.at(f.id) != &f) continue;  // the second path of a file
      named.emplace(f.id, f.path + " (below " + op + ")");
      l.files.push_back({std::move(f.path), false, true, false, below_at});
    }
  }
  return l;
}

std::string named(const input_file& in, const std::string& what) {
  if (!in.standard_input) return in.path + ": " + what;
  return in.with_others ? "standard input: " + what : what;
}

std::string removed_before_read(const std::string& path) { return path + ": removed before it could be read, skipped"; }

}  // namespace kavro

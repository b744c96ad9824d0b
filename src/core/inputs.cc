/*
 * Turns the command line's operands into the list of files to read, in operand order, with the
 * files below a directory sorted by path. Files are told apart by device and inode, not by path,
 * so that none is listed twice. A file reached through two operands fails the whole call, while a
 * second path below one directory is skipped with a warning. An operand that cannot be listed ends
 * the list instead: the files of the operands before it stay, with the reason in the list's error.
 */
#include "core/inputs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace kavro {

namespace {

// Equal for hard links, and for a symbolic link and its target, since the ids come from stat or
// fstat; the ordering makes it a map key.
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

// Adds a slash only where dir lacks one: "in" and "in/" both give "in/a" for "a".
std::string join(const std::string& dir, const char* name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A name a collector gives a file it is still writing: left out of directories
// unless asked for.
bool left_out(const std::string& name) { return name.starts_with("tmp") || name.starts_with("."); }

struct found_file {
  std::string path;
  file_id id;
};

// One walker serves the operands in turn; enter must come before each walk, to reset path_ to that
// operand's directory.
class walker {
 public:
  walker(bool include_all, std::vector<std::string>& warnings) : include_all_(include_all), warnings_(warnings) {}

  // Collects the regular files below dir; the directories on the way down are in
  // `path_`, so that a link back to one of them is found instead of followed forever.
  std::optional<failure> walk(const std::string& dir, std::vector<found_file>& out) {
    std::vector<std::string> names;
    // The names are read whole and the directory closed before going deeper, so depth costs no
    // open descriptors.
    if (auto f = read_names(dir, names)) return f;
    for (const std::string& name : names) {
      if (!include_all_ && left_out(name)) continue;  // never looked at: it may be gone already
      const std::string p = join(dir, name.c_str());
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT) return listing_failure(p, std::strerror(err));
        struct stat link {};
        if (::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
          warnings_.push_back(p + ": a link to nothing, skipped");
        else
          warnings_.push_back(removed_before_read(p));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        const file_id id = id_of(st);
        // Only the directories above are compared. One reached by two separate links is walked
        // twice, and list_inputs drops the repeated files.
        if (std::find(path_.begin(), path_.end(), id) != path_.end())
          return listing_failure(p, "directory loop (a link back to a directory above it)");
        path_.push_back(id);
        if (auto f = walk(p, out)) return f;
        path_.pop_back();
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        warnings_.push_back(p + ": not a regular file, skipped");
        continue;
      }
      out.push_back({p, id_of(st)});
    }
    return std::nullopt;
  }

  void enter(const struct stat& top) { path_.assign(1, id_of(top)); }

 private:
  static std::optional<failure> read_names(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return listing_failure(dir, std::strerror(errno));
    for (;;) {
      // readdir returns null both at the end and on an error; only errno, cleared before the call,
      // tells them apart.
      errno = 0;
      const dirent* e = readdir(d);
      if (e == nullptr) {
        // Saved first, as closedir may change errno.
        const int err = errno;
        closedir(d);
        if (err != 0) return listing_failure(dir, std::strerror(err));
        return std::nullopt;
      }
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
  }

  bool include_all_;
  std::vector<std::string>& warnings_;
  std::vector<file_id> path_;
};

failure named_twice(const std::string& again, const std::string& first) {
  return {failure_kind::usage, again + ": the same file as " + first + ", named before it: a file is read once"};
}

}  // namespace

result<input_list> list_inputs(std::span<const std::string> operands, bool include_all, int in_fd) {
  input_list l;
  if (operands.empty()) {
    l.files.push_back({"-", true, false});
    return l;
  }
  std::map<file_id, std::string> named;  // every file reached by an operand so far, and how
  bool standard_input = false;
  walker w(include_all, l.warnings);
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
    if (::stat(op.c_str(), &st) != 0) {
      l.error = listing_failure(op, std::strerror(errno));
      return l;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (const auto [at, fresh] = named.emplace(id_of(st), op); !fresh) return named_twice(op, at->second);
      l.files.push_back({op, false, false});  // named: read whatever it is
      continue;
    }
    std::vector<found_file> found;
    w.enter(st);
    // On failure the files already found below this operand are dropped.
    if (auto err = w.walk(op, found)) {
      l.error = std::move(err);
      return l;
    }
    // Byte order of the whole path: std::string compares as unsigned bytes.
    std::sort(found.begin(), found.end(), [](const found_file& a, const found_file& b) { return a.path < b.path; });
    // Points into found, which must not grow or be reordered from here on. Each pointer also marks
    // the path that is kept, the first in sorted order: of hard links d/a and d/b, d/a stays.
    std::map<file_id, const std::string*> here;  // reached below this operand
    std::size_t kept = 0;
    for (found_file& f : found) {
      if (const auto at = here.find(f.id); at != here.end()) {
        l.warnings.push_back(f.path + ": the same file as " + *at->second + ", skipped");
        continue;
      }
      if (const auto at = named.find(f.id); at != named.end())
        return named_twice(f.path + " (below " + op + ")", at->second);
      here.emplace(f.id, &f.path);
      ++kept;
    }
    if (kept == 0) l.warnings.push_back(op + ": no stream file in this directory");
    for (found_file& f : found) {
      const auto at = here.find(f.id);
      // Compares addresses, not text, so paths already moved from do no harm.
      if (at == here.end() || at->second != &f.path) continue;  // the second path of a file
      // Copies the path before the next line moves it away.
      named.emplace(f.id, f.path + " (below " + op + ")");
      l.files.push_back({std::move(f.path), false, true});
    }
  }
  return l;
}

// Standard input goes unnamed when it is the only input; a file's path is always given.
std::string named(const input_file& in, const std::string& what) {
  if (!in.standard_input) return in.path + ": " + what;
  return in.with_others ? "standard input: " + what : what;
}

std::string removed_before_read(const std::string& path) { return path + ": removed before it could be read, skipped"; }

}  // namespace kavro

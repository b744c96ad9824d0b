#include "core/inputs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kavro {

namespace {

// An operand, or an entry below it, that cannot be listed.
failure listing_failure(const std::string& path, const std::string& reason) {
  return {failure_kind::input, path + ": " + reason};
}

struct dir_id {
  dev_t dev;
  ino_t ino;
  bool operator==(const dir_id&) const = default;
};

std::string join(const std::string& dir, const char* name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Collects the files below dir into out; the directories on the way down are in
// `path`, so that a link back to one of them is found instead of followed forever.
std::optional<failure> walk(const std::string& dir, std::vector<dir_id>& path, bool include_tmp,
                            std::vector<std::string>& out, std::vector<std::string>& warnings) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return listing_failure(dir, std::strerror(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) {
      const int err = errno;
      closedir(d);
      if (err != 0) return listing_failure(dir, std::strerror(err));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  for (const std::string& name : names) {
    const std::string p = join(dir, name.c_str());
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return listing_failure(p, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      const dir_id id{st.st_dev, st.st_ino};
      if (std::find(path.begin(), path.end(), id) != path.end())
        return listing_failure(p, "directory loop (a link back to a directory above it)");
      path.push_back(id);
      if (auto err = walk(p, path, include_tmp, out, warnings)) return err;
      path.pop_back();
      continue;
    }
    if (!include_tmp && name.starts_with("tmp")) continue;
    if (!S_ISREG(st.st_mode)) {
      warnings.push_back(p + ": not a regular file, skipped");
      continue;
    }
    out.push_back(p);
  }
  return std::nullopt;
}

}  // namespace

input_list list_inputs(std::span<const std::string> operands, bool include_tmp) {
  input_list l;
  if (operands.empty()) {
    l.files.push_back({"-", true});
    return l;
  }
  for (const std::string& op : operands) {
    if (op == "-") {
      l.files.push_back({"-", true});
      continue;
    }
    struct stat st {};
    if (stat(op.c_str(), &st) != 0) {
      l.error = listing_failure(op, std::strerror(errno));
      return l;
    }
    if (!S_ISDIR(st.st_mode)) {
      l.files.push_back({op, false});  // named: read whatever it is
      continue;
    }
    std::vector<dir_id> path{{st.st_dev, st.st_ino}};
    std::vector<std::string> found;
    if (auto err = walk(op, path, include_tmp, found, l.warnings)) {
      l.error = std::move(err);
      return l;
    }
    if (found.empty()) l.warnings.push_back(op + ": no stream file in this directory");
    // Byte order of the whole path: std::string compares as unsigned bytes.
    std::sort(found.begin(), found.end());
    for (std::string& f : found) l.files.push_back({std::move(f), false});
  }
  return l;
}

std::string named(const input_file& in, const std::string& what) {
  return in.standard_input ? what : in.path + ": " + what;
}

}  // namespace kavro

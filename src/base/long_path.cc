#include "base/long_path.h"

#include <fcntl.h>
#include <limits.h>

#include <cerrno>
#include <cstddef>

namespace kavro {

namespace {

// Where the last run of a path's components is resolved: `at`, or the directory
// the runs before it reached (held); and where that run starts in the path.
struct last_run {
  unique_fd held;
  int at = AT_FDCWD;
  std::size_t from = 0;

  // The last run, NUL-ended as the path is; "." when the path ends in slashes
  // past its last run, for the directory reached.
  const char* rest(const std::string& path) const { return from < path.size() ? path.c_str() + from : "."; }
};

// Goes through the runs of `path` before its last, which fits a system call; false,
// with errno set, when a directory on the way cannot be had.
bool walk_to_last_run(int at, const std::string& path, last_run& r) {
  r.at = at;
  std::string run;
  while (path.size() - r.from >= PATH_MAX) {
    // The longest run of whole components that fits, with its NUL.
    const std::size_t cut = path.rfind('/', r.from + PATH_MAX - 1);
    if (cut == std::string::npos || cut <= r.from) {
      errno = ENAMETOOLONG;  // a name longer than any directory holds
      return false;
    }
    run.assign(path, r.from, cut - r.from);
    // O_PATH: going through a directory takes the right to search it, as the
    // whole path would, not the right to read it.
    unique_fd next(::openat(r.at, run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return false;
    r.held = std::move(next);
    r.at = r.held.get();
    r.from = path.find_first_not_of('/', cut);  // the rest is relative to the directory reached
    if (r.from == std::string::npos) r.from = path.size();
  }
  return true;
}

// Closes the directory reached, keeping the errno of the call made in it.
void keep_errno(last_run& r) {
  const int err = errno;
  r.held.reset();
  errno = err;
}

}  // namespace

unique_fd open_path(int at, const std::string& path, int flags) {
  if (path.size() < PATH_MAX) return unique_fd(::openat(at, path.c_str(), flags));
  last_run r;
  if (!walk_to_last_run(at, path, r)) return unique_fd();
  unique_fd fd(::openat(r.at, r.rest(path), flags));
  keep_errno(r);
  return fd;
}

int stat_path(int at, const std::string& path, struct stat& st) {
  if (path.size() < PATH_MAX) return ::fstatat(at, path.c_str(), &st, 0);
  last_run r;
  if (!walk_to_last_run(at, path, r)) return -1;
  const int rc = ::fstatat(r.at, r.rest(path), &st, 0);
  keep_errno(r);
  return rc;
}

}  // namespace kavro

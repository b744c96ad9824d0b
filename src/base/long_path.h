// Paths of any length. The system calls that take a path refuse one of PATH_MAX
// bytes or more (ENAMETOOLONG), though a directory tree may go deeper than that:
// these resolve such a path a run of whole components at a time, each run
// relative to the directory the run before it reached, holding two descriptors at
// most. A shorter path goes to the system call whole, as it always did, so that
// what it means (links followed, ".." and all) is the same either way.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/unique_fd.h"

namespace kavro {

// openat(at, path, flags) for a path of any length: empty, with errno set, when
// it cannot be opened.
unique_fd open_path(int at, const std::string& path, int flags);

// fstatat(at, path, &st, 0) likewise: 0, or -1 with errno set.
int stat_path(int at, const std::string& path, struct stat& st);

}  // namespace kavro

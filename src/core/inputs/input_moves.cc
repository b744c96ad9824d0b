#include "core/inputs/input_moves.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/long_path.h"

namespace kavro {

namespace {

// Where a folder is: a rename works only within one file system and one mount.
struct place {
  dev_t dev = 0;
  std::uint64_t mount = 0;
  bool mount_known = false;  // the kernel tells the mount (Linux 5.8 and later)
};

bool place_of(int fd, place& p) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0) {
    p.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    p.mount_known = (sx.stx_mask & STATX_MNT_ID) != 0;
    p.mount = sx.stx_mnt_id;
    return true;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  p.dev = st.st_dev;
  return true;
}

bool same_place(const place& a, const place& b) {
  return a.dev == b.dev && (!a.mount_known || !b.mount_known || a.mount == b.mount);
}

// The folder that holds the name `path` ends in.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path a file keeps: below the operand it was found in, or its name.
std::string kept_path(const input_file& f) {
  if (f.listed) return f.path.substr(f.below_at);
  const std::size_t slash = f.path.rfind('/');
  return slash == std::string::npos ? f.path : f.path.substr(slash + 1);
}

// Whether the caller may put names into, and take them out of, the folder fd.
bool writable(int fd) { return ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0; }

failure moving(std::string line) { return {failure_kind::moving, std::move(line)}; }

}  // namespace

result<move_folder> move_folder::open(const std::string& path, std::string option) {
  const std::string named = option + " " + path + ": ";
  unique_fd fd = open_path(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return moving(named + std::strerror(errno));
  if (!writable(fd.get())) return moving(named + std::strerror(errno));
  return move_folder(path, std::move(option), std::move(fd));
}

result<void> move_folder::lock() {
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return {};
  const std::string named = option_ + " " + path_ + ": ";
  if (errno == EWOULDBLOCK)
    return failure{failure_kind::busy, named + "another run is moving files into it; this one ends without reading"};
  return moving(named + "cannot be locked: " + std::strerror(errno));
}

own_folder move_folder::own() const {
  struct stat st {};
  own_folder o;
  if (::fstat(fd_.get(), &st) == 0) {
    o.dev = st.st_dev;
    o.ino = st.st_ino;
  }
  o.what = "the folder of " + option_;
  return o;
}

result<void> move_folder::check_reachable(std::span<const input_file> files) const {
  place here;
  if (!place_of(fd_.get(), here)) return moving(option_ + " " + path_ + ": " + std::strerror(errno));
  std::string last;  // the folder looked at last: the files of one folder come together
  for (const input_file& f : files) {
    if (f.standard_input) continue;
    std::string folder = folder_of(f.path);
    if (folder == last) continue;
    const unique_fd fd = open_path(AT_FDCWD, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!fd) {
      // Gone with its files since the listing: they are left out when they are read.
      if (f.listed && errno == ENOENT) continue;
      return moving(folder + ": " + std::strerror(errno));
    }
    place there;
    if (!place_of(fd.get(), there)) return moving(folder + ": " + std::strerror(errno));
    if (!same_place(there, here))
      return moving(f.path + ": on another file system than " + option_ + " " + path_ +
                    ": a file is moved by renaming it, which cannot cross file systems");
    if (!writable(fd.get()))
      return moving(folder + ": " + std::strerror(errno) + ": its files could not be moved to " + option_ + " " +
                    path_);
    last = std::move(folder);
  }
  return {};
}

std::string move_folder::destination(const input_file& f) const {
  const std::string kept = kept_path(f);
  return !path_.empty() && path_.back() == '/' ? path_ + kept : path_ + "/" + kept;
}

unique_fd move_folder::folder_below(const std::string& rel, const std::string& source_top, int& err) {
  unique_fd at(::openat(fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t from = 0; at && from < rel.size();) {
    std::size_t end = rel.find('/', from);
    if (end == std::string::npos) end = rel.size();
    const std::string name = rel.substr(from, end - from);
    unique_fd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next && errno == ENOENT) {
      // The permissions of the folder it stands for, and the run's own to fill it.
      mode_t mode = 0755;
      if (struct stat st{}; stat_path(AT_FDCWD, source_top + rel.substr(0, end), st) == 0 && S_ISDIR(st.st_mode))
        mode = (st.st_mode & 0777) | S_IRWXU;
      if (::mkdirat(at.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        err = errno;
        return {};
      }
      next.reset(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    at = std::move(next);
    from = end + 1;
  }
  if (!at) err = errno;
  return at;
}

std::optional<std::string> move_folder::move(const input_file& f) {
  const std::string kept = kept_path(f);
  const std::size_t slash = kept.rfind('/');
  const std::string rel = slash == std::string::npos ? std::string() : kept.substr(0, slash);
  const std::string name = slash == std::string::npos ? kept : kept.substr(slash + 1);
  const std::string from = folder_of(f.path);
  if (!source_fd_ || from != last_source_) {
    source_fd_ = open_path(AT_FDCWD, from, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!source_fd_) return std::strerror(errno);
    last_source_ = from;
  }
  if (!target_fd_ || rel != last_target_) {
    int err = 0;
    target_fd_ = folder_below(rel, f.path.substr(0, f.below_at), err);
    if (!target_fd_) return std::strerror(err);
    last_target_ = rel;
  }
  const int src = source_fd_.get(), dst = target_fd_.get();
  if (::renameat2(src, name.c_str(), dst, name.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    // A file system that cannot rename without replacing: a link, refused when the
    // name is taken, then the old name removed.
    if (::linkat(src, name.c_str(), dst, name.c_str(), 0) != 0) {
      err = errno;
    } else if (::unlinkat(src, name.c_str(), 0) != 0) {
      err = errno;
      ::unlinkat(dst, name.c_str(), 0);
    } else {
      return std::nullopt;
    }
  }
  if (err == EEXIST) return "a file of that name is there already";
  return std::strerror(err);
}

}  // namespace kavro

/*
 * Makes the FIFOs that carry a --bulk run's rows to the client, feeds them one at a time, and
 * turns a refusal of LOAD DATA LOCAL INFILE into advice. make() creates the directory and its
 * pipes; feed() then waits for the client to open one, drops its name, and writes the rows through
 * an out_buffer. paths_ and named_ run in parallel: a path keeps its index for good, while its
 * flag says whether the name still has to be unlinked. The destructor removes what feed() did not.
 */
#include "core/run/bulk_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"
#include "core/sql/sql_writer.h"

namespace kavro {

namespace {

failure bulk_failure(const std::string& what, int err) {
  return {failure_kind::client, "--bulk: cannot " + what + ": " + std::strerror(err)};
}

// Characters a file name in a MySQL string literal can hold as they are,
// whatever the session's sql_mode: no quote, no backslash, nothing unprintable.
bool plain_path(std::string_view p) {
  // An empty path fails here too, since it has no leading slash.
  return p.starts_with('/') && std::all_of(p.begin(), p.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("/._+-").find(c) != std::string_view::npos;
         });
}

// Whether a pipe's reader is gone: poll reports POLLERR on its write end then,
// asked for nothing.
bool reader_gone(int fd, int wait_ms) {
  // No events are requested, so a live reader makes this sleep for the full wait_ms: the call is
  // both the check and the pause of feed()'s loop.
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, wait_ms) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool mentions(const std::string& line, std::string_view what) { return line.find(what) != std::string::npos; }

}  // namespace

result<bulk_pipes> bulk_pipes::make(std::size_t count, const char* base) {
  // Trailing slashes go, but a lone "/" stays: "/var/tmp//" becomes "/var/tmp".
  std::string dir = base != nullptr && *base != '\0' ? base : "/tmp";
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  if (!plain_path(dir))
    return failure{failure_kind::client,
                   "--bulk: TMPDIR=" + dir +
                       " is not an absolute path of letters, digits and / . _ + -, which the pipes' names in the SQL "
                       "need: set TMPDIR to one such"};
  std::string made = dir + "/kavro_flow.XXXXXX";
  // mkdtemp overwrites the six X's in place, so `made` holds the real name afterwards.
  if (::mkdtemp(made.data()) == nullptr) return bulk_failure("make a directory for its pipes in " + dir, errno);
  // From here on the object owns the directory: an early return below lets its destructor unlink
  // the pipes made so far and remove the directory.
  bulk_pipes pipes;
  pipes.dir_ = std::move(made);  // mode 0700, from mkdtemp
  for (std::size_t i = 0; i < count; ++i) {
    std::string path = pipes.dir_ + "/rows" + std::to_string(i);
    if (::mkfifo(path.c_str(), 0600) != 0) return bulk_failure("make the pipe " + path, errno);
    pipes.paths_.push_back(std::move(path));
    pipes.named_.push_back(true);
  }
  return pipes;
}

// The source is left with no paths and an empty dir_, so its destructor removes nothing that now
// belongs to the new object.
bulk_pipes::bulk_pipes(bulk_pipes&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      paths_(std::exchange(other.paths_, {})),
      named_(std::exchange(other.named_, {})) {}

bulk_pipes::~bulk_pipes() {
  for (std::size_t i = 0; i < paths_.size(); ++i) remove_name(i);
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

void bulk_pipes::remove_name(std::size_t i) {
  if (!named_[i]) return;
  ::unlink(paths_[i].c_str());
  named_[i] = false;
}

result<void> bulk_pipes::feed(const std::string& path, int client_input, const std::function<void(out_buffer&)>& rows) {
  const auto at = std::find(paths_.begin(), paths_.end(), path);
  // The path must match one from make() exactly, character for character.
  if (at == paths_.end()) return failure{failure_kind::internal, "internal error: --bulk has no pipe " + path};
  // Without a reader, a blocking open would wait for ever on a client that never
  // reaches the statement; a non-blocking one fails (ENXIO) until it does.
  unique_fd fd;
  // The pause doubles from 1 ms up to 20 ms: 1, 2, 4, 8, 16, 20, 20 and so on.
  for (int pause_ms = 1;; pause_ms = std::min(pause_ms * 2, 20)) {
    fd = unique_fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd) break;
    if (errno == EINTR) continue;
    // ENXIO alone means that no reader is there yet; any other error ends the wait, such as ENOENT
    // for a pipe already fed, whose name is gone.
    if (errno != ENXIO) return bulk_failure("open the pipe " + path, errno);
    if (reader_gone(client_input, pause_ms))
      return failure{failure_kind::client, "--bulk: the client ended before it read the rows"};
  }
  remove_name(static_cast<std::size_t>(at - paths_.begin()));  // the client has it open
  // The last name gone, the directory is empty and can go as well; the destructor's later rmdir
  // then fails, and its result is ignored.
  if (std::all_of(named_.begin(), named_.end(), [](bool n) { return !n; })) ::rmdir(dir_.c_str());
  // Only the open had to be non-blocking: with the flag left on, a write into a full pipe would
  // fail with EAGAIN instead of waiting for the client to read.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return bulk_failure("use the pipe " + path, errno);
  out_buffer out(fd.get());
  rows(out);
  // A client that dies while it reads makes the write fail (EPIPE): the run
  // ignores SIGPIPE.
  if (!out.flush()) return bulk_failure("write the rows into " + path, out.error());
  // Returning closes the write end, which the client sees as the end of the file.
  return {};
}

std::optional<std::string> local_infile_refusal(const client_run& r) {
  const auto refusal = std::find_if(r.last_lines.begin(), r.last_lines.end(), [](const std::string& l) {
    return mentions(l, "ERROR 4166") || mentions(l, "ERROR 1148") || mentions(l, "ERROR 3948") ||
           mentions(l, "ERROR 2068") || mentions(l, "local infile") || mentions(l, "Loading local data is disabled") ||
           mentions(l, "The used command is not allowed with this");
  });
  if (refusal == r.last_lines.end()) return std::nullopt;
  // The server's own answer, asked before the loading.
  std::string server;
  // The last marked line wins; with none, `server` stays empty and the general advice at the end
  // is given.
  for (const marked_line& m : r.marked) server = m.text;
  const std::string what = "--bulk: ";
  const std::string rest = ", or load without --bulk; no row of the run was loaded";
  if (server == "OFF" || server == "0")
    return what +
           "the server does not allow LOAD DATA LOCAL INFILE (its local_infile is OFF): allow it with SET GLOBAL "
           "local_infile=ON, and local_infile=ON in its configuration to keep it" +
           rest;
  // The server allows it, so the refusal is put down to the client.
  if (server == "ON" || server == "1")
    return what +
           "the client does not allow LOAD DATA LOCAL INFILE: give it --local-infile=1 (mariadb --local-infile=1, "
           "or local-infile=1 under [client] in its option file)" +
           rest;
  return what +
         "the client or the server does not allow LOAD DATA LOCAL INFILE: give the client --local-infile=1 and see "
         "that the server's local_infile is ON" +
         rest + " (the client said: " + *refusal + ")";
}

}  // namespace kavro

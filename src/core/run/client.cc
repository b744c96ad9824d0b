#include "core/run/client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/unique_fd.h"

extern char** environ;

namespace kavro {

namespace {

failure not_started(const std::string& what, int err) {
  return {failure_kind::client, "--client: cannot " + what + ": " + std::strerror(err)};
}

struct pipe_ends {
  unique_fd read;
  unique_fd write;
};

// The descriptor at 3 or above, close-on-exec: a pipe end at 0, 1 or 2 (the run
// has closed its standard input) would be dup2'ed onto itself in the child, which
// leaves close-on-exec set and the client without it.
int above_standard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

result<pipe_ends> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return not_started("make a pipe", errno);
  pipe_ends p{unique_fd(above_standard(fds[0])), unique_fd(above_standard(fds[1]))};
  if (!p.read || !p.write) return not_started("make a pipe", errno);
  return p;
}

// The client's output as lines: the last few for a message, and those of its
// standard output that begin with the marker. Each line is kept only up to what
// either needs, so a client that echoes a statement of megabytes costs no more.
class output_lines {
 public:
  output_lines(std::string marker, std::function<bool(std::string_view)> error_line)
      : marker_(std::move(marker)), error_line_(std::move(error_line)) {}

  void take(int stream, std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      append(stream, bytes.substr(0, nl));
      if (nl == std::string_view::npos) return;
      line_done(stream);
      bytes.remove_prefix(nl + 1);
    }
  }

  // The lines that ended without a newline.
  void finish() {
    for (int s = 0; s < 2; ++s)
      if (!partial_[s].text.empty()) line_done(s);
  }

  std::vector<std::string> last_lines() const { return {tail_.begin(), tail_.end()}; }
  std::vector<marked_line> marked;
  std::optional<std::string> last_error;

 private:
  struct partial_line {
    std::string text;
    bool cut = false;
  };

  std::size_t cap(int stream) const {
    return stream == 0 && !marker_.empty() ? marker_.size() + marked_line_bytes : tail_line_bytes + 1;
  }

  void append(int stream, std::string_view part) {
    partial_line& p = partial_[stream];
    const std::size_t room = cap(stream) - p.text.size();
    if (part.size() > room) p.cut = true;
    p.text.append(part.substr(0, room));
  }

  void line_done(int stream) {
    partial_line& p = partial_[stream];
    std::string& t = p.text;
    if (!p.cut && t.ends_with('\r')) t.pop_back();
    if (stream == 0 && !marker_.empty() && t.starts_with(marker_))
      marked.push_back(
          {t.substr(marker_.size(), marked_line_bytes), p.cut || t.size() > marker_.size() + marked_line_bytes});
    // A blank line, or a rule of dashes around a statement the client echoes,
    // says nothing.
    if (std::any_of(t.begin(), t.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      tail_.push_back(shortened(t, p.cut));
      if (tail_.size() > tail_lines) tail_.pop_front();
      if (error_line_ && error_line_(t)) last_error = tail_.back();
    }
    t.clear();
    p.cut = false;
  }

  // The line up to tail_line_bytes, cut before a UTF-8 continuation byte.
  static std::string shortened(const std::string& t, bool cut) {
    if (t.size() <= tail_line_bytes && !cut) return t;
    std::size_t n = std::min(t.size(), tail_line_bytes);
    while (n > 0 && n < t.size() && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
    return t.substr(0, n) + "...";
  }

  std::string marker_;
  std::function<bool(std::string_view)> error_line_;
  partial_line partial_[2];
  std::deque<std::string> tail_;
};

// Reads the client's standard output and error until both end, or until `stop`
// says the client has exited and what it left in them is read: a process it left
// behind with the pipes open must not keep the run waiting.
void read_outputs(int out, int err, int stop, output_lines& lines) {
  pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {stop, POLLIN, 0}};
  bool open[2] = {true, true};
  bool stopping = false;
  // After the stop, at most this many reads: a descendant still writing is not
  // waited for.
  int budget = 256;
  char buf[16384];
  while ((open[0] || open[1]) && budget > 0) {
    fds[0].fd = open[0] ? out : -1;
    fds[1].fd = open[1] ? err : -1;
    fds[2].fd = stopping ? -1 : stop;
    const int ready = ::poll(fds, 3, stopping ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (fds[2].revents != 0) stopping = true;
    for (int s = 0; s < 2; ++s) {
      if (!open[s] || fds[s].revents == 0) continue;
      const ssize_t got = ::read(fds[s].fd, buf, sizeof buf);
      if (got > 0)
        lines.take(s, std::string_view(buf, static_cast<std::size_t>(got)));
      else if (got == 0 || errno != EINTR)
        open[s] = false;
      if (stopping) --budget;
    }
  }
  lines.finish();
}

// The reader's thread, started with every signal blocked: a signal meant for the
// process goes to the run's own thread, which decides whether it is held.
std::optional<std::thread> start_reader(int out, int err, int stop, output_lines& lines) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::optional<std::thread> t;
  try {
    t.emplace(read_outputs, out, err, stop, std::ref(lines));
  } catch (const std::system_error&) {
    t.reset();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

client_end end_of(int raw) {
  client_end end;
  if (WIFSIGNALED(raw))
    end.signal = WTERMSIG(raw);
  else
    end.status = WEXITSTATUS(raw);
  return end;
}

// The client's end; with `at_once`, none while it runs.
result<std::optional<client_end>> wait_for(pid_t pid, bool at_once = false) {
  int raw = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &raw, at_once ? WNOHANG : 0);
    if (got == pid) return std::optional<client_end>(end_of(raw));
    if (got == 0) return std::optional<client_end>();
    if (errno != EINTR) return not_started("learn how the client ended", errno);
  }
}

// Waits until the client has read all that was written into its input `fd`, or
// has exited: a client that exits without reading all of it (a command that does
// not read its standard input) has not had the transaction's end, though no
// write failed when it all fitted in the pipe. The pipe's unread bytes are looked
// at now and then; a statement that the client takes minutes over is waited for.
result<std::optional<client_end>> wait_until_read(int fd, pid_t pid, result<void>& input) {
  for (int pause_ms = 1;; pause_ms = std::min(pause_ms * 2, 50)) {
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0) return std::optional<client_end>();
    result<std::optional<client_end>> end = wait_for(pid, true);
    if (!end || *end) {
      input = failure{failure_kind::output, "it left " + std::to_string(unread) + " bytes unread"};
      return end;
    }
    ::poll(nullptr, 0, pause_ms);
  }
}

result<pid_t> spawn(const std::string& command, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (const int e = posix_spawn_file_actions_init(&actions); e != 0) return not_started("start /bin/sh", e);
  if (const int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return not_started("start /bin/sh", e);
  }
  int e = posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // The client gets the signals as a shell would give them: the run ignores
  // SIGPIPE and SIGXFSZ and may hold others, which are no business of the client.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string sh = "sh";
  std::string c = "-c";
  std::string cmd = command;
  char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  if (e == 0) e = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return not_started("start /bin/sh", e);
  return pid;
}

}  // namespace

result<void> write_all_to(int fd, std::string_view text, std::string_view where) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return failure{failure_kind::output, "write error on " + std::string(where) + ": " + std::strerror(errno)};
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::function<result<void>(int fd)> text_input(std::string text) {
  return [text = std::move(text)](int fd) { return write_all_to(fd, text, "the client's input"); };
}

result<client_run> run_client(const client_call& call) {
  result<pipe_ends> in = make_pipe();
  if (!in) return std::move(in).error();
  result<pipe_ends> out = make_pipe();
  if (!out) return std::move(out).error();
  result<pipe_ends> err = make_pipe();
  if (!err) return std::move(err).error();
  result<pipe_ends> stop = make_pipe();
  if (!stop) return std::move(stop).error();
  const result<pid_t> pid = spawn(call.command, in->read.get(), out->write.get(), err->write.get());
  if (!pid) return pid.error();
  in->read.reset();
  out->write.reset();
  err->write.reset();

  output_lines lines(call.marker, call.error_line);
  std::optional<std::thread> reader = start_reader(out->read.get(), err->read.get(), stop->read.get(), lines);
  client_run run;
  // The end, whatever happened before it: the client's input closed, so that it
  // sees it end (once it has read it all, when `written`), the client waited
  // for, the reader stopped.
  const auto finish = [&](bool written) -> result<client_end> {
    result<std::optional<client_end>> end = std::optional<client_end>();
    if (written) end = wait_until_read(in->write.get(), *pid, run.input);
    in->write.reset();
    if (!reader) {
      // Nothing reads its output: closed, so that it cannot block writing it.
      out->read.reset();
      err->read.reset();
    }
    if (end && !*end) end = wait_for(*pid);
    if (reader) {
      const char byte = 0;
      while (::write(stop->write.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      reader->join();
    }
    if (!end) return std::move(end).error();
    return **end;
  };
  if (!reader) {
    (void)finish(false);
    return not_started("start a thread to read the client's output", EAGAIN);
  }
  try {
    if (call.write_input) run.input = call.write_input(in->write.get());
  } catch (...) {
    (void)finish(false);
    throw;
  }
  result<client_end> end = finish(run.input.ok());
  if (!end) return std::move(end).error();
  run.end = *end;
  run.last_lines = lines.last_lines();
  run.marked = std::move(lines.marked);
  run.last_error = std::move(lines.last_error);
  return run;
}

std::string client_failure_message(const client_run& r) {
  std::string m = "the client ";
  if (r.end.signal != 0) {
    m += "was killed by signal " + std::to_string(r.end.signal);
    if (const char* name = sigabbrev_np(r.end.signal)) m.append(" (SIG").append(name).append(")");
  } else {
    m += "exited with status " + std::to_string(r.end.status);
  }
  if (r.last_lines.empty()) return m + ", saying nothing";
  m += ": ";
  if (r.last_error && std::ranges::find(r.last_lines, *r.last_error) == r.last_lines.end())
    m.append(*r.last_error).append(" | ... | ");
  for (std::size_t i = 0; i < r.last_lines.size(); ++i) m.append(i == 0 ? "" : " | ").append(r.last_lines[i]);
  return m;
}

}  // namespace kavro

#include "core/run/run_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"

namespace kavro {

namespace {

constexpr std::string_view last_success_name = "kavro_flow_last_success_time_seconds";

void gauge(std::string& out, std::string_view name, std::string_view help, std::string_view value,
           std::string_view labels = {}) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" gauge\n");
  out.append(name).append(labels).append(" ").append(value).append("\n");
}

std::string number(std::uint64_t v) { return std::to_string(v); }

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// What a name that is not a regular file is, as a message says it.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

}  // namespace

std::string metrics_text(const run_metrics& m) {
  const run_summary& c = m.counts;
  std::string out;
  gauge(out, "kavro_flow_last_run_end_time_seconds", "When the last run ended, in seconds since 1970.",
        std::to_string(m.end_time));
  gauge(out, "kavro_flow_last_run_success", "Whether the last run succeeded (1) or failed (0).",
        m.succeeded ? "1" : "0");
  if (m.last_success)
    gauge(out, last_success_name, "When the last run that succeeded ended, in seconds since 1970.",
          std::to_string(*m.last_success));
  gauge(out, "kavro_flow_last_run_duration_seconds", "How long the last run took.", seconds(m.duration));
  gauge(out, "kavro_flow_last_run_files_read", "Inputs the last run read.", number(c.files));
  gauge(out, "kavro_flow_last_run_flows_read", "Flow records the last run read.", number(c.flows_read));
  gauge(out, "kavro_flow_last_run_flows_selected", "Flow records the last run counted for a local address.",
        number(c.flows_counted));
  gauge(out, "kavro_flow_last_run_octets", "Octets the last run counted.", number(c.octets));
  gauge(out, "kavro_flow_last_run_packets", "Packets the last run counted.", number(c.packets));
  gauge(out, "kavro_flow_last_run_local_addresses", "Local addresses the last run counted.", number(c.addresses));
  gauge(out, "kavro_flow_last_run_addresses_without_subscriber",
        "Local addresses of the last run that no subscriber table entry names.", number(c.without_subscriber));
  if (c.misdated)
    gauge(out, "kavro_flow_last_run_flows_misdated",
          "Flows the last run (--flow-time) counted on its own day, dated by their exporter more than an hour after "
          "its time or before 2000.",
          number(*c.misdated));
  const std::string_view rows = "kavro_flow_last_run_rows_written";
  out.append("# HELP ").append(rows).append(" Rows the last run wrote, per table.\n");
  out.append("# TYPE ").append(rows).append(" gauge\n");
  out.append(rows).append("{table=\"flowstat\"} ").append(number(c.rows)).append("\n");
  out.append(rows).append("{table=\"flowcache\"} ").append(number(c.upserts)).append("\n");
  out.append(rows).append("{table=\"flowload\"} ").append(number(m.journal_rows)).append("\n");
  return out;
}

std::optional<std::int64_t> last_success_in(std::string_view previous) {
  for (std::size_t at = 0; at < previous.size();) {
    std::size_t end = previous.find('\n', at);
    if (end == std::string_view::npos) end = previous.size();
    std::string_view line = previous.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(last_success_name) || line.size() <= last_success_name.size() ||
        line[last_success_name.size()] != ' ')
      continue;
    line.remove_prefix(last_success_name.size() + 1);
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec == std::errc() && p == line.data() + line.size()) return v;
  }
  return std::nullopt;
}

result<void> replace_file(const std::string& path, std::string_view text) {
  const auto fail = [&](int err) { return failure{failure_kind::output, path + ": " + std::strerror(err)}; };
  // A dot name: the textfile collector reads only *.prom, and a reader of the
  // directory sees the old file or the new one, never half of one. A name of its
  // own, not FILE's: it must fit the directory however long FILE's is.
  const std::size_t slash = path.rfind('/');
  std::string temp = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + ".kavro_flow-stats.XXXXXX";
  unique_fd fd(::mkstemp(temp.data()));
  if (!fd) return fail(errno);
  const auto drop = [&](failure f) {
    ::unlink(temp.c_str());
    return f;
  };
  // Readable by the collector, which runs as its own user.
  if (::fchmod(fd.get(), 0644) != 0) return drop(fail(errno));
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop(fail(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0) return drop(fail(errno));
  // Only a regular file, a symbolic link (itself, not what it names) or nothing
  // is replaced: a device or a FIFO there (/dev/null, for a run as root) is the
  // system's. Looked at just before the rename, since rename cannot be told to
  // refuse: a node made at the name in between is still replaced, which only
  // someone who may write the directory can bring about, and they could as well
  // replace the node themselves.
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return drop(failure{failure_kind::output, path + ": not a regular file (" + kind_of(st.st_mode) + ")"});
  if (::rename(temp.c_str(), path.c_str()) != 0) return drop(fail(errno));
  return {};
}

}  // namespace kavro

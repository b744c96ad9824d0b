#include "core/run/run_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"

namespace kavro {

namespace {

constexpr std::string_view last_success_name = "kavro_flow_last_success_time_seconds";
constexpr std::string_view runs_name = "kavro_flow_runs_total";
constexpr std::string_view flows_name = "kavro_flow_flows_read_total";
constexpr std::string_view octets_name = "kavro_flow_octets_total";
constexpr std::string_view files_name = "kavro_flow_files_loaded_total";

// The labels of the program's own metrics, which --stats-label must not repeat.
constexpr std::string_view own_labels[] = {"outcome", "table"};

failure bad_label(std::string_view arg, std::string_view why) {
  return {failure_kind::usage, "--stats-label " + std::string(arg) + ": " + std::string(why)};
}

bool label_name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate,
// nothing past U+10FFFF. The textfile collector refuses a file with other bytes
// in a label value.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07u;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3Fu);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

// A label value as the text format writes it: backslash, double quote and line
// feed escaped.
void append_label_value(std::string& out, std::string_view v) {
  for (const char c : v) {
    if (c == '\\')
      out.append("\\\\");
    else if (c == '"')
      out.append("\\\"");
    else if (c == '\n')
      out.append("\\n");
    else
      out.push_back(c);
  }
}

// The samples of one metric, its labels the common ones (--stats-label) and
// those of the program's own.
class metric_writer {
 public:
  metric_writer(std::string& out, const std::vector<stats_label>& labels) : out_(out) {
    for (const stats_label& l : labels) {
      common_.append(common_.empty() ? "" : ",").append(l.name).append("=\"");
      append_label_value(common_, l.value);
      common_.push_back('"');
    }
  }

  void head(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // own: the program's own label, NAME="VALUE", or "".
  void sample(std::string_view name, std::string_view value, std::string_view own = {}) {
    out_.append(name);
    if (!common_.empty() || !own.empty())
      out_.append("{").append(common_).append(common_.empty() || own.empty() ? "" : ",").append(own).append("}");
    out_.append(" ").append(value).append("\n");
  }

  void gauge(std::string_view name, std::string_view help, std::string_view value) {
    head(name, "gauge", help);
    sample(name, value);
  }
  void counter(std::string_view name, std::string_view help, std::uint64_t value) {
    head(name, "counter", help);
    sample(name, std::to_string(value));
  }

 private:
  std::string& out_;
  std::string common_;
};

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

// One sample line of the text format, as far as reading back needs: its name,
// the value of one label of it, and its value.
struct sample_line {
  std::string_view name;
  std::optional<std::string> label;  // the value of the label asked for
  std::string_view value;
};

std::optional<sample_line> read_sample(std::string_view line, std::string_view label_name) {
  sample_line s;
  std::size_t at = 0;
  while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
  s.name = line.substr(0, at);
  if (at < line.size() && line[at] == '{') {
    ++at;
    for (;;) {
      while (at < line.size() && (line[at] == ' ' || line[at] == ',')) ++at;
      if (at >= line.size()) return std::nullopt;
      if (line[at] == '}') {
        ++at;
        break;
      }
      const std::size_t eq = line.find('=', at);
      if (eq == std::string_view::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return std::nullopt;
      const std::string_view name = line.substr(at, eq - at);
      std::string value;
      at = eq + 2;
      for (;; ++at) {
        if (at >= line.size()) return std::nullopt;
        if (line[at] == '"') break;
        if (line[at] == '\\' && at + 1 < line.size()) {
          ++at;
          value.push_back(line[at] == 'n' ? '\n' : line[at]);
        } else {
          value.push_back(line[at]);
        }
      }
      ++at;
      if (name == label_name) s.label = std::move(value);
    }
  }
  while (at < line.size() && line[at] == ' ') ++at;
  const std::size_t end = line.find(' ', at);
  s.value = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  return s;
}

template <typename T>
std::optional<T> whole_number(std::string_view s) {
  T v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Counters stop at their largest value rather than start again from nought.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

result<stats_label> parse_stats_label(std::string_view arg, std::span<const stats_label> before) {
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return bad_label(arg, "not NAME=VALUE");
  stats_label l{std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))};
  if (l.name.empty()) return bad_label(arg, "the label has no name");
  for (std::size_t i = 0; i < l.name.size(); ++i)
    if (!label_name_char(l.name[i], i == 0))
      return bad_label(arg, "a label name is letters, digits and _, and does not begin with a digit");
  if (l.name == "job" || l.name == "instance")
    return bad_label(arg, "Prometheus gives every sample its own " + l.name + " label");
  if (l.name.starts_with("__")) return bad_label(arg, "label names beginning with __ are Prometheus's own");
  for (const std::string_view own : own_labels)
    if (l.name == own) return bad_label(arg, "the label " + l.name + " is one of kavro_flow's own metrics");
  if (l.value.empty()) return bad_label(arg, "the value is empty, which Prometheus takes as no label");
  if (!is_utf8(l.value)) return bad_label(arg, "the value is not UTF-8");
  std::size_t all = l.name.size() + l.value.size();
  for (const stats_label& b : before) {
    if (b.name == l.name) return bad_label(arg, "the label " + l.name + " is given twice");
    all += b.name.size() + b.value.size();
  }
  // Every sample repeats them: so bounded, the file stays far below what a run
  // reads back of it for the counters to go on from.
  if (all > max_labels_size)
    return bad_label(arg, "the labels' names and values take more than " + std::to_string(max_labels_size) +
                              " bytes in all, which every sample repeats");
  return l;
}

std::string metrics_text(const run_metrics& m) {
  const run_summary& c = m.counts;
  std::string out;
  metric_writer w(out, m.labels);
  w.gauge("kavro_flow_last_run_end_time_seconds", "When the last run ended, in seconds since 1970.",
          std::to_string(m.end_time));
  w.gauge("kavro_flow_last_run_success", "Whether the last run succeeded (1) or failed (0).", m.succeeded ? "1" : "0");
  if (m.last_success)
    w.gauge(last_success_name, "When the last run that succeeded ended, in seconds since 1970.",
            std::to_string(*m.last_success));
  w.gauge("kavro_flow_last_run_duration_seconds", "How long the last run took.", seconds(m.duration));
  w.gauge("kavro_flow_last_run_files_read", "Inputs the last run read.", number(c.files));
  w.gauge("kavro_flow_last_run_files_quarantined", "Damaged files the last run left out (--quarantine).",
          number(c.files_quarantined));
  w.gauge("kavro_flow_last_run_files_moved", "Files the last run moved (--move-to, --quarantine).",
          number(c.files_moved));
  w.gauge("kavro_flow_last_run_files_not_moved", "Files the last run was to move and could not.",
          number(c.files_not_moved));
  w.gauge("kavro_flow_last_run_flows_read", "Flow records the last run read.", number(c.flows_read));
  w.gauge("kavro_flow_last_run_flows_selected", "Flow records the last run counted for a local address.",
          number(c.flows_counted));
  w.gauge("kavro_flow_last_run_octets", "Octets the last run counted.", number(c.octets));
  w.gauge("kavro_flow_last_run_packets", "Packets the last run counted.", number(c.packets));
  w.gauge("kavro_flow_last_run_local_addresses", "Local addresses the last run counted.", number(c.addresses));
  w.gauge("kavro_flow_last_run_addresses_without_subscriber",
          "Local addresses of the last run that no subscriber table entry names.", number(c.without_subscriber));
  if (c.misdated)
    w.gauge("kavro_flow_last_run_flows_misdated",
            "Flows the last run (--flow-time) counted on its own day, dated by their exporter more than an hour after "
            "its time or before 2000.",
            number(*c.misdated));
  if (m.client_retries)
    w.gauge("kavro_flow_last_run_client_retries",
            "Times the last run (--retries) sent its load to the client again after the database reported a conflict.",
            number(*m.client_retries));
  const std::string_view rows = "kavro_flow_last_run_rows_written";
  w.head(rows, "gauge", "Rows the last run wrote, per table.");
  w.sample(rows, number(c.rows), "table=\"flowstat\"");
  w.sample(rows, number(c.upserts), "table=\"flowcache\"");
  w.sample(rows, number(m.journal_rows), "table=\"flowload\"");
  w.head(runs_name, "counter", "Runs that ended, by outcome.");
  w.sample(runs_name, number(m.totals.successes), "outcome=\"success\"");
  w.sample(runs_name, number(m.totals.failures), "outcome=\"failure\"");
  w.counter(flows_name, "Flow records read by the runs that succeeded.", m.totals.flows_read);
  w.counter(octets_name, "Octets counted by the runs that succeeded.", m.totals.octets);
  w.counter(files_name, "Inputs read by the runs that succeeded.", m.totals.files_loaded);
  return out;
}

earlier_runs earlier_runs_in(std::string_view previous) {
  earlier_runs e;
  bool seen[6] = {};  // the first sample of each counts, as the collector would take it
  for (std::size_t at = 0; at < previous.size();) {
    std::size_t end = previous.find('\n', at);
    if (end == std::string_view::npos) end = previous.size();
    const std::string_view line = previous.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::optional<sample_line> s = read_sample(line, "outcome");
    if (!s) continue;
    const auto take = [&](int which, std::uint64_t& into) {
      if (seen[which]) return;
      if (const std::optional<std::uint64_t> v = whole_number<std::uint64_t>(s->value)) {
        into = *v;
        seen[which] = true;
      }
    };
    if (s->name == last_success_name && !seen[0]) {
      if (const std::optional<std::int64_t> v = whole_number<std::int64_t>(s->value)) {
        e.last_success = *v;
        seen[0] = true;
      }
    } else if (s->name == runs_name && s->label == "success") {
      take(1, e.totals.successes);
    } else if (s->name == runs_name && s->label == "failure") {
      take(2, e.totals.failures);
    } else if (s->name == flows_name) {
      take(3, e.totals.flows_read);
    } else if (s->name == octets_name) {
      take(4, e.totals.octets);
    } else if (s->name == files_name) {
      take(5, e.totals.files_loaded);
    }
  }
  return e;
}

void follow_on(run_metrics& m, const earlier_runs& earlier) {
  run_totals t = earlier.totals;
  if (m.succeeded) {
    t.successes = plus(t.successes, 1);
    t.flows_read = plus(t.flows_read, m.counts.flows_read);
    t.octets = plus(t.octets, m.counts.octets);
    t.files_loaded = plus(t.files_loaded, m.counts.files);
  } else {
    t.failures = plus(t.failures, 1);
    m.last_success = earlier.last_success;
  }
  m.totals = t;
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

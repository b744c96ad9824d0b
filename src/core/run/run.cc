#include "core/run/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/count/address_tree.h"
#include "core/count/count_inputs.h"
#include "core/count/exporters.h"
#include "core/count/flow_days.h"
#include "core/count/local_networks.h"
#include "core/inputs/inputs.h"
#include "core/journal/load_journal.h"
#include "core/run/options.h"
#include "core/run/run_stats.h"
#include "core/run/run_summary.h"
#include "core/run/time_zone.h"
#include "core/sql/out_buffer.h"
#include "core/sql/script.h"
#include "core/subscribers/subscriber_assignment.h"
#include "core/subscribers/subscriber_table.h"

namespace kavro {

exit_status status_of(failure_kind kind) {
  switch (kind) {
    case failure_kind::table_malformed: return exit_status::bad_table;
    case failure_kind::table_missing:
    case failure_kind::lacks_fields: return exit_status::unusable;
    case failure_kind::usage:
    case failure_kind::input:
    case failure_kind::sum_overflow:
    case failure_kind::clock:
    case failure_kind::refused:
    case failure_kind::output:
    case failure_kind::out_of_memory:
    case failure_kind::internal: break;
  }
  return exit_status::failed;
}

namespace {

failure write_error(int err) {
  return {failure_kind::output, std::string("write error on standard output: ") + std::strerror(err)};
}

result<void> write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return write_error(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// What an earlier run left in the stats file; "" when there is none. Only a
// regular file is read: opening a device or a FIFO can act on it.
std::string previous_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  char buf[4096];
  for (ssize_t n; text.size() < 65536 && (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// The stats file replaced with m; a failed run keeps the last success the file
// had. A failure to write it is said and changes nothing else.
void write_stats_file(const std::string& path, run_metrics m, run_environment& env) {
  if (!m.succeeded) m.last_success = last_success_in(previous_text(path));
  if (result<void> w = replace_file(path, metrics_text(m)); !w)
    env.messages->report("--stats " + w.error().message + ": the run's metrics were not written");
}

// A run that failed on its command line, for the stats file: nothing counted.
void write_failed_stats(const std::string& path, run_environment& env) {
  run_metrics m;
  m.duration = env.seconds();
  m.end_time = env.now();
  write_stats_file(path, m, env);
}

// The steps of a run, in the order they are taken. Each either gives what the
// next ones need or the failure that ends the run; the run reports it. What the
// steps make is kept here, so that it lasts until the process ends.
class run_steps {
 public:
  run_steps(options opt, run_environment& env) : opt_(std::move(opt)), env_(env) {}

  result<void> run() {
    result<local_networks> nets = networks();
    if (!nets) return std::move(nets).error();
    nets_ = std::move(nets).value();
    check_time_zone();
    result<subscriber_table> table = load_table();
    if (!table) return std::move(table).error();
    table_ = std::move(table).value();
    result<run_clock> clock = read_clock();
    if (!clock) return std::move(clock).error();
    clock_ = std::move(clock).value();
    const result<input_list> inputs = list_inputs(opt_.operands, opt_.include_all, env_.in.get());
    if (!inputs) return inputs.error();
    for (const std::string& w : inputs->warnings) env_.messages->report(w);
    result<counted_inputs> counted = count(*inputs);
    if (!counted) return std::move(counted).error();
    for (const std::string& w : counted->warnings) env_.messages->report(w);
    counted_ = std::move(counted).value();
    summarize_count();
    for (const std::string& w : count_warnings(summary_, !opt_.networks.empty())) env_.messages->report(w);
    for (const std::string& w : misdated_warnings()) env_.messages->report(w);
    if (opt_.sql.journal)
      if (result<void> journal = check_journal_loads(counted_->loads); !journal) return std::move(journal).error();
    if (result<void> fit = check_fit(); !fit) return std::move(fit).error();
    // Also without SQL: the summary counts the addresses without a subscriber.
    assign_subscribers(counted_->nodes, *counted_->index, *nets_, *table_);
    for (merged_days::day& d : counted_->days)
      if (d.index) assign_subscribers(d.nodes, *d.index, *nets_, *table_);
    if (result<void> out = write_output(); !out) return out;
    summarize();
    if (opt_.verbose) {
      env_.messages->report(summary_line(summary_));
      for (const std::string& line : exporter_lines(summary_)) env_.messages->report(line);
    }
    return {};
  }

  // The file --stats names, if any, replaced with the run's metrics.
  void write_stats(bool succeeded) {
    if (!opt_.stats_path) return;
    run_metrics m;
    m.succeeded = succeeded;
    m.duration = env_.seconds();
    // One reading of the wall clock per run: the end is the run's time and the
    // time since; a run that failed before reading the clock reads it now.
    m.end_time = clock_ ? clock_->time + static_cast<std::int64_t>(m.duration - clock_->seconds) : env_.now();
    if (succeeded) {
      m.counts = summary_;
      if (opt_.sql.journal && writes_sql()) m.journal_rows = counted_->loads.size();
      m.last_success = m.end_time;
    }
    write_stats_file(*opt_.stats_path, std::move(m), env_);
  }

 private:
  // The moment every row and upsert of the run carries, and the archive table's name.
  struct run_clock {
    std::int64_t time = 0;
    double seconds = 0;      // the steady clock at that moment
    std::string table_name;  // for archive rows only
    local_date date = 0;     // the day of table_name
  };

  bool writes_sql() const { return opt_.sql.archive || opt_.sql.cache; }

  result<local_networks> networks() const {
    if (opt_.networks.empty()) return local_networks();
    return local_networks::of(opt_.networks);
  }

  // A zone that does not exist is taken as UTC by the C library, which would put
  // rows near midnight into the wrong day's table: said, and the run goes on.
  void check_time_zone() const {
    if (writes_sql() && env_.time_zone && !time_zone_known(env_.time_zone->c_str()))
      env_.messages->report("TZ=" + *env_.time_zone +
                            " names no time zone that exists here: dates would be those of UTC");
  }

  result<subscriber_table> load_table() const {
    const std::string& path = *opt_.table_path;
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return failure{failure_kind::table_missing, "Error open file " + path + ": " + std::strerror(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
      return failure{failure_kind::table_missing, "Error open file " + path + ": " + std::strerror(EISDIR)};
    result<subscriber_table> table = read_subscriber_table(fd.get(), path);
    if (table)
      for (const std::string& w : table->warnings) env_.messages->report(w);
    return table;
  }

  // The one reading of the clock: every row, upsert and the table's date use it.
  result<run_clock> read_clock() const {
    run_clock c{env_.now(), env_.seconds(), {}};
    if (result<void> fits = check_time_fits(opt_.sql, c.time); !fits) return std::move(fits).error();
    if (opt_.sql.archive) {
      const std::optional<std::tm> day = env_.local_time(c.time);
      if (day) {
        c.table_name = archive_table_name(*day);
        c.date = date_of(*day);
      }
      if (c.table_name.empty())
        return failure{failure_kind::clock, "cannot form the archive table's date from the clock"};
    }
    return c;
  }

  result<counted_inputs> count(const input_list& inputs) {
    count_options copt;
    copt.threads = opt_.threads != 0 ? opt_.threads : env_.cpus;
    copt.journal = opt_.sql.journal;
    if (opt_.exporters.given()) copt.exporters = &exporters_.emplace(opt_.exporters);
    if (opt_.flow_time)
      copt.dating = &dating_.emplace(flow_dating::of_run(env_.local_time, clock_->time, clock_->date));
    return count_inputs(inputs, std::move(env_.in), *nets_, copt);
  }

  // The flows of each exporter whose clock put them outside the days a run can
  // date, once per exporter; past a screenful of exporters (garbage in the
  // exporter's field), the rest in one line.
  std::vector<std::string> misdated_warnings() const {
    constexpr std::size_t most_lines = 20;
    const std::string dated =
        " dated more than an hour after the run's time or before 2000: counted on the run's day, in " +
        clock_->table_name;
    const auto flows = [](std::uint64_t n) { return std::to_string(n) + (n == 1 ? " flow" : " flows"); };
    std::vector<std::string> lines;
    const std::vector<misdated_flows>& all = counted_->misdated;
    for (std::size_t i = 0; i < all.size() && i < most_lines; ++i)
      lines.push_back("--flow-time: " + flows(all[i].flows) + " of exporter " + dotted(all[i].exporter) + dated);
    if (all.size() > most_lines) {
      std::uint64_t rest = 0;
      for (std::size_t i = most_lines; i < all.size(); ++i) rest += all[i].flows;
      lines.push_back("--flow-time: " + flows(rest) + " of " + std::to_string(all.size() - most_lines) +
                      " other exporters" + dated);
    }
    return lines;
  }

  // Whether the counts fit the dialect's columns: with the days, the archive's of
  // each day, the cache's of the run.
  result<void> check_fit() const {
    if (!opt_.flow_time) return check_counts_fit(opt_.sql, counted_->nodes, counted_->loads);
    sql_choice archive = opt_.sql;
    archive.cache = archive.journal = false;
    for (const merged_days::day& d : counted_->days)
      if (result<void> fit = check_counts_fit(archive, d.index ? d.nodes : counted_->nodes, {}); !fit) return fit;
    sql_choice rest = opt_.sql;
    rest.archive = false;
    return check_counts_fit(rest, counted_->nodes, counted_->loads);
  }

  result<void> write_output() {
    if (!writes_sql()) {
      env_.messages->report("neither -l nor -c: the streams were read and checked, no SQL was written");
      return {};
    }
    const address_tree tree(counted_->nodes, *counted_->index);
    out_buffer out(env_.out);
    // Once the client has the transaction's end, the database commits the run, so
    // the status must say it succeeded: from there until the process ends, the
    // signals that would end it are held. The end goes in a write of its own, too
    // small to be cut short on a pipe.
    const auto before_commit = [&]() -> result<void> {
      if (!out.flush()) return write_error(out.error());
      if (env_.hold_signals) env_.hold_signals();
      return {};
    };
    const result<sql_written> written = opt_.flow_time
                                            ? write_days(out, tree, before_commit)
                                            : write_sql(out, counted_->nodes, tree, opt_.sql, clock_->table_name,
                                                        clock_->time, counted_->loads, before_commit);
    if (!written) return written.error();
    if (!out.flush()) return write_error(out.error());
    summary_.rows = written->archive_rows;
    summary_.upserts = written->cache_rows;
    return {};
  }

  // The SQL with an archive table per day counted on, in date order (the run's
  // day's with no rows when no flow counted); each day's rows in the order of
  // its own tree, the cache's in the run's.
  result<sql_written> write_days(out_buffer& out, const address_tree& tree,
                                 const std::function<result<void>()>& before_commit) const {
    const std::vector<std::uint32_t> order = tree.post_order();
    std::vector<std::vector<std::uint32_t>> orders;
    orders.reserve(counted_->days.size());
    std::vector<archive_table_rows> archive;
    for (const merged_days::day& d : counted_->days) {
      const std::string table = archive_table_name(tm_of(d.date));
      if (!d.index) {
        archive.push_back({table, counted_->nodes, order});
        continue;
      }
      orders.push_back(address_tree(d.nodes, *d.index).post_order());
      archive.push_back({table, d.nodes, orders.back()});
    }
    if (archive.empty()) archive.push_back({clock_->table_name, counted_->nodes, order});
    return write_sql(out, archive, counted_->nodes, order, opt_.sql, clock_->time, counted_->loads, before_commit);
  }

  // What the count says, as soon as it is over: its warnings come from it.
  void summarize_count() {
    summary_.flows_read = counted_->flows_read;
    summary_.flows_counted = counted_->flows_counted;
    summary_.files = counted_->files_read;
    if (opt_.flow_time) {
      summary_.misdated = 0;
      for (const misdated_flows& m : counted_->misdated) *summary_.misdated += m.flows;
    }
    if (exporters_)
      for (std::size_t s = 0; s < exporters_->slots(); ++s)
        summary_.exporters.push_back({exporters_->facts(s), counted_->exporter_flows[s],
                                      counted_->exporters_seen.slots[s] != 0,
                                      exporters_->unseen_interfaces(s, counted_->exporters_seen)});
  }

  void summarize() {
    add_addresses(summary_, counted_->nodes);
    summary_.seconds = env_.seconds();
  }

  const options opt_;
  run_environment& env_;
  std::optional<local_networks> nets_;
  std::optional<exporter_table> exporters_;  // with -s or -e
  std::optional<flow_dating> dating_;        // with --flow-time
  std::optional<subscriber_table> table_;
  std::optional<run_clock> clock_;
  std::optional<counted_inputs> counted_;
  run_summary summary_;
};

// The run up to its steps: the command line, and the texts it may ask for. A
// command line that fails gives the stats file it names, if any.
result<void> start(int argc, char** argv, run_environment& env, std::optional<run_steps>& steps,
                   std::optional<std::string>& failed_stats) {
  if (argc < 2) {
    // Standard error too: nothing but SQL goes to standard output.
    env.messages->write(usage_text);
    return failure{failure_kind::usage, {}};
  }
  result<command_line> cl = parse_command_line(argc, argv);
  if (!cl) {
    failed_stats = stats_path_in(argc, argv);
    return std::move(cl).error();
  }
  switch (cl->what) {
    case request::help: return write_text(env.out, help_text());
    case request::version: return write_text(env.out, version_text);
    case request::run: break;
  }
  return steps.emplace(std::move(cl->opt), env).run();
}

// Memory running out (a table or a run too big for `ulimit -v`) is a failed run
// with one line, not an abort. The SQL buffer is written out only at its end or
// when full, so a run failing before its output starts has written none.
template <typename F>
result<void> guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return failure{failure_kind::out_of_memory, "out of memory"};
  } catch (const std::exception& e) {
    return failure{failure_kind::internal, std::string("internal error: ") + e.what()};
  }
}

}  // namespace

int run(int argc, char** argv, run_environment env) {
  std::optional<run_steps> steps;
  std::optional<std::string> failed_stats;
  const result<void> r = guarded([&] { return start(argc, argv, env, steps, failed_stats); });
  if (!r && !r.error().message.empty()) {
    env.messages->report(r.error().message);
    if (r.error().kind == failure_kind::usage) env.messages->write(help_pointer);
  }
  const int status = static_cast<int>(r ? exit_status::ok : status_of(r.error().kind));
  if (steps || failed_stats) {
    const result<void> stats = guarded([&] {
      if (steps)
        steps->write_stats(r.ok());
      else
        write_failed_stats(*failed_stats, env);
      return result<void>();
    });
    if (!stats) env.messages->report("--stats: " + stats.error().message);
  }
  // The process may end here: what the run made is not taken apart on the way out.
  if (env.end) env.end(status);
  return status;
}

}  // namespace kavro

#include "core/run/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/count/address_tree.h"
#include "core/count/count_inputs.h"
#include "core/count/exporters.h"
#include "core/count/flow_days.h"
#include "core/count/local_networks.h"
#include "core/count/threads.h"
#include "core/inputs/input_moves.h"
#include "core/inputs/inputs.h"
#include "core/journal/load_journal.h"
#include "core/run/bulk_pipes.h"
#include "core/run/client.h"
#include "core/run/options.h"
#include "core/run/run_stats.h"
#include "core/run/run_summary.h"
#include "core/run/time_zone.h"
#include "core/sql/out_buffer.h"
#include "core/sql/row_chunks.h"
#include "core/sql/script.h"
#include "core/sql/sql_writer.h"
#include "core/subscribers/subscriber_assignment.h"
#include "core/subscribers/subscriber_table.h"

namespace kavro {

exit_status status_of(failure_kind kind) {
  switch (kind) {
    case failure_kind::table_malformed: return exit_status::bad_table;
    case failure_kind::not_moved: return exit_status::not_moved;
    case failure_kind::busy: return exit_status::busy;
    case failure_kind::client:
    case failure_kind::conflict: return exit_status::client;
    case failure_kind::table_missing:
    case failure_kind::lacks_fields: return exit_status::unusable;
    case failure_kind::usage:
    case failure_kind::input:
    case failure_kind::damaged:
    case failure_kind::moving:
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

constexpr std::string_view standard_output = "standard output";
constexpr std::string_view client_input = "the client's input";

failure write_error(int err, std::string_view where) {
  return {failure_kind::output, "write error on " + std::string(where) + ": " + std::strerror(err)};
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
  // Far more than a stats file of the largest labels takes (max_labels_size,
  // under 64 KiB in all): a larger file is not one of the runs' own.
  for (ssize_t n; text.size() < 1024 * 1024 && (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// The stats file replaced with m, going on from what the file had: a failed run
// keeps the last success, the counters grow. A failure to write it is said and
// changes nothing else.
void write_stats_file(const std::string& path, run_metrics m, run_environment& env) {
  follow_on(m, earlier_runs_in(previous_text(path)));
  if (result<void> w = replace_file(path, metrics_text(m)); !w)
    env.messages->report("--stats " + w.error().message + ": the run's metrics were not written");
}

// A run that failed on its command line, for the stats file: nothing counted.
void write_failed_stats(stats_request request, run_environment& env) {
  run_metrics m;
  m.duration = env.seconds();
  m.end_time = env.now();
  m.labels = std::move(request.labels);
  write_stats_file(*request.path, std::move(m), env);
}

// The steps of a run, in the order they are taken. Each either gives what the
// next ones need or the failure that ends the run; the run reports it. What the
// steps make is kept here, so that it lasts until the process ends.
class run_steps {
 public:
  run_steps(options opt, run_environment& env) : opt_(std::move(opt)), env_(env) {}

  result<void> run() {
    // First: a run that finds another moving files into the same folder ends at once.
    if (result<void> folders = open_folders(); !folders) return folders;
    result<local_networks> nets = networks();
    if (!nets) return std::move(nets).error();
    nets_ = std::move(nets).value();
    check_time_zone();
    if (opt_.tables_ahead) return make_tables_ahead(*opt_.tables_ahead);
    result<subscriber_table> table = load_table();
    if (!table) return std::move(table).error();
    table_ = std::move(table).value();
    result<run_clock> clock = read_clock();
    if (!clock) return std::move(clock).error();
    clock_ = std::move(clock).value();
    std::vector<own_folder> own;
    for (const std::optional<move_folder>* f : {&move_to_, &quarantine_})
      if (*f) own.push_back((*f)->own());
    result<input_list> inputs = list_inputs(opt_.operands, opt_.include_all, env_.in.get(), own);
    if (!inputs) return std::move(inputs).error();
    inputs_ = std::move(inputs).value();
    for (const std::string& w : inputs_->warnings) env_.messages->report(w);
    // As for standard input (options.cc): a run that leaves a file out reads the
    // rest again.
    if (opt_.quarantine || opt_.skip_loaded)
      for (const input_file& f : inputs_->files)
        if (f.once_only)
          return failure{failure_kind::usage,
                         std::string(opt_.quarantine ? "--quarantine" : "--skip-loaded") + " and " + f.path +
                             " cannot go together: a run that leaves a file out reads the rest again, and " + f.path +
                             ", no regular file, cannot be read twice"};
    for (const std::optional<move_folder>* f : {&move_to_, &quarantine_})
      if (*f)
        if (result<void> r = (*f)->check_reachable(inputs_->files); !r) return r;
    result<counted_inputs> counted = count(*inputs_);
    if (!counted) return std::move(counted).error();
    for (const std::string& w : counted->warnings) env_.messages->report(w);
    counted_ = std::move(counted).value();
    for (const damaged_input& d : counted_->damaged) report_damaged(d);
    if (opt_.skip_loaded) {
      if (result<void> journal = check_journal_loads(counted_->loads); !journal) return std::move(journal).error();
      if (result<void> skipped = skip_loaded(); !skipped) return skipped;
    }
    summarize_count();
    for (const std::string& w : count_warnings(summary_, !opt_.networks.empty())) env_.messages->report(w);
    for (const std::string& w : misdated_warnings()) env_.messages->report(w);
    if (opt_.sql.journal)
      if (result<void> journal = check_journal_loads(counted_->loads); !journal) return std::move(journal).error();
    if (result<void> fit = check_fit(); !fit) return std::move(fit).error();
    // Also without SQL: the summary counts the addresses without a subscriber.
    assign_all_subscribers();
    if (result<void> out = write_output(); !out) return out;
    // Only once the output has succeeded: a failed run leaves every file where it was.
    result<void> moved = move_inputs();
    summarize();
    if (opt_.verbose) {
      env_.messages->report(summary_line(summary_));
      for (const std::string& line : exporter_lines(summary_)) env_.messages->report(line);
    }
    return moved;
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
      // --tables-ahead counts nothing.
      if (opt_.sql.journal && writes_sql() && counted_) m.journal_rows = counted_->loads.size();
      m.last_success = m.end_time;
    }
    m.client_retries = summary_.retries;
    m.labels = opt_.stats_labels;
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

  // The folders of --move-to and --quarantine, opened; the first locked, until
  // the process ends, so that two runs never list and move the same files.
  result<void> open_folders() {
    if (opt_.move_to) {
      result<move_folder> f = move_folder::open(*opt_.move_to, "--move-to");
      if (!f) return std::move(f).error();
      if (result<void> locked = f->lock(); !locked) return locked;
      move_to_.emplace(std::move(f).value());
    }
    if (opt_.quarantine) {
      result<move_folder> f = move_folder::open(*opt_.quarantine, "--quarantine");
      if (!f) return std::move(f).error();
      quarantine_.emplace(std::move(f).value());
    }
    return {};
  }

  // After a run that succeeded: each file read into the folder of --move-to, each
  // damaged one into that of --quarantine. A file that cannot be moved is said
  // and the others still moved; the run's status then says that its data is
  // loaded and a file was not moved.
  result<void> move_inputs() {
    summary_.files_quarantined = counted_->damaged.size();
    if (!move_to_ && !quarantine_) return {};
    for (std::size_t i = 0; i < inputs_->files.size(); ++i) {
      const input_file& f = inputs_->files[i];
      const input_fate fate = counted_->fates[i];
      std::optional<move_folder>& to = fate == input_fate::damaged ? quarantine_ : move_to_;
      if (f.standard_input || fate == input_fate::gone || !to) continue;
      const std::optional<std::string> why = to->move(f);
      if (!why) {
        ++summary_.files_moved;
        continue;
      }
      ++summary_.files_not_moved;
      env_.messages->report(f.path +
                            (fate == input_fate::damaged ? ": left out of the run"
                             : fate == input_fate::held  ? ": loaded before"
                                                         : ": loaded") +
                            ", but not moved to " + to->destination(f) + ": " + *why);
    }
    if (summary_.files_not_moved != 0) return failure{failure_kind::not_moved, {}};
    return {};
  }

  result<local_networks> networks() const {
    if (opt_.networks.empty()) return local_networks();
    return local_networks::of(opt_.networks);
  }

  // A zone that does not exist is taken as UTC by the C library, which would put
  // rows near midnight into the wrong day's table: said, and the run goes on.
  void check_time_zone() const {
    if ((writes_sql() || opt_.tables_ahead) && env_.time_zone && !time_zone_known(env_.time_zone->c_str()))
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

  // The tables of today and of the days ahead, for the loads of those days to
  // create none: in a cluster each creation is a change of the whole cluster's,
  // even of a table that exists, which fails the loads it meets.
  result<void> make_tables_ahead(unsigned days) {
    result<run_clock> clock = read_clock();
    if (!clock) return std::move(clock).error();
    clock_ = std::move(clock).value();
    std::vector<std::string> tables;
    if (opt_.sql.archive) {
      const std::optional<std::tm> today = env_.local_time(clock_->time);
      if (today) tables = archive_table_names(*today, days);
      if (tables.empty()) return failure{failure_kind::clock, "cannot form the archive tables' dates from the clock"};
    }
    out_buffer out(env_.out);
    write_tables(out, opt_.sql, tables);
    if (!out.flush()) return write_error(out.error(), standard_output);
    if (opt_.verbose) {
      std::string line = "written: the creation, where missing, of ";
      if (!tables.empty()) line += tables.front() + (tables.size() > 1 ? " to " + tables.back() : "");
      if (opt_.sql.journal) line += tables.empty() ? "flowload" : " and flowload";
      env_.messages->report(line);
    }
    return {};
  }

  // The threads of the counting, and of the archive rows' text after it.
  unsigned threads() const { return opt_.threads != 0 ? opt_.threads : env_.cpus; }

  // The SQL asked for, its archive rows formatted on the run's threads, which the
  // counting grew where the merge may share out; grown here otherwise (one
  // worker) where a table has rows enough to share out. Under a memory limit, on
  // one thread, as the merge.
  sql_choice sql() const {
    sql_choice what = opt_.sql;
    if (memory_limited()) return what;
    std::size_t rows = counted_ ? counted_->nodes.size() : 0;
    if (counted_)
      for (const merged_days::day& d : counted_->days) rows = std::max(rows, d.nodes.size());
    if (rows >= parallel_rows_from) crew_.grow(threads());
    what.crew = &crew_;
    return what;
  }

  result<counted_inputs> count(const input_list& inputs) {
    count_options copt;
    copt.threads = threads();
    copt.journal = opt_.sql.journal;
    copt.set_aside_damaged = opt_.quarantine.has_value();
    copt.directions = opt_.sql.directions;
    copt.crew = &crew_;
    if (env_.parallel_merge_from) {
      copt.parallel_merge_from = *env_.parallel_merge_from;
      copt.merge_counters_per_address = 0;
    }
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
    result<sql_written> written = opt_.client ? load_through_client() : write_sql_to(env_.out, standard_output);
    if (!written) return std::move(written).error();
    summary_.rows = written->archive_rows;
    summary_.upserts = written->cache_rows;
    return {};
  }

  // The SQL with an archive table per day counted on, in date order (the run's
  // day's with no rows when no flow counted); each day's rows in the order of
  // its own tree, the cache's in the run's.
  result<sql_written> write_days(out_buffer& out, const address_tree& tree,
                                 const std::function<result<void>()>& before_commit, const bulk_files* files) const {
    const std::vector<std::uint32_t> order = tree.post_order();
    std::vector<std::vector<std::uint32_t>> orders;
    orders.reserve(counted_->days.size());
    std::vector<archive_table_rows> archive;
    for (const merged_days::day& d : counted_->days) {
      const std::string table = archive_table_name(tm_of(d.date));
      if (!d.index) {
        archive.push_back({table, counted_->nodes, order, counted_->sent});
        continue;
      }
      orders.push_back(address_tree(d.nodes, *d.index, d.address_order).post_order());
      archive.push_back({table, d.nodes, orders.back(), d.sent});
    }
    if (archive.empty()) archive.push_back({clock_->table_name, counted_->nodes, order, counted_->sent});
    return write_sql(out, archive, counted_->nodes, order, sql(), clock_->time, counted_->loads, before_commit, files);
  }

  // The SQL into fd, which `where` names for a message; with `pipes`, the rows
  // through them (--bulk), fd the client's input.
  result<sql_written> write_sql_to(int fd, std::string_view where, bulk_pipes* pipes = nullptr) {
    const address_tree tree(counted_->nodes, *counted_->index, counted_->address_order);
    out_buffer out(fd);
    std::optional<bulk_files> files;
    if (pipes)
      files =
          bulk_files{pipes->path(0), pipes->path(1),
                     [&, pipes](const std::string& file, const std::function<void(out_buffer&)>& rows) -> result<void> {
                       // The client reaches the statement only once it has it.
                       if (!out.flush()) return write_error(out.error(), where);
                       return pipes->feed(file, fd, rows);
                     }};
    // Once the client has the transaction's end, the database commits the run, so
    // the status must say how it ended: from there until the process ends, the
    // signals that would end it are held. The end goes in a write of its own, too
    // small to be cut short on a pipe.
    const auto before_commit = [&]() -> result<void> {
      if (!out.flush()) return write_error(out.error(), where);
      if (env_.hold_signals) {
        env_.hold_signals();
        signals_held_ = true;
      }
      return {};
    };
    const bulk_files* bulk = files ? &*files : nullptr;
    result<sql_written> written = opt_.flow_time
                                      ? write_days(out, tree, before_commit, bulk)
                                      : write_sql(out, counted_->nodes, counted_->sent, tree, sql(), clock_->table_name,
                                                  clock_->time, counted_->loads, before_commit, bulk);
    if (!written) return written;
    if (!out.flush()) return write_error(out.error(), where);
    return written;
  }

  // The load through the client, sent again (--retries) after a pause each time
  // the database fails it on a conflict, until it succeeds, fails otherwise, or
  // the retries run out. The text is the same each time, from the same counts and
  // clock; with --skip-loaded the journal is asked again first, since a commit
  // whose answer was lost has loaded its streams.
  result<sql_written> load_through_client() {
    const unsigned most = opt_.retries.value_or(0);
    if (opt_.retries) summary_.retries = 0;
    std::mt19937_64 jitter(env_.jitter_start);
    for (unsigned retry = 0;; ++retry) {
      result<sql_written> written = retry == 0 || !opt_.skip_loaded ? write_to_client() : skip_loaded_again();
      if (written || written.error().kind != failure_kind::conflict) return written;
      if (retry == most) {
        if (retry == 0) return written;
        return failure{failure_kind::client, "the database reported a conflict after " + std::to_string(retry) +
                                                 (retry == 1 ? " retry: " : " retries: ") + written.error().message};
      }
      const double pause = retry_pause(retry + 1, jitter);
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.2f", pause);
      env_.messages->report("retry " + std::to_string(retry + 1) + " of " + std::to_string(most) + " in " + seconds +
                            " s: the database reported a conflict: " + conflict_);
      summary_.retries = retry + 1;
      // The run has failed so far: a signal may end it as it would before a load.
      if (signals_held_ && env_.release_signals) env_.release_signals();
      signals_held_ = false;
      if (env_.pause) env_.pause(pause);
    }
  }

  // The pause before retry n (from 1): 50 ms, doubled for each retry up to 3.2 s,
  // each a random time between half of it and all of it, so that loaders that
  // met in a conflict meet again only by chance.
  static double retry_pause(unsigned n, std::mt19937_64& jitter) {
    const double whole = 0.05 * std::ldexp(1.0, static_cast<int>(std::min(n, 7u)) - 1);
    return whole * std::uniform_real_distribution<double>(0.5, 1.0)(jitter);
  }

  // A retry with --skip-loaded: the journal asked again, the streams it holds
  // now left out (all of them: an empty load), the rest loaded.
  result<sql_written> skip_loaded_again() {
    if (result<void> skipped = skip_loaded(); !skipped) return std::move(skipped).error();
    summarize_count();
    if (result<void> fit = check_fit(); !fit) return std::move(fit).error();
    assign_all_subscribers();
    return write_to_client();
  }

  // The failure of a client that failed: a conflict when its last error line
  // tells one (--retries), kept to be said.
  failure client_failed(const client_run& ran, std::string message) {
    if (ran.last_error && opt_.sql.dialect->writer().line_kind(*ran.last_error) == client_line::conflict) {
      conflict_ = *ran.last_error;
      return {failure_kind::conflict, std::move(message)};
    }
    return {failure_kind::client, std::move(message)};
  }

  // With --retries, what tells the client's error lines.
  std::function<bool(std::string_view)> error_lines() const {
    if (!opt_.retries) return {};
    return [&writer = opt_.sql.dialect->writer()](std::string_view line) {
      return writer.line_kind(line) != client_line::other;
    };
  }

  // The SQL into the client's standard input; the run succeeds only if the client
  // does. A run stopped before the transaction's end is written leaves the client
  // its input ending without it, so the database has nothing of the run.
  result<sql_written> write_to_client() {
    std::optional<sql_written> written;
    client_call call;
    call.command = *opt_.client;
    call.error_line = error_lines();
    // The pipes go when the run is done with the client, whatever became of it.
    std::optional<bulk_pipes> pipes;
    const bool from_files = opt_.sql.bulk && opt_.sql.dialect->writer().loads_files();
    if (from_files) {
      result<bulk_pipes> made = bulk_pipes::make(2, env_.temp_dir ? env_.temp_dir->c_str() : nullptr);
      if (!made) return std::move(made).error();
      pipes.emplace(std::move(made).value());
      call.marker = bulk_check_marker;
    }
    call.write_input = [&](int fd) -> result<void> {
      result<sql_written> w = write_sql_to(fd, client_input, pipes ? &*pipes : nullptr);
      if (!w) return std::move(w).error();
      written = *w;
      return {};
    };
    if (!env_.client) return failure{failure_kind::internal, "internal error: the run has no way to start a client"};
    const result<client_run> ran = env_.client(call);
    if (!ran) return ran.error();
    if (!ran->end.succeeded()) {
      if (from_files)
        if (std::optional<std::string> refused = local_infile_refusal(*ran))
          return failure{failure_kind::client, *refused};
      return client_failed(*ran, client_failure_message(*ran));
    }
    if (!ran->input)
      return failure{failure_kind::client, "the client exited with status 0 before it had read all the SQL (" +
                                               ran->input.error().message + ")"};
    return *written;
  }

  void report_damaged(const damaged_input& d) const {
    env_.messages->report(d.why.message + "; left out of the run, to be moved to " + quarantine_->path());
  }

  // --skip-loaded: the streams the journal holds already are left out, said one
  // by one, and their files moved on like those loaded. Their records are in the
  // count by now, so the rest are counted again without them.
  result<void> skip_loaded() {
    if (counted_->loads.empty()) return {};
    result<std::vector<bool>> held = held_inputs();
    if (!held) return std::move(held).error();
    if (std::ranges::find(*held, true) == held->end()) return {};
    input_list rest;
    std::vector<std::size_t> place;  // of each file of `rest` among the inputs
    for (std::size_t i = 0; i < inputs_->files.size(); ++i) {
      if ((*held)[i])
        env_.messages->report(inputs_->files[i].path + ": loaded before (its stream is in the journal), skipped" +
                              (move_to_ ? ", to be moved to " + move_to_->path() : std::string()));
      else if (counted_->fates[i] == input_fate::read) {
        rest.files.push_back(inputs_->files[i]);
        place.push_back(i);
      }
    }
    result<counted_inputs> again = count(rest);
    if (!again) return std::move(again).error();
    for (const std::string& w : again->warnings) env_.messages->report(w);
    std::vector<input_fate> fates = counted_->fates;
    std::vector<damaged_input> damaged = std::move(counted_->damaged);
    for (std::size_t i = 0; i < fates.size(); ++i)
      if ((*held)[i]) fates[i] = input_fate::held;
    for (std::size_t j = 0; j < place.size(); ++j) fates[place[j]] = again->fates[j];
    // Their places among the run's inputs, as those of the first count: a retry asks again by them.
    for (stream_load& l : again->loads) l.input = place[l.input];
    for (damaged_input& d : again->damaged) {
      d.input = place[d.input];
      report_damaged(d);
      damaged.push_back(std::move(d));
    }
    std::ranges::sort(damaged, {}, &damaged_input::input);
    again->fates = std::move(fates);
    again->damaged = std::move(damaged);
    counted_ = std::move(again).value();
    return {};
  }

  // Which inputs' streams the journal holds, asked of the client: one line
  // beginning with the marker for each stream_id it holds.
  result<std::vector<bool>> held_inputs() {
    static constexpr std::string_view marker = "kavro_flow held stream ";
    const std::span<const stream_load> loads = counted_->loads;
    client_call call;
    call.command = *opt_.client;
    call.marker = marker;
    call.error_line = error_lines();
    call.write_input = [&](int fd) -> result<void> {
      out_buffer out(fd);
      opt_.sql.dialect->writer().held_streams_query(out, loads, marker);
      if (!out.flush()) return write_error(out.error(), client_input);
      return {};
    };
    if (!env_.client) return failure{failure_kind::internal, "internal error: the run has no way to start a client"};
    const result<client_run> ran = env_.client(call);
    if (!ran) return ran.error();
    const std::string asking = "asked which streams the load journal holds, ";
    if (!ran->end.succeeded()) return client_failed(*ran, asking + client_failure_message(*ran));
    if (!ran->input)
      return failure{failure_kind::client, asking +
                                               "the client exited with status 0 before it had read the question (" +
                                               ran->input.error().message + ")"};
    std::unordered_set<std::string_view> answered;
    for (const marked_line& m : ran->marked) {
      std::string_view id = m.text;
      while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t')) id.remove_suffix(1);
      if (!m.cut) answered.insert(id);
    }
    std::vector<bool> held(inputs_->files.size());
    for (const stream_load& l : loads)
      if (answered.contains(hex(l.identity))) held[l.input] = true;
    return held;
  }

  void assign_all_subscribers() {
    assign_subscribers(counted_->nodes, *counted_->index, *nets_, *table_);
    for (merged_days::day& d : counted_->days)
      if (d.index) assign_subscribers(d.nodes, *d.index, *nets_, *table_);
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
    summary_.exporters.clear();  // a count again (--skip-loaded's retry) replaces them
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
  // Threads for the work after the counting, made while it runs; lent to what
  // writes the SQL, whose text does not depend on them.
  mutable task_crew crew_;
  std::optional<local_networks> nets_;
  std::optional<exporter_table> exporters_;  // with -s or -e
  std::optional<flow_dating> dating_;        // with --flow-time
  std::optional<subscriber_table> table_;
  std::optional<run_clock> clock_;
  std::optional<move_folder> move_to_;     // with --move-to, locked
  std::optional<move_folder> quarantine_;  // with --quarantine
  std::optional<input_list> inputs_;
  std::optional<counted_inputs> counted_;
  run_summary summary_;
  std::string conflict_;       // the client's line that told the last conflict
  bool signals_held_ = false;  // since the transaction's end went to the client
};

// The run up to its steps: the command line, and the texts it may ask for. A
// command line that fails gives the stats file it names, if any.
result<void> start(int argc, char** argv, run_environment& env, std::optional<run_steps>& steps,
                   std::optional<stats_request>& failed_stats) {
  if (argc < 2) {
    // Standard error too: nothing but SQL goes to standard output.
    env.messages->write(usage_text);
    return failure{failure_kind::usage, {}};
  }
  result<command_line> cl = parse_command_line(argc, argv);
  if (!cl) {
    if (stats_request s = stats_request_in(argc, argv); s.path) failed_stats = std::move(s);
    return std::move(cl).error();
  }
  switch (cl->what) {
    case request::help: return write_all_to(env.out, help_text(), standard_output);
    case request::version: return write_all_to(env.out, version_text, standard_output);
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
  std::optional<stats_request> failed_stats;
  const result<void> r = guarded([&] { return start(argc, argv, env, steps, failed_stats); });
  if (!r && !r.error().message.empty()) {
    env.messages->report(r.error().message);
    if (r.error().kind == failure_kind::usage) env.messages->write(help_pointer);
  }
  const int status = static_cast<int>(r ? exit_status::ok : status_of(r.error().kind));
  // A run that found the folder locked did nothing: the metrics are those of the
  // run that holds it. One whose files were not all moved has loaded its data.
  const bool busy = !r && r.error().kind == failure_kind::busy;
  if ((steps || failed_stats) && !busy) {
    const result<void> stats = guarded([&] {
      if (steps)
        steps->write_stats(r.ok() || r.error().kind == failure_kind::not_moved);
      else
        write_failed_stats(std::move(*failed_stats), env);
      return result<void>();
    });
    if (!stats) env.messages->report("--stats: " + stats.error().message);
  }
  // The process may end here: what the run made is not taken apart on the way out.
  if (env.end) env.end(status);
  return status;
}

}  // namespace kavro

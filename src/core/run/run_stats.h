// The run as the monitoring sees it (--stats FILE): after every run, success or
// failure, FILE is replaced with metrics in the Prometheus text format, as
// node_exporter's textfile collector reads them: gauges of the last run, and
// counters that go on from run to run. What goes on (the last success, the
// counters) is read from the file's previous contents. Every sample carries the
// labels of --stats-label, so that several jobs can share the collector's folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"
#include "core/run/run_summary.h"

namespace kavro {

// One label of every sample: NAME="VALUE".
struct stats_label {
  std::string name;
  std::string value;
};

// A --stats-label argument, NAME=VALUE, checked against the labels given before
// it: a usage failure says what is wrong. A name is a Prometheus label name (a
// letter or _, then letters, digits and _), neither one that Prometheus gives
// samples itself (job, instance, or beginning with __) nor one of the program's
// own metrics (outcome, table); the value is UTF-8, not empty (Prometheus takes
// an empty value as no label); all the labels' names and values take at most
// max_labels_size bytes.
constexpr std::size_t max_labels_size = 1024;
result<stats_label> parse_stats_label(std::string_view arg, std::span<const stats_label> before = {});

// The counters that go on from run to run.
struct run_totals {
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  // Of the runs that succeeded: what they loaded.
  std::uint64_t flows_read = 0;
  std::uint64_t octets = 0;
  std::uint64_t files_loaded = 0;
};

// What an earlier metrics_text says of the runs before it.
struct earlier_runs {
  std::optional<std::int64_t> last_success;  // the end of the last run that succeeded
  run_totals totals;
};

struct run_metrics {
  std::int64_t end_time = 0;  // seconds since 1970
  bool succeeded = false;
  std::optional<std::int64_t> last_success;  // the end of the last run that succeeded
  double duration = 0;                       // seconds
  run_summary counts;                        // of a run that succeeded; zero otherwise
  std::uint64_t journal_rows = 0;
  // With --retries: the loads sent to the client again, by a run that succeeded
  // or not.
  std::optional<std::uint64_t> client_retries;
  run_totals totals;  // this run's included
  std::vector<stats_label> labels;
};

// The file's text: a HELP and a TYPE line and the samples of each metric, names
// prefixed kavro_flow_, the labels on every sample.
std::string metrics_text(const run_metrics& m);

// The last success and the counters as an earlier metrics_text states them;
// what it does not state (no file, a file of an older version) is none and 0.
earlier_runs earlier_runs_in(std::string_view previous);

// The run's metrics going on from the earlier runs: a run that failed keeps the
// last success, and the counters are the earlier ones with this run added.
void follow_on(run_metrics& m, const earlier_runs& earlier);

// Replaces path with text, atomically: written beside it under a name the
// collector does not read, then renamed over it. Only a regular file, a symbolic
// link or nothing at path is replaced: anything else there is a failure that says
// what it is, as an output failure says why.
result<void> replace_file(const std::string& path, std::string_view text);

}  // namespace kavro

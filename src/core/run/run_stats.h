// The run as the monitoring sees it (--stats FILE): after every run, success or
// failure, FILE is replaced with a few metrics in the Prometheus text format, as
// node_exporter's textfile collector reads them; the time of the last success is
// kept from the file's previous contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.h"
#include "core/run/run_summary.h"

namespace kavro {

struct run_metrics {
  std::int64_t end_time = 0;  // seconds since 1970
  bool succeeded = false;
  std::optional<std::int64_t> last_success;  // the end of the last run that succeeded
  double duration = 0;                       // seconds
  run_summary counts;                        // of a run that succeeded; zero otherwise
  std::uint64_t journal_rows = 0;
};

// The file's text: a HELP and a TYPE line and one sample per metric, names
// prefixed kavro_flow_.
std::string metrics_text(const run_metrics& m);

// The last success's time as an earlier metrics_text states it, if it does.
std::optional<std::int64_t> last_success_in(std::string_view previous);

// Replaces path with text, atomically: written beside it under a name the
// collector does not read, then renamed over it. Only a regular file, a symbolic
// link or nothing at path is replaced: anything else there is a failure that says
// what it is, as an output failure says why.
result<void> replace_file(const std::string& path, std::string_view text);

}  // namespace kavro

// The command line: what a run is asked to do, as plain values (the run builds
// its tables from them), and the texts that say how to ask.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/count/count_choices.h"
#include "core/failure.h"
#include "core/run/run_stats.h"
#include "core/sql/dialects.h"

namespace kavro {

struct options {
  sql_choice sql;
  std::optional<std::string> table_path;
  std::vector<prefix> networks;  // none: the default local network
  unsigned threads = 0;          // 0: the CPUs the run may use
  exporter_choice exporters;     // -s and -e
  bool include_all = false;      // inside directories, also the files a collector is still writing
  bool flow_time = false;        // each flow's archive table by the day it ended, not the run's
  bool verbose = false;
  std::optional<std::string> stats_path;  // --stats: the monitoring's file
  std::optional<std::string> move_to;     // --move-to: where the files read go once the run succeeded
  std::optional<std::string> quarantine;  // --quarantine: where damaged files go, left out of the run
  std::vector<stats_label> stats_labels;  // --stats-label, in the order given
  std::optional<std::string> client;      // --client: the command the SQL is written to
  bool skip_loaded = false;               // --skip-loaded: leave out the streams the journal holds
  // --retries: how many times a load the database failed on a conflict is sent
  // to the client again.
  std::optional<unsigned> retries;
  // --tables-ahead: the days after today whose archive tables are made, with
  // today's and the journal's, instead of a load.
  std::optional<unsigned> tables_ahead;
  std::vector<std::string> operands;
};

// What the command line asks for: a run, or one of the texts.
enum class request { run, help, version };

struct command_line {
  request what = request::run;
  options opt;
};

// Parses the arguments after the program's name (argv[0] is the program). A
// usage failure says what is wrong in one line.
result<command_line> parse_command_line(int argc, char** argv);

// The FILE of --stats and the labels of --stats-label that the arguments give,
// read past any fault in them (a label that is not good is left out): a run that
// fails on its command line is a failed run to the monitoring as well.
struct stats_request {
  std::optional<std::string> path;
  std::vector<stats_label> labels;
};
stats_request stats_request_in(int argc, char** argv);

// The text for a call without arguments, for --help and for --version.
extern const std::string_view usage_text;
std::string help_text();
extern const std::string_view version_text;
// The line that follows the message of every usage error.
extern const std::string_view help_pointer;

}  // namespace kavro

/*
 * Carries out one run of the command: parses the options, loads the subscriber table, counts the
 * flow streams and writes SQL to out_fd. run() turns exceptions into an exit status, while
 * run_unguarded() holds the sequence. The helpers parse_options and load_table return an empty
 * optional to go on and an exit status to stop, having printed their message themselves. Options,
 * table and clock are checked before the streams are counted, and the journal check comes before
 * the output buffer exists, so a failure in any of these leaves out_fd without SQL.
 */
#include "core/run.h"

#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/address_tree.h"
#include "core/count_inputs.h"
#include "core/inputs.h"
#include "core/load_journal.h"
#include "core/local_networks.h"
#include "core/out_buffer.h"
#include "core/sql_output.h"
#include "core/subscriber_table.h"
#include "core/time_zone.h"

#ifndef KAVRO_VERSION
// Must be a string literal: the --version text is formed by joining it to its neighbours at
// compile time.
#define KAVRO_VERSION "unknown"
#endif

namespace kavro {
namespace {

constexpr std::string_view program_prefix = "kavro_flow: ";

// One line on standard error, written in one call so lines of a pipeline don't mix.
// Control characters (a file name may hold a newline) are shown as \xNN, so that a
// message stays one line and cannot pass for another.
void report(std::string_view what) {
  std::string line;
  line.reserve(program_prefix.size() + what.size() + 1);
  line.append(program_prefix);
  constexpr char hex[] = "0123456789abcdef";
  for (const char c : what) {
    // Through unsigned char, bytes from 0x80 up stay above 0x20 and pass unchanged, so UTF-8 names
    // remain readable; as a signed char they would be negative and be escaped.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      // High half first, then low: a newline, 0x0A, gives hex[0] and hex[10], so it is shown as
      // \x0a.
      line.append("\\x").push_back(hex[u >> 4]);
      line.push_back(hex[u & 0xF]);
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  // The result is dropped because a failed message has nowhere else to be reported.
  [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
}

// For the fixed texts, which go out without the prefix and keep their newlines; report() would
// escape them.
void write_text(int fd, std::string_view text) {
  [[maybe_unused]] const ssize_t w = ::write(fd, text.data(), text.size());
}

constexpr std::string_view usage_text =
    "Too few parameters, usage:\n"
    "kavro_flow -<lc>\n"
    "c - if you want to print cash queries\n"
    "l - if you want to print archive queries\n";

constexpr std::string_view help_text =
    "Usage: kavro_flow [-l] [-c] [-u] -i FILE [-n PREFIX]... [-j N] [-a] [-v] [--multi-row] [PATH]...\n"
    "Sum NetFlow traffic (flow-tools streams) per local address and write billing SQL.\n"
    "\n"
    "  -l          archive: create the day's flowstat_DDMMYYYY table, one row per address\n"
    "  -c          cache: upsert into flowcache every address over 524287 octets\n"
    "  --multi-row the cache as multi-row upserts of each subscriber's last row,\n"
    "              which the server takes many times faster (same contents)\n"
    "  -u          journal: record each input in flowload, so that a stream loaded\n"
    "              once is refused by the database the next time (with -l or -c)\n"
    "  -i FILE     the subscriber table (required)\n"
    "  -n PREFIX   a local network, A.B.C.D/N; repeatable (default 10.0.0.0/8)\n"
    "  -j N        read and count on at most N threads (default: the CPUs available)\n"
    "  -a          also read files whose names begin with tmp inside directories\n"
    "  -v          at the end, one line of what the run did on standard error\n"
    "  --help      this text\n"
    "  --version   the program's name and version\n"
    "\n"
    "PATH is a stream file, a directory (the files below it, in path order) or - for\n"
    "standard input; with no PATH, standard input is read.\n"
    "Exit status: 0 done; 1 damaged or unreadable input, write error, bad option;\n"
    "2 malformed subscriber table; 255 no table, table cannot be opened, or the\n"
    "records lack a needed field.\n";

constexpr unsigned max_threads = 1024;

struct options {
  sql_choice sql;
  // Optional, so that a missing -i is told apart from an empty path, which goes on to fail in
  // open().
  std::optional<std::string> table_path;
  // Left empty when no -n is given; run_unguarded then keeps the default-constructed
  // local_networks.
  std::vector<prefix> networks;
  unsigned threads = 0;  // 0: the CPUs the process may run on
  bool include_tmp = false;
  bool verbose = false;
  std::vector<std::string> operands;
};

// Counts the CPUs in the process's affinity mask, so a run confined by taskset to 2 of 16 CPUs
// gets 2. Falls back to 1 when the mask cannot be read.
unsigned cpus_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Parses the command line. Returns an exit status when the run ends there.
std::optional<exit_status> parse_options(int argc, char** argv, options& opt) {
  if (argc < 2) {
    // Standard error too: nothing but SQL goes to standard output.
    write_text(STDERR_FILENO, usage_text);
    return exit_status::failed;
  }
  // With a null flag field getopt_long returns the last field, so long options share the switch
  // below. Those letters are not in the short option string, so -h is an invalid option. The row
  // of zeros ends the table.
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"multi-row", no_argument, nullptr, 'M'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // full reinitialisation, so that run() can be called more than once
  opterr = 0;  // the messages below carry the program's own prefix
  // The leading colon makes a missing argument come back as ':' rather than '?', which lets the
  // two errors have separate messages.
  for (int c; (c = getopt_long(argc, argv, ":lci:n:j:avu", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'l': opt.sql.archive = true; break;
      case 'c': opt.sql.cache = true; break;
      case 'u': opt.sql.journal = true; break;
      case 'M': opt.sql.multi_row = true; break;
      case 'i': opt.table_path = optarg; break;
      case 'a': opt.include_tmp = true; break;
      case 'v': opt.verbose = true; break;
      case 'n': {
        auto p = parse_prefix(optarg);
        if (!p) {
          report(p.error().message);
          return exit_status::failed;
        }
        opt.networks.push_back(*p);
        break;
      }
      case 'j': {
        const std::string_view s(optarg);
        unsigned n = 0;
        // from_chars takes no blanks or sign and stops at the first non-digit, so the end must be
        // compared too: "4x" parses as 4 but leaves x over. An empty or overflowing number sets
        // ec, and 0 and 1025 fail the range test.
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc() || end != s.data() + s.size() || n < 1 || n > max_threads) {
          report("-j " + std::string(s) + ": the number of threads must be from 1 to " + std::to_string(max_threads));
          return exit_status::failed;
        }
        opt.threads = n;
        break;
      }
      case 'h': write_text(STDOUT_FILENO, help_text); return exit_status::ok;
      case 'V': write_text(STDOUT_FILENO, "kavro_flow " KAVRO_VERSION "\n"); return exit_status::ok;
      case ':':
        report(std::string("option requires an argument -- '") + static_cast<char>(optopt) + "'");
        return exit_status::failed;
      default:
        // optopt holds the letter of an unknown short option and is 0 after an unknown long one;
        // then the word just scanned, at optind - 1, is shown instead.
        if (optopt != 0)
          report(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
        else
          report(std::string("unrecognized option '") + argv[optind - 1] + "'");
        return exit_status::failed;
    }
  }
  // getopt_long has by default moved the operands behind the options, so what remains from optind
  // on are the paths, in the order given.
  for (int i = optind; i < argc; ++i) opt.operands.emplace_back(argv[i]);
  if (opt.sql.journal && !opt.sql.archive && !opt.sql.cache) {
    report("-u needs -l or -c: nothing would be loaded");
    return exit_status::failed;
  }
  if (!opt.table_path) {
    report("no subscriber table given: use -i FILE");
    return exit_status::unusable;
  }
  return std::nullopt;
}

// Opens and reads the table. Returns an exit status when the run must stop.
std::optional<exit_status> load_table(const std::string& path, subscriber_table& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    report("Error open file " + path + ": " + std::strerror(errno));
    return exit_status::unusable;
  }
  struct stat st {};
  // Opening a directory read-only succeeds, and only reading it fails. Without this test a
  // directory would end as a malformed table, status 2, instead of one that cannot be opened.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    report("Error open file " + path + ": " + std::strerror(EISDIR));
    return exit_status::unusable;
  }
  result<subscriber_table> r = read_subscriber_table(fd, path);
  ::close(fd);
  if (!r) {
    report(r.error().message);
    return exit_status::bad_table;
  }
  out = std::move(r).value();
  for (const std::string& w : out.warnings) report(w);
  return std::nullopt;
}

// The columns that hold the run time are INT UNSIGNED.
constexpr std::int64_t latest_time = 0xFFFFFFFFll;

exit_status run_unguarded(int argc, char** argv, int in_fd, int out_fd) {
  const auto started = std::chrono::steady_clock::now();
  // Closes in_fd on the early returns and when an exception passes through, until its fd is set to
  // -1.
  struct fd_closer {
    int fd;
    ~fd_closer() {
      if (fd >= 0) ::close(fd);
    }
  } in_guard{in_fd};

  options opt;
  if (const auto st = parse_options(argc, argv, opt)) return *st;

  local_networks nets;
  if (!opt.networks.empty()) {
    auto n = local_networks::of(opt.networks);
    if (!n) {
      report(n.error().message);
      return exit_status::failed;
    }
    nets = std::move(n).value();
  }

  const bool writes_sql = opt.sql.archive || opt.sql.cache;
  // This is a warning only, and the run goes on. It is left out when no SQL is written, as no date
  // is formed then.
  if (const char* tz = std::getenv("TZ"); writes_sql && !time_zone_known(tz))
    report(std::string("TZ=") + tz + " names no time zone that exists here: dates would be those of UTC");

  subscriber_table table;
  if (const auto st = load_table(*opt.table_path, table)) return *st;

  // The one reading of the clock: every row, upsert and the table's date use it.
  const std::int64_t run_time = static_cast<std::int64_t>(std::time(nullptr));
  // A failed std::time returns -1, which the lower bound catches as well.
  if (writes_sql && (run_time < 0 || run_time > latest_time)) {
    report("the clock reads " + std::to_string(run_time) +
           " s since 1970, outside what the tables' INT UNSIGNED time columns hold "
           "(1970-01-01 to 2106-02-07 06:28:15 UTC)");
    return exit_status::failed;
  }
  std::string table_name;
  if (opt.sql.archive) {
    table_name = archive_table_name(run_time);
    // An empty name is how archive_table_name reports failure; without the test it would reach the
    // SQL as the table's name.
    if (table_name.empty()) {
      report("cannot form the archive table's date from the clock");
      return exit_status::failed;
    }
  }

  const input_list inputs = list_inputs(opt.operands, opt.include_tmp);
  for (const std::string& w : inputs.warnings) report(w);
  count_options copt;
  copt.threads = opt.threads != 0 ? opt.threads : cpus_available();
  copt.journal = opt.sql.journal;
  // Disarmed before the hand-over, because two owners would close the number twice, and the second
  // close could hit an unrelated descriptor opened meanwhile under the same number.
  in_guard.fd = -1;  // counting takes standard input over
  result<counted_inputs> count = count_inputs(inputs, unique_fd(in_fd), nets, copt);
  if (!count) {
    report(count.error().message);
    // Only records lacking a needed field give 255; other counting failures give 1.
    return count.error().kind == failure_kind::lacks_fields ? exit_status::unusable : exit_status::failed;
  }
  counted_inputs& counted = *count;
  if (opt.sql.journal) {
    if (const result<void> checked = check_journal_loads(counted.loads); !checked) {
      report(checked.error().message);
      return exit_status::failed;
    }
  }

  std::uint64_t rows = 0, upserts = 0;
  if (writes_sql) {
    // Has to come before write_sql, which is given the same nodes and would otherwise see them
    // before the subscribers are assigned.
    assign_subscribers(counted.nodes, *counted.index, nets, table);
    const address_tree tree(counted.nodes, *counted.index);
    out_buffer out(out_fd);
    write_sql(out, counted.nodes, tree, opt.sql, table_name, run_time, counted.loads);
    // Write errors are looked at here, once, after all the SQL has been produced. By then a part
    // of it may already have gone out, so the status is what tells the reader that the output is
    // incomplete.
    if (!out.flush()) {
      report(std::string("write error on standard output: ") + std::strerror(out.error()));
      return exit_status::failed;
    }
    if (opt.sql.archive) rows = counted.nodes.size();
    // The figure is worked out from the nodes, not reported by write_sql, so it must follow the
    // writer's rule for the cache. A node exactly at cache_threshold is not counted.
    if (opt.sql.cache)
      for (const address_node& n : counted.nodes) upserts += n.octets > cache_threshold;
  } else {
    report("neither -l nor -c: the streams were read and checked, no SQL was written");
  }

  if (opt.verbose) {
    std::uint64_t octets = 0, packets = 0, unassigned = 0;
    for (const address_node& n : counted.nodes) {
      octets += n.octets;
      packets += n.packets;
      unassigned += n.abon_id == 0;
    }
    // The steady clock is used because setting the system time during a run would distort a
    // difference of wall-clock readings.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char time_text[32];
    std::snprintf(time_text, sizeof time_text, "%.3f", secs);
    report(std::to_string(counted.flows_read) + " flows read, " + std::to_string(counted.flows_counted) + " counted, " +
           std::to_string(counted.nodes.size()) + " local addresses (" + std::to_string(unassigned) +
           " without a subscriber), " + std::to_string(octets) + " octets, " + std::to_string(packets) + " packets, " +
           std::to_string(rows) + " rows and " + std::to_string(upserts) + " upserts written, " +
           std::to_string(counted.files_read) + " files read, " + time_text + " s");
  }
  return exit_status::ok;
}

}  // namespace

int run(int argc, char** argv, int in_fd, int out_fd) {
  // Memory running out (a table or a run too big for `ulimit -v`) is a failed run
  // with one line, not an abort. The SQL buffer is written out only at its end or
  // when full, so a run failing before its output starts has written none.
  try {
    return static_cast<int>(run_unguarded(argc, argv, in_fd, out_fd));
  } catch (const std::bad_alloc&) {
    // Unwinding has by now destroyed the locals of run_unguarded, the table and the counts among
    // them, before report() allocates its line.
    report("out of memory");
  } catch (const std::exception& e) {
    report(std::string("internal error: ") + e.what());
  }
  return static_cast<int>(exit_status::failed);
}

}  // namespace kavro

/*
 * Turns argv into an options value with getopt_long and holds the texts that answer --help,
 * --version and a wrong call. parse_command_line converts the options one by one in the order
 * given, then checks how they combine once all are known, so that -u before -l is as good as after
 * it. It returns at the first fault with a one-line failure and prints nothing itself.
 * stats_request_in walks the same arguments with the same option tables but goes past faults, to
 * find where the metrics of a failed run belong. Both passes set and read getopt's process-wide
 * variables (optind, opterr, optarg), so they must not run at the same time.
 */
#include "core/run/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>

#ifndef KAVRO_VERSION
// Whatever the build defines has to be a string literal, quotes included, because version_text
// joins it to its neighbours at compile time.
#define KAVRO_VERSION "unknown"
#endif

namespace kavro {

// A macro rather than a constant: usage_text and help_pointer both join it to other literals or
// take it as one, which the preprocessor allows and a string_view would not.
#define KAVRO_HELP_POINTER "Try 'kavro_flow --help' for more information.\n"

// A const at namespace scope would be private to its source file; the extern declaration in the
// included header is what lets other files link to it. The same holds for help_pointer and
// version_text.
const std::string_view usage_text =
    "Too few parameters, usage:\n"
    "kavro_flow -<lc>\n"
    "c - if you want to print cash queries\n"
    "l - if you want to print archive queries\n" KAVRO_HELP_POINTER;

const std::string_view help_pointer = KAVRO_HELP_POINTER;

namespace {

// --help, before and after the dialects' lines.
constexpr std::string_view help_head =
    "Usage: kavro_flow [-l] [-c] [-u] -i FILE [-n PREFIX]... [-s [EXPORTER=]N]... [-e EXPORTER[:IFINDEX,...]]...\n"
    "                  [-j N] [-a] [-v] [--flow-time] [--multi-row] [--dialect DIALECT] [--archive-id] [--no-create]\n"
    "                  [--client COMMAND] [--bulk] [--stats FILE [--stats-label NAME=VALUE]...]\n"
    "                  [--retries N] [--move-to DIR] [--quarantine DIR] [--skip-loaded]\n"
    "                  [--directions] [PATH]...\n"
    "  or:  kavro_flow --tables-ahead DAYS [-l] [-u] [--archive-id] [--directions] [--dialect DIALECT]\n"
    "Sum NetFlow traffic (flow-tools streams) per local address and write billing SQL.\n"
    "\n"
    "  -l          archive: create the day's flowstat_DDMMYYYY table, one row per address\n"
    "  --flow-time the archive by the flows' own time: each flow in the table of the\n"
    "              local day it ended, one row per address and day (with -l)\n"
    "  --directions the archive's rows also split: octets_in and packets_in\n"
    "              (received), octets_out and packets_out (sent), in four more\n"
    "              columns; octets and packets stay the totals (with -l)\n"
    "  -c          cache: upsert into flowcache every address over 524287 octets\n"
    "  --multi-row the cache as multi-row upserts of each subscriber's last row,\n"
    "              which the server takes many times faster (same contents)\n"
    "  --dialect DIALECT  the SQL for the client, the first of these by default:\n";
// The bounds named here are plain text: "0 to 100" for --retries has to be changed by hand
// together with max_retries.
constexpr std::string_view help_tail =
    "  -u          journal: record each input in flowload, so that a stream loaded\n"
    "              once is refused by the database the next time (with -l or -c)\n"
    "  --archive-id  the archive table created with a first column id, its primary\n"
    "              key, numbered by the database (which some clusters require)\n"
    "  --no-create create no table: a load into a table that does not exist fails\n"
    "  --tables-ahead DAYS  write only the creation of the archive tables of today\n"
    "              and the next DAYS days (-l) and of flowload (-u), where they do\n"
    "              not exist, and read no input: for cron, once a day\n"
    "  -i FILE     the subscriber table (required for a load)\n"
    "  -n PREFIX   a local network, A.B.C.D/N; repeatable (default 10.0.0.0/8)\n"
    "  -s N        sampled 1 packet in N: each flow's octets and packets count N times\n"
    "              (the flows of every exporter not given a rate of its own)\n"
    "  -s EXPORTER=N  the same for the exporter at address EXPORTER (A.B.C.D);\n"
    "              repeatable; N from 1 to 4294967295\n"
    "  -e EXPORTER[:IFINDEX,...]  count only the flows of this exporter (with\n"
    "              interfaces: only those whose input or output is one of them);\n"
    "              repeatable: several exporters\n"
    "  -j N        read, count and format the archive's rows on at most N threads (default: the CPUs available)\n"
    "  -a          inside directories, also read files whose names begin with tmp or .\n"
    "  -v          at the end, what the run did on standard error (one line, and with\n"
    "              -s or -e a line for each exporter)\n"
    "  --client COMMAND  start COMMAND with /bin/sh (the database client), write\n"
    "              the SQL into its standard input rather than standard output, wait\n"
    "              for it, and succeed only if it does (with -l or -c)\n"
    "  --retries N with --client: send the load again, up to N times (0 to 100), after\n"
    "              a pause that grows, when the database failed it on a conflict it\n"
    "              asks to retry (MariaDB and MySQL: 1213; PostgreSQL: 40001, 40P01)\n"
    "  --bulk      with --client: the rows by the database's bulk path (MariaDB and\n"
    "              MySQL: LOAD DATA LOCAL INFILE from the run's own pipes, which the\n"
    "              client and the server must allow; SQLite: sqlite3's .import of\n"
    "              them; the cache as with --multi-row)\n"
    "  --stats FILE  after every run, replace FILE with the run's metrics in the\n"
    "              Prometheus text format (for node_exporter's textfile collector)\n"
    "  --move-to DIR  once the run has succeeded, move every file it read into DIR,\n"
    "              keeping its path below the directory named (one run at a time)\n"
    "  --quarantine DIR  leave a damaged file out of the run, move it into DIR once\n"
    "              the run has succeeded, and count the rest\n"
    "  --skip-loaded  with -u and --client: first ask the database which streams\n"
    "              its journal holds, leave those out (moved on with --move-to)\n"
    "  --stats-label NAME=VALUE  a label on every metric of --stats; repeatable\n"
    "  --help      this text\n"
    "  --version   the program's name and version\n"
    "\n"
    "PATH is a stream file, a directory (the files below it, in path order) or - for\n"
    "standard input; with no PATH, standard input is read.\n"
    "Exit status: 0 done; 1 damaged or unreadable input, write error, bad option;\n"
    "2 malformed subscriber table; 3 the client of --client failed; 4 loaded, but a\n"
    "file was not moved; 75 another run holds the --move-to DIR; 255 no table, table\n"
    "cannot be opened, or the records lack a needed field.\n";

// A dialect's other names, a comma between two; "" for none.
std::string aliases_of(const sql_dialect& d) {
  // Empty entries are skipped, and the comma depends on what has been gathered rather than on the
  // position: "", "x", "y" gives "x, y" with no comma in front.
  std::string names;
  for (const std::string_view alias : d.aliases)
    if (!alias.empty()) names.append(names.empty() ? "" : ", ").append(alias);
  return names;
}

}  // namespace

// Built at each call from sql_dialects(), so a dialect added there shows up in --help without a
// change to the text here.
std::string help_text() {
  std::string text(help_head);
  for (const sql_dialect& d : sql_dialects()) {
    const std::string aliases = aliases_of(d);
    // The sixteen spaces line the entry up under the text of --dialect in help_head. A dialect p
    // with the aliases q and r starts "p, q, r: "; one without aliases starts "p: ".
    text.append("                ").append(d.name).append(aliases.empty() ? "" : ", ").append(aliases);
    text.append(": ").append(d.help).append("\n");
  }
  return text.append(help_tail);
}

const std::string_view version_text = "kavro_flow " KAVRO_VERSION "\n";

namespace {

// The upper bounds that parse_threads, parse_days and parse_retries accept, themselves included;
// the error messages print them from here.
constexpr unsigned max_threads = 1024;
constexpr unsigned max_days_ahead = 366;
constexpr unsigned max_retries = 100;

// The message carries neither the program's name nor the help_pointer line; adding them is left to
// whoever prints the failure.
failure bad_usage(std::string what) { return {failure_kind::usage, std::move(what)}; }

result<unsigned> parse_threads(std::string_view s) {
  unsigned n = 0;
  // from_chars takes no leading space or sign and reports an empty string or an overflow in ec. It
  // stops quietly at the first character that is not a digit, so the comparison of end is what
  // refuses "4x", which would otherwise count as 4.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 1 || n > max_threads)
    return bad_usage("-j " + std::string(s) + ": the number of threads must be from 1 to " +
                     std::to_string(max_threads));
  return n;
}

result<unsigned> parse_days(std::string_view s) {
  // Unlike the number of threads, 0 is a good answer here: the tables of today and no later day.
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n > max_days_ahead)
    return bad_usage("--tables-ahead " + std::string(s) + ": the days ahead must be from 0 to " +
                     std::to_string(max_days_ahead));
  return n;
}

result<unsigned> parse_retries(std::string_view s) {
  // 0 is accepted and still counts as --retries having been given, so it needs --client like any
  // other number.
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n > max_retries)
    return bad_usage("--retries " + std::string(s) + ": the retries must be from 0 to " + std::to_string(max_retries));
  return n;
}

// What --tables-ahead is given with: it makes tables and reads nothing.
result<void> check_tables_ahead(const options& opt) {
  // Any operand is refused, "-" included, and the message names just the first of them.
  if (!opt.operands.empty())
    return bad_usage("--tables-ahead reads no input: " + opt.operands.front() + " would not be loaded");
  if (opt.sql.no_create) return bad_usage("--tables-ahead makes the tables that --no-create leaves out: give one");
  // -c does not count, since it brings no table to make here: -c alone is refused, while -c beside
  // -l or -u passes.
  if (!opt.sql.archive && !opt.sql.journal) return bad_usage("--tables-ahead needs -l or -u: no table to make");
  // Its text is for a pipeline once a day; nothing is read that could be moved.
  if (opt.client || opt.move_to || opt.quarantine || opt.skip_loaded)
    return bad_usage(
        "--tables-ahead writes its text on standard output: pipe it into the client, "
        "without --client, --move-to, --quarantine or --skip-loaded");
  return {};
}

// The options, for getopt: both passes over the arguments read the same ones.
constexpr const char* short_options = ":lci:n:j:avus:e:";
// With a null flag getopt_long returns the last field, which the switch in parse_command_line
// tells options by, so it must differ from every short letter and from the other entries. A letter
// missing from short_options has no short form: -h is an invalid option although --help returns
// 'h'. The all-zero entry ends the table for getopt_long and for long_options_starting.
const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"stats", required_argument, nullptr, 'S'},
    {"multi-row", no_argument, nullptr, 'M'},
    {"dialect", required_argument, nullptr, 'D'},
    {"move-to", required_argument, nullptr, 'T'},
    {"quarantine", required_argument, nullptr, 'Q'},
    {"client", required_argument, nullptr, 'C'},
    {"stats-label", required_argument, nullptr, 'L'},
    {"archive-id", no_argument, nullptr, 'A'},
    {"no-create", no_argument, nullptr, 'N'},
    {"tables-ahead", required_argument, nullptr, 'Y'},
    {"flow-time", no_argument, nullptr, 'F'},
    {"skip-loaded", no_argument, nullptr, 'K'},
    {"bulk", no_argument, nullptr, 'B'},
    {"retries", required_argument, nullptr, 'R'},
    {"directions", no_argument, nullptr, 'G'},
    {nullptr, 0, nullptr, 0},
};

// The long options whose names begin with `word` (--stat: --stats, --stats-label).
std::string long_options_starting(std::string_view word, std::size_t& count) {
  std::string names;
  // The count starts afresh whatever the caller passed in. "stat" gives 2 and "--stats or
  // --stats-label"; a word that begins no name gives 0 and an empty string.
  count = 0;
  for (const option* o = long_options; o->name != nullptr; ++o)
    if (std::string_view(o->name).starts_with(word)) {
      names.append(count++ == 0 ? "" : " or ").append("--").append(o->name);
    }
  return names;
}
// Every name --dialect takes: "the dialects are A (or A2), B and C".
std::string dialect_list() {
  std::string list = "the dialects are ";
  const std::span<const sql_dialect> all = sql_dialects();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The separator goes in front of each name but the first, so a single dialect gets none and
    // the last of several gets " and ".
    if (i != 0) list.append(i + 1 == all.size() ? " and " : ", ");
    const std::string aliases = aliases_of(all[i]);
    list.append(all[i].name);
    if (!aliases.empty()) list.append(" (or ").append(aliases).append(")");
  }
  return list;
}

}  // namespace

// Faults are found in the order of the arguments, and --help or --version returns as soon as it is
// met: a bad option before it is reported, while one after it is never looked at. Options that
// take one value keep the last one given; -n and --stats-label add to what came before.
result<command_line> parse_command_line(int argc, char** argv) {
  command_line cl;
  options& opt = cl.opt;
  // Setting 1 would not be enough: a parse that returned in the middle of a cluster such as -lxc
  // leaves getopt's own pointer inside that word, and 0 makes the GNU getopt drop it.
  optind = 0;  // full reinitialisation, so that a process can parse more than one command line
  opterr = 0;  // the messages below carry the program's own prefix
  for (int c; (c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
    switch (c) {
      case 'l': opt.sql.archive = true; break;
      case 'c': opt.sql.cache = true; break;
      case 'u': opt.sql.journal = true; break;
      case 'i': opt.table_path = optarg; break;
      case 'a': opt.include_all = true; break;
      case 'v': opt.verbose = true; break;
      case 'n': {
        result<prefix> p = parse_prefix(optarg);
        if (!p) return std::move(p).error();
        // The list stays empty without -n; the default network is not filled in here, so a reader
        // of the options has to supply it.
        opt.networks.push_back(*p);
        break;
      }
      case 'j': {
        const result<unsigned> n = parse_threads(optarg);
        if (!n) return n.error();
        opt.threads = *n;
        break;
      }
      case 's':
        if (result<void> r = opt.exporters.add_rate(optarg); !r) return std::move(r).error();
        break;
      case 'e':
        if (result<void> r = opt.exporters.add_point(optarg); !r) return std::move(r).error();
        break;
      case 'S': opt.stats_path = optarg; break;
      case 'L': {
        // The labels accepted so far are passed along, so that the new one can be judged beside
        // them; this is why it is appended after the call and not before.
        result<stats_label> l = parse_stats_label(optarg, opt.stats_labels);
        if (!l) return std::move(l).error();
        opt.stats_labels.push_back(std::move(l).value());
        break;
      }
      case 'C':
        // An empty command would be a client that reads nothing and succeeds.
        if (std::string_view(optarg).find_first_not_of(" \t\n") == std::string_view::npos)
          return bad_usage("--client needs a command: the database client the SQL is written to");
        opt.client = optarg;
        break;
      case 'M': opt.sql.multi_row = true; break;
      case 'K': opt.skip_loaded = true; break;
      case 'B': opt.sql.bulk = true; break;
      case 'T': opt.move_to = optarg; break;
      case 'Q': opt.quarantine = optarg; break;
      case 'F': opt.flow_time = true; break;
      case 'G': opt.sql.directions = true; break;
      case 'D':
        // A null pointer means that no dialect has this name, and the message then lists those
        // there are. Without --dialect the member keeps the value sql_choice gives it.
        opt.sql.dialect = dialect_named(optarg);
        if (opt.sql.dialect == nullptr) return bad_usage("--dialect " + std::string(optarg) + ": " + dialect_list());
        break;
      case 'A': opt.sql.archive_id = true; break;
      case 'N': opt.sql.no_create = true; break;
      case 'Y': {
        const result<unsigned> n = parse_days(optarg);
        if (!n) return n.error();
        // What counts later is whether this holds a value, not which: --tables-ahead 0 makes
        // tables too and must not be taken for a load.
        opt.tables_ahead = *n;
        break;
      }
      case 'R': {
        const result<unsigned> n = parse_retries(optarg);
        if (!n) return n.error();
        opt.retries = *n;
        // Set whatever the number is, so --retries 0 turns it on as well.
        opt.sql.conflicts = true;
        break;
      }
      case 'h': cl.what = request::help; return cl;
      case 'V': cl.what = request::version; return cl;
      // The colon that begins short_options makes getopt return ':' for a missing argument, apart
      // from the '?' for an unknown option. The option was then the last word, so argv[optind - 1]
      // is that word: --client at the end is named as typed, while for -li at the end optopt holds
      // the 'i' to name.
      case ':':
        if (std::string_view(argv[optind - 1]).starts_with("--"))
          return bad_usage("option '" + std::string(argv[optind - 1]) + "' requires an argument");
        return bad_usage(std::string("option requires an argument -- '") + static_cast<char>(optopt) + "'");
      default: {
        const std::string_view word = argv[optind - 1];
        if (!word.starts_with("--"))
          return bad_usage(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
        // A long option given a value it does not take (--help=x) is told as itself.
        const std::string_view name = word.substr(0, word.find('='));
        // getopt_long leaves the option's letter in optopt when a known option got a value it does
        // not take, and 0 when the name is unknown or ambiguous. So --help=x (6 characters of 8,
        // optopt 'h') is told here, while --foo=x goes on to the messages below.
        if (name.size() != word.size() && optopt != 0)
          return bad_usage("option '" + std::string(name) + "' doesn't allow an argument");
        // An abbreviation of more than one (--stat) is told as such.
        std::size_t matches = 0;
        // The two dashes are dropped because the table's names have none. Exactly one match does
        // not lead here, since getopt_long accepts an unambiguous abbreviation; none leaves the
        // word unrecognized.
        const std::string names = long_options_starting(name.substr(2), matches);
        if (matches > 1) return bad_usage("option '" + std::string(name) + "' is ambiguous: " + names);
        return bad_usage("unrecognized option '" + std::string(word) + "'");
      }
    }
  }
  // GNU getopt has moved the operands behind the options, in their own order, so paths may stand
  // between options. A lone "-" is an operand to it and is kept as such.
  for (int i = optind; i < argc; ++i) opt.operands.emplace_back(argv[i]);
  // Only a load through the client can be sent again: text on standard output is gone.
  if (opt.retries && !opt.client)
    return bad_usage("--retries needs --client: only a load the run hands to the client itself can be sent again");
  // The cache's and the journal's columns are the same either way.
  if (opt.sql.directions && !opt.sql.archive)
    return bad_usage("--directions needs -l: it splits the archive's rows and columns");
  // The checks above hold for this kind of run too; those below are for a load and are passed by.
  // That is why -u alone is enough here, though a load refuses it. Since --retries needs --client
  // and check_tables_ahead refuses --client, --retries can never go with --tables-ahead.
  if (opt.tables_ahead) {
    if (result<void> r = check_tables_ahead(opt); !r) return std::move(r).error();
    return cl;  // no subscriber table is read
  }
  if (opt.sql.journal && !opt.sql.archive && !opt.sql.cache)
    return bad_usage("-u needs -l or -c: nothing would be loaded");
  if (opt.move_to && !opt.sql.archive && !opt.sql.cache)
    return bad_usage("--move-to needs -l or -c: the files would be moved without being loaded");
  // A run that sets a damaged file aside reads the others again.
  if (opt.quarantine && (opt.operands.empty() || std::ranges::find(opt.operands, "-") != opt.operands.end()))
    return bad_usage(
        "--quarantine and - cannot go together: a run that leaves a damaged file out reads the rest again, "
        "and standard input cannot be read twice");
  if (opt.client && !opt.sql.archive && !opt.sql.cache)
    return bad_usage("--client needs -l or -c: nothing would be loaded");
  if (opt.flow_time && !opt.sql.archive) return bad_usage("--flow-time needs -l: it dates the archive's rows");
  // --client without -l or -c has been refused above, so a run that gets past this has rows to
  // load as well as a journal to ask.
  if (opt.skip_loaded && (!opt.sql.journal || !opt.client))
    return bad_usage("--skip-loaded needs -u and --client: the journal is asked through the client");
  // The streams held are known only once read: the rest are read again.
  if (opt.skip_loaded && (opt.operands.empty() || std::ranges::find(opt.operands, "-") != opt.operands.end()))
    return bad_usage(
        "--skip-loaded and - cannot go together: a run that leaves a stream out reads the rest again, "
        "and standard input cannot be read twice");
  // The database reads the rows from pipes only while the run feeds its client.
  if (opt.sql.bulk && !opt.client)
    return bad_usage("--bulk needs --client: the rows go through pipes the client reads while the run writes them");
  // Tested last, so that a usage fault is reported first, and with a kind of its own: the help
  // gives a missing table another exit status than a bad option.
  if (!opt.table_path) return failure{failure_kind::table_missing, "no subscriber table given: use -i FILE"};
  return cl;
}

// Returns no failure: whatever cannot be read is left out. With "--foo --stats f" the path is f;
// with "-i --stats f" it stays empty, because --stats is then the argument of -i and f an operand.
stats_request stats_request_in(int argc, char** argv) {
  // getopt itself, past every fault, so that FILE is what the run would have
  // taken: not an operand, nor another option's argument. On a copy, since getopt
  // reorders what it reads.
  std::vector<char*> args(argv, argv + argc);
  // An argument vector ends with a null pointer, which the range copied above leaves out.
  args.push_back(nullptr);
  stats_request r;
  // parse_command_line may have stopped halfway through its arguments, so the scan has to start
  // over from the first one.
  optind = 0;
  opterr = 0;
  for (int c; (c = getopt_long(argc, args.data(), short_options, long_options, nullptr)) != -1;) {
    // The '?' and ':' of faulty options match neither letter and the loop goes on; --help does not
    // end it either. A repeated --stats replaces the path, as in parse_command_line, and the
    // strings are copied, so the result outlives args.
    if (c == 'S') r.path = optarg;
    if (c == 'L')
      if (result<stats_label> l = parse_stats_label(optarg, r.labels)) r.labels.push_back(std::move(l).value());
  }
  return r;
}

}  // namespace kavro

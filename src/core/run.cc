#include "core/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/address_tree.h"
#include "core/huge_pages.h"
#include "core/out_buffer.h"
#include "core/record_select.h"
#include "core/sql_output.h"
#include "core/subscriber_table.h"
#include "ftio/ftio.h"

namespace kavro {
namespace {

constexpr std::string_view prefix = "kavro_flow: ";

// One line on standard error, written in one call so lines of a pipeline don't mix.
void report(std::string_view what) {
  std::string line;
  line.reserve(prefix.size() + what.size() + 1);
  line.append(prefix).append(what).push_back('\n');
  [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
}

struct options {
  bool archive = false;
  bool cache = false;
  std::optional<std::string> table_path;
};

// Parses "lci:". Returns an exit status when the run must stop there.
std::optional<int> parse_options(int argc, char** argv, options& opt) {
  if (argc < 2) {
    // Standard error too: nothing but SQL goes to standard output.
    constexpr std::string_view usage =
        "Too few parameters, usage:\n"
        "kavro_flow -<lc>\n"
        "c - if you want to print cash queries\n"
        "l - if you want to print archive queries\n";
    [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, usage.data(), usage.size());
    return 1;
  }
  optind = 0;  // full reinitialisation, so that run() can be called more than once
  for (int c; (c = getopt(argc, argv, "lci:")) != -1;) {
    switch (c) {
      case 'l': opt.archive = true; break;
      case 'c': opt.cache = true; break;
      case 'i': opt.table_path = optarg; break;
      default: return 1;  // getopt has said why
    }
  }
  if (!opt.table_path) {
    report("no subscriber table given: use -i FILE");
    return 255;
  }
  return std::nullopt;
}

// Reads the whole table file. Returns an exit status when the run must stop.
std::optional<int> read_table_file(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report("Error open file " + path + ": " + std::strerror(errno));
    return 255;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    report("Error open file " + path + ": " + std::strerror(EISDIR));
    return 255;
  }
  // A regular file's size is known: one allocation instead of a doubling string.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(static_cast<std::size_t>(st.st_size) + 1);
    advise_huge_pages(text.data(), text.capacity());
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      report("error reading " + path + ": " + std::strerror(e));
      return 2;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

int run_unguarded(int argc, char** argv, int in_fd, int out_fd) {
  options opt;
  if (const auto st = parse_options(argc, argv, opt)) return *st;

  user_ip_table table;
  {
    std::string text;
    if (const auto st = read_table_file(*opt.table_path, text)) return *st;
    load_result loaded = load_user_ip_table(text, *opt.table_path);
    if (loaded.status != 0) {
      report(loaded.error);
      return loaded.status;
    }
    for (const std::string& w : loaded.warnings) report(w);
    table = std::move(loaded.table);
  }

  // The one reading of the clock: every row, upsert and the table's date use it.
  const std::int64_t run_time = static_cast<std::int64_t>(std::time(nullptr));

  ft::ftio io;
  if (ft::ftio_init(&io, in_fd, ft::FT_IO_FLAG_READ) < 0) {
    ft::fterr_warnx("ftio_init(): failed");
    return 1;
  }
  ft::ftver ver;
  ft::ftio_get_ver(&io, &ver);
  ft::fts3rec_offsets offsets;
  ft::fts3rec_compute_offsets(&offsets, &ver);
  if (ft::ftio_check_xfield(&io, required_fields) != 0) {
    ft::fterr_warnx("Flow record missing required field for format.");
    return 255;
  }

  address_tree tree;
  if (!tree_init(tree)) {
    report("cannot map memory for the address index");
    return 1;
  }

  count_stream_threaded(tree, &io, offsets);
  const ft::ftio_end end = ft::ftio_end_reason(&io);
  ft::ftio_close(&io);
  if (end != ft::ftio_end::eof) {
    report(ft::ftio_end_message(end));
    return 1;
  }

  if (!opt.archive && !opt.cache) return 0;
  std::string table_name;
  if (opt.archive) {
    table_name = archive_table_name(run_time);
    if (table_name.empty()) {
      report("cannot form the archive table's date from the clock");
      return 1;
    }
  }
  assign_subscribers(tree, table);
  tree_link(tree);
  out_buffer out(out_fd);
  write_sql(out, tree, opt.archive, opt.cache, table_name, run_time);
  if (!out.flush()) {
    report(std::string("write error on standard output: ") + std::strerror(out.error()));
    return 1;
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv, int in_fd, int out_fd) {
  // Memory running out (a table or a run too big for `ulimit -v`) is a failed run
  // with one line, not an abort. The SQL buffer is written out only at its end or
  // when full, so a run failing before its output starts has written none.
  try {
    return run_unguarded(argc, argv, in_fd, out_fd);
  } catch (const std::bad_alloc&) {
    report("out of memory");
  } catch (const std::exception& e) {
    report(std::string("internal error: ") + e.what());
  }
  return 1;
}

}  // namespace kavro

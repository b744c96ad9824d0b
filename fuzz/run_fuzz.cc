// Fuzz target: a whole kavro_flow run on arbitrary bytes. The input is
//
//   byte 0        options: bit 0 gives -l, bit 1 gives -c, bit 2 writes them as one
//                 word ("-lc") rather than two, bit 3 gives -u, bit 4 names the
//                 stream as a file operand rather than giving it on standard input,
//                 bit 5 gives three local networks with -n (10.0.0.0/9,
//                 100.64.0.0/10 and 203.0.113.7/32) in place of 10.0.0.0/8, bit 6
//                 gives --multi-row, bit 7 sampling rates and observation points
//                 (-s 3 -s 0.0.0.1=1000 -e 0.0.0.1:1,2 -e 0.0.0.0)
//   bytes 1-2     length N of the subscriber table (little endian, cut to what is left)
//   N bytes       the subscriber table file, handed over as /proc/self/fd/K of a memfd
//   the rest      the stream on standard input, or named as /proc/self/fd/K (a memfd)
//
// The SQL goes to a memfd, never to the real standard output. The run's messages go
// to standard error (fuzz/run.sh has libFuzzer discard it: -close_fd_mask=2).
//
// Whatever the bytes: the status is one of 0, 1, 2, 255; a failing run writes no SQL;
// a successful one writes one transaction (CREATE TABLE first when archiving, then
// START TRANSACTION; ... COMMIT;) with multi-row INSERTs of at most 10,000 rows and
// 2 MiB; with --multi-row, cache rows of distinct subscribers in ascending order;
// with -u, the journal table before the transaction and its rows first in it; -u
// alone fails; and the run leaves no descriptor open.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run/run.h"
#include "memfd_with.h"

namespace {

std::string contents(int fd) {
  std::string s;
  char buf[1 << 16];
  for (off_t off = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0) __builtin_trap();
    if (n == 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

// The lowest free descriptor number (what the next open would get).
int lowest_free_fd() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) __builtin_trap();
  close(fd);
  return fd;
}

// One transaction; multi-row INSERTs of at most 10,000 rows and 2 MiB each, the
// cache's by ascending subscriber; the journal's table before the transaction and
// its rows first in it.
void check_sql(std::string_view sql, bool archive, bool journal) {
  constexpr std::string_view start = "START TRANSACTION;\n";
  constexpr std::string_view commit = "COMMIT;\n";
  constexpr std::string_view journal_table = "CREATE TABLE IF NOT EXISTS flowload (";
  if (archive && !sql.starts_with("CREATE TABLE IF NOT EXISTS flowstat_")) __builtin_trap();
  const std::size_t begin = sql.find(start);
  if (begin == std::string_view::npos || !sql.ends_with(commit)) __builtin_trap();
  if ((sql.find(journal_table) < begin) != journal) __builtin_trap();
  const std::size_t journal_rows = sql.find("INSERT INTO flowload(");
  if (journal_rows != std::string_view::npos && (!journal || journal_rows != begin + start.size())) __builtin_trap();
  if (sql.find(start, begin + 1) != std::string_view::npos) __builtin_trap();
  if (sql.find(commit) != sql.size() - commit.size()) __builtin_trap();
  std::size_t rows = 0;
  std::size_t statement = std::string_view::npos;  // where the open INSERT starts
  bool cache_rows = false;
  std::optional<std::uint64_t> last_abon_id;
  for (std::size_t pos = begin; pos < sql.size();) {
    std::size_t end = sql.find('\n', pos);
    if (end == std::string_view::npos) end = sql.size();
    const std::string_view line = sql.substr(pos, end - pos);
    if (line.starts_with("INSERT INTO ")) {
      rows = 0;
      statement = pos;
      cache_rows = line.starts_with("INSERT INTO flowcache(") && line.ends_with("VALUES");
    }
    if (line.starts_with("(") && ++rows > 10000) __builtin_trap();
    if (cache_rows && line.starts_with("(")) {
      std::uint64_t abon_id = 0;
      for (std::size_t k = 1; k < line.size() && line[k] != ','; ++k) abon_id = abon_id * 10 + (line[k] - '0');
      if (last_abon_id && abon_id <= *last_abon_id) __builtin_trap();
      last_abon_id = abon_id;
    }
    if (line.ends_with(";") && statement != std::string_view::npos) {
      if (end + 1 - statement > (std::size_t{2} << 20)) __builtin_trap();
      statement = std::string_view::npos;
    }
    pos = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned flags = data[0];
  std::size_t table_size = data[1] | static_cast<std::size_t>(data[2]) << 8;
  data += 3;
  size -= 3;
  if (table_size > size) table_size = size;

  const int free_before = lowest_free_fd();
  const int table_fd = memfd_with("table", data, table_size);
  const int in_fd = memfd_with("stream", data + table_size, size - table_size);
  const int out_fd = memfd_create("sql", 0);
  if (out_fd < 0) __builtin_trap();

  const bool archive = (flags & 1) != 0;
  const bool cache = (flags & 2) != 0;
  const bool journal = (flags & 8) != 0;
  const bool multi_row = (flags & 64) != 0;
  const bool exporters = (flags & 128) != 0;
  std::string exporter_args[] = {"-s", "3", "-s", "0.0.0.1=1000", "-e", "0.0.0.1:1,2", "-e", "0.0.0.0"};
  std::string table_path = "/proc/self/fd/" + std::to_string(table_fd);
  std::string stream_path = "/proc/self/fd/" + std::to_string(in_fd);
  std::string prog = "kavro_flow", l = "-l", c = "-c", lc = "-lc", u = "-u", m = "--multi-row", i = "-i", n = "-n";
  std::string nets[] = {"10.0.0.0/9", "100.64.0.0/10", "203.0.113.7/32"};
  std::vector<char*> argv = {prog.data()};
  if (archive && cache && (flags & 4) != 0) {
    argv.push_back(lc.data());
  } else {
    if (archive) argv.push_back(l.data());
    if (cache) argv.push_back(c.data());
  }
  if (journal) argv.push_back(u.data());
  if ((flags & 32) != 0) {
    for (std::string& net : nets) {
      argv.push_back(n.data());
      argv.push_back(net.data());
    }
  }
  if (multi_row) argv.push_back(m.data());
  if (exporters)
    for (std::string& a : exporter_args) argv.push_back(a.data());
  argv.push_back(i.data());
  argv.push_back(table_path.data());
  if ((flags & 16) != 0) argv.push_back(stream_path.data());
  argv.push_back(nullptr);

  kavro::standard_error_sink messages;
  const int status = kavro::run(static_cast<int>(argv.size()) - 1, argv.data(),
                                kavro::process_environment(messages, kavro::unique_fd(in_fd), out_fd));

  const std::string sql = contents(out_fd);
  close(out_fd);
  close(table_fd);
  if (lowest_free_fd() != free_before) __builtin_trap();  // a descriptor left open

  if (status != 0 && status != 1 && status != 2 && status != 255) __builtin_trap();
  if (status != 0) {
    if (!sql.empty()) __builtin_trap();                                  // a failing run writes no SQL
    if (journal && !archive && !cache && status != 1) __builtin_trap();  // -u alone is refused
  } else if (!archive && !cache) {
    if (journal || !sql.empty()) __builtin_trap();
  } else {
    check_sql(sql, archive, journal);
  }
  return 0;
}

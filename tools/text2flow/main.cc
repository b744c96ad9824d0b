// kavro_text2flow: turns a text list of flows into a flow-tools stream.
//
// Thin driver: options, input and output files, and the read-parse-write loop. The
// parsing lives in flow_text; the stream encoding in the ftio library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "flow_text.h"
#include "ftio/writer.h"

namespace {

constexpr const char* prog = "kavro_text2flow";

void print_usage(std::FILE* to) {
  std::fprintf(to,
               "Usage: %s [-V FORMAT] [-z LEVEL] [-b little|big] [-o FILE] [INPUT]\n"
               "Turns a text list of flows into a flow-tools stream (stream version 3).\n"
               "\n"
               "  -V FORMAT  record format: 1, 5, 6, 7, 8.1 ... 8.14, 1005 (default 5)\n"
               "  -z LEVEL   zlib compression level 0-9; 0 writes plain records (default 0)\n"
               "  -b ORDER   byte order of the stream: little or big (default little)\n"
               "  -o FILE    write to FILE (replaced only on success) instead of standard output\n"
               "  -h, --help show this help and exit\n"
               "\n"
               "INPUT (default standard input) holds a header line naming the columns, then\n"
               "one flow per line; values are separated by commas and/or blanks and are\n"
               "unsigned decimal integers or dotted quads a.b.c.d. Blank lines and lines\n"
               "starting with '#' are skipped. Unnamed fields are 0; columns the format lacks\n"
               "are ignored. Column names:\n"
               " ",
               prog);
  int col = 1;
  for (const auto& f : ft::all_fields()) {
    const int len = static_cast<int>(f.name.size()) + 1;
    if (col + len > 78) {
      std::fputs("\n ", to);
      col = 1;
    }
    std::fprintf(to, " %.*s", static_cast<int>(f.name.size()), f.name.data());
    col += len;
  }
  std::fputs(
      "\n  and the aliases octets (= doctets) and packets (= dpkts).\n"
      "\n"
      "Exit status: 0 on success, 1 on a usage error, bad input or a read or write\n"
      "failure.\n",
      to);
}

// Output to a named file goes through a temporary file in the same folder, renamed
// over FILE only once the stream is complete; the destructor removes it otherwise.
struct output_file {
  int fd = -1;
  std::string temp;    // temporary path, empty when writing in place
  std::string target;  // what to rename it to
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file() {
    if (!temp.empty()) ::unlink(temp.c_str());
  }
};

// One line "kavro_text2flow: <message>" on standard error.
void report(const ft::error& e) { std::fprintf(stderr, "%s: %s\n", prog, e.message.c_str()); }

// Returns false after a message on standard error.
bool open_output(const std::string& path, output_file& out) {
  if (path.empty()) {
    if (::isatty(STDOUT_FILENO)) {
      std::fprintf(stderr, "%s: not writing a binary stream to a terminal (use -o FILE or redirect)\n", prog);
      return false;
    }
    out.fd = STDOUT_FILENO;
    return true;
  }
  std::string target = path;
  mode_t mode = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "%s: %s: is a directory\n", prog, path.c_str());
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      // A device, FIFO or /dev/stdout cannot be replaced by rename: write to it.
      out.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (out.fd < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", prog, path.c_str(), std::strerror(errno));
        return false;
      }
      return true;
    }
    mode = st.st_mode & 07777;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      // Replace the file the link points at, not the link itself.
      std::error_code ec;
      const auto resolved = std::filesystem::canonical(path, ec);
      if (!ec) target = resolved.string();
    }
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  const std::filesystem::path p(target);
  const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  std::string tmpl = (dir / ("." + p.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    std::fprintf(stderr, "%s: %s: cannot create a temporary file beside it: %s\n", prog, path.c_str(),
                 std::strerror(errno));
    return false;
  }
  out.fd = fd;
  out.temp = tmpl;
  out.target = target;
  if (::fchmod(fd, mode) != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", prog, out.temp.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Converts the whole input; returns the exit status.
int run(const text2flow::options& opt) {
  const bool from_stdin = opt.input.empty() || opt.input == "-";
  const std::string in_name = from_stdin ? "(standard input)" : opt.input;
  kavro::unique_fd opened_input;  // standard input is not ours to close
  if (!from_stdin) {
    opened_input.reset(::open(opt.input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened_input) {
      std::fprintf(stderr, "%s: %s: %s\n", prog, in_name.c_str(), std::strerror(errno));
      return 1;
    }
  }
  const int in_fd = from_stdin ? STDIN_FILENO : opened_input.get();

  output_file out;
  if (!open_output(opt.output, out)) return 1;
  const std::string out_name = opt.output.empty() ? "standard output" : opt.output;

  ft::write_options wopt;
  wopt.d_version = opt.format.d_version;
  wopt.agg_method = opt.format.agg_method;
  wopt.byte_order = opt.byte_order;
  wopt.z_level = opt.z_level;
  // The writer takes the descriptor over, also when it cannot be opened.
  ft::result<ft::writer> opened = ft::writer::open(kavro::unique_fd(out.fd), wopt);
  if (!opened) {
    report(opened.error());
    return 1;
  }
  ft::writer& writer = *opened;
  const ft::record_layout& layout = writer.layout();

  text2flow::line_reader reader(in_fd);
  std::vector<text2flow::column> columns;
  bool have_header = false;
  std::array<std::byte, ft::max_record_size> rec{};
  const std::span<std::byte> rec_span(rec.data(), layout.size);
  int status = 0;
  for (;;) {
    std::string_view line;
    const auto ls = text2flow::next_line(reader, line);
    if (ls == text2flow::line_status::end) break;
    if (ls == text2flow::line_status::read_error) {
      std::fprintf(stderr, "%s: %s: %s\n", prog, in_name.c_str(), std::strerror(errno));
      status = 1;
      break;
    }
    if (ls == text2flow::line_status::too_long) {
      std::fprintf(stderr, "%s: %s:%llu: line longer than %zu bytes\n", prog, in_name.c_str(),
                   static_cast<unsigned long long>(reader.line_no), reader.buf.size());
      status = 1;
      break;
    }
    if (text2flow::is_skipped_line(line)) continue;
    ft::result<void> parsed;
    if (!have_header) {
      ft::result<std::vector<text2flow::column>> header = text2flow::parse_header(line, ft::all_fields());
      if (header) {
        columns = std::move(header).value();
        text2flow::place_columns(columns, layout);
        have_header = true;
      } else {
        parsed = header.error();
      }
    } else {
      parsed = text2flow::parse_flow(line, columns, rec_span);
      if (parsed) {
        if (ft::result<void> w = writer.write(rec.data()); !w) {
          report(w.error());
          status = 1;
          break;
        }
      }
    }
    if (!parsed) {
      std::fprintf(stderr, "%s: %s:%llu: %s\n", prog, in_name.c_str(), static_cast<unsigned long long>(reader.line_no),
                   parsed.error().message.c_str());
      status = 1;
      break;
    }
  }

  if (status != 0 && out.temp.empty()) {
    // A failure on standard output (or a device): what is written cannot be taken
    // back, but the library's buffered remainder need not follow it. Let it finish
    // into /dev/null.
    if (const kavro::unique_fd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)); null_fd)
      ::dup2(null_fd.get(), out.fd);
  }
  // Close in every case: it releases the descriptor. Only a complete stream is kept.
  // After a failed write the close fails with the same error, already reported.
  if (ft::result<void> closed = writer.close(); !closed) {
    if (status == 0) report(closed.error());
    status = 1;
  }
  if (status == 0 && !out.temp.empty()) {
    if (::rename(out.temp.c_str(), out.target.c_str()) != 0) {
      std::fprintf(stderr, "%s: %s: %s\n", prog, out_name.c_str(), std::strerror(errno));
      return 1;
    }
    out.temp.clear();
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::span<char* const> args(argv + (argc > 0 ? 1 : 0), argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  const ft::result<text2flow::options> parsed = text2flow::parse_options(args);
  if (!parsed) {
    // Status 1, as kavro_flow gives its usage errors.
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", prog, parsed.error().message.c_str(), prog);
    return 1;
  }
  const text2flow::options& opt = parsed.value();
  if (opt.help) {
    print_usage(stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  return run(opt);
} catch (const std::bad_alloc&) {
  // One line and a failed status, not an abort.
  std::fprintf(stderr, "%s: out of memory\n", prog);
  return 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s: internal error: %s\n", prog, e.what());
  return 1;
}

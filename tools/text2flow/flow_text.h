// Parsing for kavro_text2flow: the command line, and the text list of flows.
//
// The text is a header line naming the columns (record field names, as in
// ft::all_fields(), plus the aliases "octets" and "packets"), then one flow per line,
// values separated by commas and/or blanks. Blank lines and lines whose first
// non-blank character is '#' are skipped. A value is an unsigned decimal integer or a
// dotted quad a.b.c.d. Everything here works on caller-owned buffers, so the per-line
// path allocates nothing unless it reports an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ftio/fields.h"
#include "ftio/header.h"
#include "ftio/result.h"

namespace text2flow {

// Errors are values (ft::error, kind bad_argument): the message text, without
// program name or file:line.
using ft::error;
using ft::result;

// A record format named as on the command line: "5", "8.3", "1005", ...
struct record_format {
  std::uint16_t d_version = 5;
  std::uint8_t agg_method = 0;
};
std::optional<record_format> parse_format(std::string_view text);

struct options {
  record_format format;
  int z_level = 0;
  ft::byte_order byte_order = ft::byte_order::little;
  std::string output;  // empty: standard output
  std::string input;   // empty or "-": standard input
  bool help = false;
};
// Parses argv[1..]; an error here is a usage error.
result<options> parse_options(std::span<char* const> args);

// One input column: the field it fills and where that field lives in a record of
// the chosen format.
struct column {
  const ft::field_info* field = nullptr;
  int offset = -1;  // byte offset in the record; -1 when the format lacks the field
};

// Reads the header line into columns (offsets still unset). `fields` is the field
// table to resolve names against, normally ft::all_fields().
result<std::vector<column>> parse_header(std::string_view line, std::span<const ft::field_info> fields);

// Sets each column's offset for the record format `layout` (-1 for a field the
// format does not declare).
void place_columns(std::span<column> columns, const ft::record_layout& layout);

// Parses one flow line into rec (host byte order): zero-fills rec, then stores each
// value whose column has an offset. Values are range-checked even when ignored, so a
// list is valid or not whatever the format.
result<void> parse_flow(std::string_view line, std::span<const column> columns, std::span<std::byte> rec);

// True for lines that carry nothing: blank, or a comment.
bool is_skipped_line(std::string_view line);

// Reads a descriptor in large blocks and hands out its lines (without the newline).
// A line may not be longer than the block.
struct line_reader {
  int fd = -1;
  std::vector<char> buf;
  std::size_t begin = 0, end = 0;
  bool at_eof = false;
  std::uint64_t line_no = 0;  // number of the line last handed out, 1-based
  explicit line_reader(int fd_, std::size_t block = std::size_t{1} << 20) : fd(fd_), buf(block) {}
};
enum class line_status { line, end, too_long, read_error };
// On read_error, errno is left as read() set it.
line_status next_line(line_reader& r, std::string_view& line);

}  // namespace text2flow

/*
 * Turns a text list of flows into binary records and parses the command line that controls this.
 * next_line cuts lines out of a buffer, is_skipped_line tells which ones carry no data,
 * parse_header resolves the column names to fields, and parse_flow fills one record per row.
 * place_columns has to run between the last two: columns start with offset -1, and parse_flow
 * checks such values but doesn't store them. Header and rows are split by the same tokenizer.
 * Errors come back as messages without a line number; the count is kept in line_reader.
 */
#include "flow_text.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "base/text.h"

namespace text2flow {
namespace {

// Character classes for splitting lines: a table lookup keeps the per-byte loop short.
enum : std::uint8_t { value_char = 0, blank_char = 1, comma_char = 2 };
// Bytes not set here stay 0, which is value_char. Counting '\r' as a blank lets lines that end in
// "\r\n" parse like those ending in "\n".
constexpr std::array<std::uint8_t, 256> char_class = [] {
  std::array<std::uint8_t, 256> t{};
  for (const char c : {' ', '\t', '\r', '\v', '\f'}) t[static_cast<unsigned char>(c)] = blank_char;
  t[','] = comma_char;
  return t;
}();
// The cast matters where char is signed: a byte of 0x80 or more would otherwise give a negative
// index.
std::uint8_t class_of(char c) { return char_class[static_cast<unsigned char>(c)]; }
bool is_blank(char c) { return class_of(c) == blank_char; }

// Quotes a piece of input for a one-line message: bounded, control bytes escaped.
std::string quoted(std::string_view s) {
  // The limit counts input bytes before escaping, so the quoted text can be longer. Forty bytes
  // are shown whole; forty-one become the first forty and "...".
  constexpr std::size_t max_shown = 40;
  std::string q = "'";
  kavro::append_escaped(q, s.substr(0, max_shown), kavro::escape::unprintable, '\'');
  if (s.size() > max_shown) q += "...";
  q += "'";
  return q;
}

// Splits a line into values. Values are separated by blanks, by one comma, or by one
// comma with blanks around it; a second comma means an empty value.
struct tokenizer {
  // Tokens are views into this text, so it must outlive them.
  std::string_view s;
  std::size_t pos = 0;
  // Keeps a trailing comma from being lost: for "1," the first next() gives "1" and sets this, so
  // at_end() is false and a second next() gives the empty value.
  bool after_comma = false;  // a comma was consumed and no value followed yet

  explicit tokenizer(std::string_view line) : s(line) { skip_blanks(); }
  void skip_blanks() {
    while (pos < s.size() && is_blank(s[pos])) ++pos;
  }
  // Ends of line are fine only if no comma is pending.
  bool at_end() const { return pos >= s.size() && !after_comma; }
  // Next value; empty when the text holds an empty value (",," or a leading or
  // trailing comma). Call only when !at_end().
  std::string_view next() {
    const std::size_t start = pos;
    while (pos < s.size() && class_of(s[pos]) == value_char) ++pos;
    const std::string_view tok = s.substr(start, pos - start);
    skip_blanks();
    after_comma = false;
    // Takes one comma at most. In "a, ,b" the second comma is left for the following call, which
    // returns an empty value.
    if (pos < s.size() && s[pos] == ',') {
      ++pos;
      after_comma = true;
      skip_blanks();
    }
    return tok;
  }
};

enum class number_status { ok, not_a_number, too_large };

// An unsigned decimal integer, or a dotted quad a.b.c.d with each part 0-255 written
// in at most three digits. The dotted form is read only when the number stops at a
// '.'.
number_status parse_value(std::string_view s, std::uint64_t& v) {
  const char* p = s.data();
  const char* const e = p + s.size();
  // Ensures a leading digit, so from_chars below either reads a number or reports overflow.
  if (p == e || *p < '0' || *p > '9') return number_status::not_a_number;
  auto r = std::from_chars(p, e, v, 10);
  // from_chars moves past all the digits even on overflow, so twenty nines end here as too_large.
  if (r.ptr == e) return r.ec == std::errc::result_out_of_range ? number_status::too_large : number_status::ok;
  if (*r.ptr != '.') return number_status::not_a_number;
  const std::optional<std::uint32_t> address = kavro::read_dotted(s);
  if (!address) return number_status::not_a_number;
  v = *address;
  return number_status::ok;
}

// Largest value for a width in bytes: 1 gives 255, 2 gives 65535, 4 gives 4294967295.
std::uint64_t field_max(int width) { return width >= 4 ? UINT32_MAX : (std::uint64_t{1} << (8 * width)) - 1; }

void store(std::span<std::byte> rec, int offset, int width, std::uint64_t v) {
  // Records are handed to the writer in host byte order; memcpy avoids alignment and
  // aliasing assumptions about the caller's buffer.
  auto* dst = rec.data() + offset;
  // The narrowing casts lose nothing because parse_flow checks v against field_max first. Widths
  // other than 1 and 2 are written as four bytes.
  if (width == 1) {
    const auto x = static_cast<std::uint8_t>(v);
    std::memcpy(dst, &x, 1);
  } else if (width == 2) {
    const auto x = static_cast<std::uint16_t>(v);
    std::memcpy(dst, &x, 2);
  } else {
    const auto x = static_cast<std::uint32_t>(v);
    std::memcpy(dst, &x, 4);
  }
}

std::string known_formats() { return "1, 5, 6, 7, 8.1 ... 8.14, 1005"; }

error bad(std::string message) { return error{ft::error_kind::bad_argument, std::move(message)}; }

}  // namespace

std::optional<record_format> parse_format(std::string_view text) {
  // Comparing with the printed number accepts one spelling only, so "05" is refused, as are "8",
  // "8.0" and "8.03".
  for (const std::uint16_t v : std::initializer_list<std::uint16_t>{1, 5, 6, 7, 1005}) {
    if (text == std::to_string(v)) return record_format{v, 0};
  }
  if (text.size() > 2 && text.substr(0, 2) == "8.") {
    for (std::uint8_t m = 1; m <= 14; ++m) {
      if (text.substr(2) == std::to_string(m)) return record_format{8, m};
    }
  }
  return std::nullopt;
}

result<options> parse_options(std::span<char* const> args) {
  options out;
  // A separate flag, because an empty argument is also taken as an operand and would leave
  // out.input empty.
  bool have_input = false;
  bool only_operands = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (only_operands || a == "-" || a.empty() || a[0] != '-') {
      if (have_input) return bad("only one INPUT may be given (extra: " + quoted(a) + ")");
      out.input = std::string(a);
      have_input = true;
      continue;
    }
    if (a == "--") {
      only_operands = true;
      continue;
    }
    // Help returns at once, so later arguments go unchecked, while an error in an earlier one is
    // still reported.
    if (a == "--help" || a == "-h") {
      out.help = true;
      return out;
    }
    if (a.size() < 2 || a[1] == '-' || std::string_view("Vzbo").find(a[1]) == std::string_view::npos)
      return bad("unknown option " + quoted(a));
    const char opt = a[1];
    std::string_view value;
    if (a.size() > 2) {
      value = a.substr(2);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it is, even with a leading '-': "-z -o" makes "-o" the
      // level, which is then refused.
      value = args[++i];
    } else {
      return bad(std::string("option -") + opt + " needs a value");
    }
    switch (opt) {
      case 'V': {
        const auto f = parse_format(value);
        if (!f) return bad("unknown record format " + quoted(value) + " for -V (known: " + known_formats() + ")");
        out.format = *f;
        break;
      }
      case 'z':
        if (value.size() != 1 || value[0] < '0' || value[0] > '9')
          return bad("compression level " + quoted(value) + " for -z is not 0-9");
        out.z_level = value[0] - '0';
        break;
      case 'b':
        if (value == "little")
          out.byte_order = ft::byte_order::little;
        else if (value == "big")
          out.byte_order = ft::byte_order::big;
        else
          return bad("byte order " + quoted(value) + " for -b is not 'little' or 'big'");
        break;
      default:  // 'o'
        if (value.empty()) return bad("empty file name for -o");
        out.output = std::string(value);
        break;
    }
  }
  return out;
}

result<std::vector<column>> parse_header(std::string_view line, std::span<const ft::field_info> fields) {
  std::vector<column> out;
  tokenizer t(line);
  while (!t.at_end()) {
    std::string_view name = t.next();
    if (name.empty()) return bad("empty column name in the header");
    // Kept so that an error quotes the name as written, not the one an alias stands for.
    const std::string_view given = name;
    if (name == "octets")
      name = "doctets";
    else if (name == "packets")
      name = "dpkts";
    const ft::field_info* found = nullptr;
    for (const auto& f : fields) {
      // The column keeps this pointer, so the field table must outlive the columns.
      if (name == f.name) found = &f;
    }
    if (found == nullptr) {
      std::string msg = "unknown column " + quoted(given);
      if (given[0] >= '0' && given[0] <= '9') msg += " (the first line must name the columns)";
      return bad(std::move(msg));
    }
    for (const auto& c : out) {
      // Comparing fields after the aliases are resolved also catches "octets,doctets".
      if (c.field == found) return bad("column " + std::string(found->name) + " named twice");
    }
    out.push_back(column{found, -1});
  }
  return out;
}

void place_columns(std::span<column> columns, const ft::record_layout& layout) {
  for (auto& c : columns) {
    // -1 marks a field the format lacks.
    c.offset = layout.declares(ft::bit(c.field->id)) ? static_cast<int>(layout.offset(c.field->id)) : -1;
  }
}

result<void> parse_flow(std::string_view line, std::span<const column> columns, std::span<std::byte> rec) {
  // Fields without a column stay 0. After an error the record may be partly filled.
  std::memset(rec.data(), 0, rec.size());
  tokenizer t(line);
  std::size_t n = 0;
  while (!t.at_end()) {
    const std::string_view tok = t.next();
    if (n == columns.size()) {
      // Tells a trailing comma from a real extra value: with four columns "1,2,80,6," ends here,
      // while "1 2 80 6 7" goes on to be counted as 5 values.
      if (tok.empty() && t.at_end()) return bad("empty value after the last column");
      std::size_t total = n + 1;
      while (!t.at_end()) {
        t.next();
        ++total;
      }
      return bad(std::to_string(total) + " values, but the header names " + std::to_string(columns.size()) +
                 " columns");
    }
    const column& c = columns[n];
    if (tok.empty()) return bad("empty value for " + std::string(c.field->name));
    std::uint64_t v = 0;
    switch (parse_value(tok, v)) {
      case number_status::not_a_number:
        return bad("value " + quoted(tok) + " for " + std::string(c.field->name) + " is not a number");
      case number_status::too_large:
        return bad("value " + quoted(tok) + " too large for " + std::string(c.field->name));
      case number_status::ok: break;
    }
    // parse_value reports only what overflows 64 bits; this catches smaller excess, such as 256
    // for a one-byte field. It comes before the offset test, so columns the format lacks are
    // checked too.
    if (v > field_max(c.field->width))
      return bad("value " + quoted(tok) + " too large for " + std::string(c.field->name));
    if (c.offset >= 0) store(rec, c.offset, c.field->width, v);
    ++n;
  }
  if (n != columns.size())
    return bad(std::to_string(n) + " value" + (n == 1 ? "" : "s") + ", but the header names " +
               std::to_string(columns.size()) + " columns");
  return {};
}

bool is_skipped_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  // '#' starts a comment only as the first non-blank byte; later in a line it is part of a value.
  return i == line.size() || line[i] == '#';
}

// The line is a view into r.buf and holds only until the next call, which may move or overwrite
// those bytes.
line_status next_line(line_reader& r, std::string_view& line) {
  for (;;) {
    if (r.begin < r.end) {
      const char* start = r.buf.data() + r.begin;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', r.end - r.begin));
      if (nl != nullptr) {
        line = std::string_view(start, static_cast<std::size_t>(nl - start));
        r.begin += line.size() + 1;
        ++r.line_no;
        return line_status::line;
      }
      if (r.at_eof) {  // last line without a newline
        line = std::string_view(start, r.end - r.begin);
        r.begin = r.end;
        ++r.line_no;
        return line_status::line;
      }
    } else if (r.at_eof) {
      return line_status::end;
    }
    // Need more input: keep the partial line at the front and fill the rest.
    if (r.begin > 0) {
      // The two ranges can overlap, which memmove allows and memcpy does not.
      std::memmove(r.buf.data(), r.buf.data() + r.begin, r.end - r.begin);
      r.end -= r.begin;
      r.begin = 0;
    }
    // The unfinished line fills the whole buffer. Reading on would ask for 0 bytes, and the 0
    // returned would look like end of input. The longest line that fits is one byte shorter than
    // the buffer.
    if (r.end == r.buf.size()) {
      ++r.line_no;
      return line_status::too_long;
    }
    ssize_t got;
    do {
      got = ::read(r.fd, r.buf.data() + r.end, r.buf.size() - r.end);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return line_status::read_error;
    // Loops once more, so a last line without a newline is handed out before end is reported.
    if (got == 0) r.at_eof = true;
    r.end += static_cast<std::size_t>(got);
  }
}

}  // namespace text2flow

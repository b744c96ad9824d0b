#include "core/subscribers/subscriber_table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/text.h"
#include "core/subscribers/table_source.h"

namespace kavro {
namespace {

// The header must be whole within this many bytes.
constexpr std::size_t header_limit = 4096;
// How far past the last counted entry the text is looked at, for the warning.
constexpr std::size_t look_beyond = 64 * 1024;
// The size of a read of the file after the first, which is header_limit.
constexpr std::size_t read_size = 64 * 1024;

constexpr int end_of_text = table_source::end_of_text;
bool is_space(int c) { return c != end_of_text && table_source::is_space(static_cast<char>(c)); }

// What stands where the grammar wants an unsigned 32-bit decimal number.
enum class num { ok, end, sign, not_number, overflow, glued };

// Whether a run of digits, whose value digits() read, is at most 2^32 - 1.
inline bool fits(std::string_view digits, std::uint64_t value) {
  if (digits.size() <= 10) return value <= 0xFFFFFFFFu;
  // Longer: what counts is the digits after the leading zeros.
  const std::size_t zeros = std::min(digits.find_first_not_of('0'), digits.size());
  if (digits.size() - zeros > 10) return false;
  value = 0;
  for (const char c : digits.substr(zeros)) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 0xFFFFFFFFu;
}

// Reads the table from a source: the header, then entries until the count is in
// or the text ends, then a look past them for text that would be ignored.
class table_parser {
 public:
  table_parser(table_source& in, std::string_view name) : in_(in), name_(name) {}

  result<subscriber_table> parse() {
    const bool ok = header() && entries();
    // A failed read ends the text early; what was made of the rest is moot.
    if (in_.read_failure()) return *in_.read_failure();
    if (!ok) return std::move(*failure_);
    return std::move(table_);
  }

 private:
  bool fail(std::size_t line, const std::string& what) {
    failure_ = failure{failure_kind::table_malformed, std::string(name_) + ":" + std::to_string(line) + ": " + what};
    return false;
  }

  // A number at the cursor that white space or the end of the text must follow.
  // Inlined into the loop over the entries, where it is read once for each.
  [[gnu::always_inline]] num number(std::uint32_t& value) {
    const int c = in_.peek();
    if (c == end_of_text) return num::end;
    if (c == '+' || c == '-') return num::sign;
    if (!table_source::is_digit(static_cast<char>(c))) return num::not_number;
    std::uint64_t v = 0;
    const std::string_view digits = in_.digits(v);
    if (!fits(digits, v)) return num::overflow;
    value = static_cast<std::uint32_t>(v);
    in_.advance(digits.size());
    const int after = in_.at(0);
    return after == end_of_text || is_space(after) ? num::ok : num::glued;
  }

  // What is wrong with a number, `what` naming it; the cursor is where number() left it.
  std::string describe(num st, const std::string& what) {
    switch (st) {
      case num::end: return what + " missing at end of file";
      case num::sign: return what + " must be an unsigned number, not signed";
      case num::not_number: return what + " expected, found '" + escaped_byte(static_cast<char>(in_.peek())) + "'";
      case num::overflow: return what + " out of range (above 4294967295)";
      case num::glued: return "unexpected '" + escaped_byte(static_cast<char>(in_.peek())) + "' after " + what;
      case num::ok: break;
    }
    return what;
  }

  bool header() {
    constexpr std::string_view word = "count:";
    const std::string msg = "file must contain 'count: N' in header";
    if (!in_.starts_with(word)) return fail(1, msg);
    in_.advance(word.size());
    // The count must end within the limit; white space before it is free, but not
    // without end.
    in_.skip_space(header_limit + 1);
    if (in_.offset() + in_.run<false>(header_limit + 1).size() > header_limit)
      return fail(1, msg + " (no count within its first " + std::to_string(header_limit) + " bytes)");
    std::uint32_t count = 0;
    if (const num st = number(count); st != num::ok) return fail(in_.line(), msg + " (" + describe(st, "count") + ")");
    if (count == 0) return fail(in_.line(), msg + " (count is 0)");
    table_.count = count;
    return true;
  }

  bool entries() {
    while (table_.entries.size() < table_.count) {
      in_.skip_space();
      if (in_.peek() == end_of_text) {
        table_.warnings.push_back(std::string(name_) + ": EOF after " + std::to_string(table_.entries.size()) + " of " +
                                  std::to_string(table_.count) + " entries");
        return true;
      }
      if (!entry()) return false;
    }
    // Every counted entry is in: look a little further, only to warn of more text.
    const std::uint64_t stop = in_.offset() + look_beyond;
    in_.skip_space(stop);
    if (in_.offset() < stop && in_.peek() != end_of_text)
      table_.warnings.push_back(std::string(name_) + ":" + std::to_string(in_.line()) + ": text after the last of " +
                                std::to_string(table_.count) + " entries ignored");
    return true;
  }

  // One entry "IP-ABON_ID"; the cursor is on a byte that is not white space.
  bool entry() {
    const std::size_t n = table_.entries.size() + 1;
    // Named only on failure: formatting it for every entry would cost more than the entry.
    const auto what = [n](const char* field) { return std::string(field) + " of entry " + std::to_string(n); };
    subscriber_entry e;
    if (!address(e.ip, what)) return false;
    if (in_.peek() != '-') return fail(in_.line(), "entry " + std::to_string(n) + ": '-' must follow the ip directly");
    in_.advance(1);
    in_.skip_space();
    if (const num st = number(e.abon_id); st != num::ok) return fail(in_.line(), describe(st, what("abon_id")));
    if (table_.entries.size() == table_.entries.capacity())
      table_.entries.reserve(table_.entries.empty() ? 4096 : 2 * table_.entries.size());
    table_.entries.push_back(e);
    return true;
  }

  // An entry's address: decimal, or dotted when a dot follows the first digits.
  // White space, the dash or the end of the text must follow it.
  template <typename What>
  bool address(std::uint32_t& ip, const What& what) {
    std::uint64_t value = 0;
    const std::string_view digits = in_.digits(value);
    const int after = in_.at(digits.size());
    if (after == '.') return dotted_address(ip, what);
    const bool in_range = fits(digits, value);
    if (!digits.empty() && in_range && (after == end_of_text || after == '-' || is_space(after))) {
      ip = static_cast<std::uint32_t>(value);
      in_.advance(digits.size());
      return true;
    }
    const std::string w = what("ip");
    if (digits.empty())
      return fail(in_.line(), describe(after == '+' || after == '-' ? num::sign : num::not_number, w));
    if (!in_range) return fail(in_.line(), describe(num::overflow, w));
    in_.advance(digits.size());
    return fail(in_.line(), describe(num::glued, w));
  }

  template <typename What>
  bool dotted_address(std::uint32_t& ip, const What& what) {
    using status = dotted_scan::status;
    // A good address that ends within the bytes held is the whole token; anything
    // else is read again whole, for the message.
    dotted_scan d = scan_dotted(in_.held());
    std::string_view token = in_.held().substr(0, d.end);
    if (d.st != status::ok || d.end == in_.held().size()) {
      token = in_.run<true>();
      d = scan_dotted(token);
    }
    const auto quoted = [&] { return what("ip") + " '" + std::string(token) + "'"; };
    switch (d.st) {
      case status::empty_part: return fail(in_.line(), quoted() + " has an empty part");
      case status::long_part:
      case status::part_over_255: return fail(in_.line(), quoted() + ": " + std::string(d.part) + " is over 255");
      case status::not_four_parts:
        return fail(in_.line(), quoted() + " has " + std::to_string(d.parts) + " parts, not 4");
      case status::ok: break;
    }
    in_.advance(token.size());
    if (const int after = in_.at(0); after != end_of_text && after != '-' && !is_space(after))
      return fail(in_.line(), describe(num::glued, what("ip")));
    ip = d.address;
    return true;
  }

  table_source& in_;
  std::string_view name_;
  subscriber_table table_;
  std::optional<failure> failure_;
};

}  // namespace

result<subscriber_table> parse_subscriber_table(std::string_view text, std::string_view name, std::size_t piece) {
  if (piece == 0) {
    table_source in(text);
    return table_parser(in, name).parse();
  }
  std::size_t at = 0;
  table_source in(
      [&](char* to, std::size_t max) -> result<std::size_t> {
        const std::size_t n = std::min({piece, max, text.size() - at});
        std::memcpy(to, text.data() + at, n);
        at += n;
        return n;
      },
      piece, piece);
  return table_parser(in, name).parse();
}

result<subscriber_table> read_subscriber_table(int fd, std::string_view name) {
  // The first read is small: a table whose header is wrong is refused from it.
  table_source in(
      [fd, name](char* to, std::size_t max) -> result<std::size_t> {
        for (;;) {
          const ssize_t n = ::read(fd, to, max);
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR)
            return failure{failure_kind::table_malformed,
                           "error reading " + std::string(name) + ": " + std::strerror(errno)};
        }
      },
      header_limit, read_size);
  return table_parser(in, name).parse();
}

}  // namespace kavro

#include "core/subscriber_table.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/huge_pages.h"

namespace kavro {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text that knows its line number, for messages.
struct scanner {
  std::string_view text;
  std::size_t pos = 0;
  std::size_t line = 1;

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
  void skip_space() {
    while (!at_end() && is_space(text[pos])) {
      if (text[pos] == '\n') ++line;
      ++pos;
    }
  }
};

enum class num_status { ok, end, sign, not_number, overflow, glued };

// Reads one unsigned decimal number at the cursor (no leading white space skipped).
// The number must end at white space, the end of the text, or `stop` when given.
num_status read_u32(scanner& s, std::uint32_t& value, char stop) {
  if (s.at_end()) return num_status::end;
  const char c = s.peek();
  if (c == '+' || c == '-') return num_status::sign;
  if (!is_digit(c)) return num_status::not_number;
  // One pass over the digits; leading zeros are fine, a value above 2^32 - 1 is not.
  std::size_t end = s.pos;
  std::uint64_t v = 0;
  bool over = false;
  for (; end < s.text.size() && is_digit(s.text[end]); ++end) {
    if (over) continue;
    v = v * 10 + static_cast<unsigned>(s.text[end] - '0');
    over = v > 0xFFFFFFFFu;
  }
  if (over) return num_status::overflow;
  value = static_cast<std::uint32_t>(v);
  s.pos = end;
  if (!s.at_end() && !is_space(s.peek()) && !(stop != '\0' && s.peek() == stop))
    return num_status::glued;
  return num_status::ok;
}

// A character for a message: printable as itself, anything else as \xNN, so that
// a binary file still gives one readable line.
std::string show(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string(1, c);
  constexpr char hex[] = "0123456789abcdef";
  return std::string("\\x") + hex[u >> 4] + hex[u & 0xF];
}

std::string describe(num_status st, const scanner& s, std::string_view what) {
  std::string m;
  switch (st) {
    case num_status::end: m = std::string(what) + " missing at end of file"; break;
    case num_status::sign: m = std::string(what) + " must be an unsigned number, not signed"; break;
    case num_status::not_number:
      m = std::string(what) + " expected, found '" + show(s.peek()) + "'";
      break;
    case num_status::overflow: m = std::string(what) + " out of range (above 4294967295)"; break;
    case num_status::glued:
      m = "unexpected '" + show(s.peek()) + "' after " + std::string(what);
      break;
    case num_status::ok: break;
  }
  return m;
}

std::string where(std::string_view name, std::size_t line) {
  return std::string(name) + ":" + std::to_string(line) + ": ";
}

}  // namespace

load_result load_user_ip_table(std::string_view text, std::string_view name) {
  load_result r;
  scanner s{text};
  const auto fail = [&](std::size_t line, const std::string& what) {
    r.status = 2;
    r.error = where(name, line) + what;
    r.table = {};
    return std::move(r);
  };

  // Header "count: N": the word must open the file; white space before N is free.
  constexpr std::string_view word = "count:";
  const std::string header_msg = "file must contain 'count: N' in header";
  if (text.substr(0, word.size()) != word) return fail(1, header_msg);
  s.pos = word.size();
  s.skip_space();
  std::uint32_t count = 0;
  if (const num_status st = read_u32(s, count, '\0'); st != num_status::ok)
    return fail(s.line, header_msg + " (" + describe(st, s, "count") + ")");
  if (count == 0) return fail(s.line, header_msg + " (count is 0)");
  r.table.count = count;

  // Grow with what is actually there: every entry takes at least four bytes.
  r.table.entries.reserve(std::min<std::size_t>(count, text.size() / 4 + 1));
  advise_huge_pages(r.table.entries.data(), r.table.entries.capacity() * sizeof(user_ip));
  for (std::uint32_t n = 0; n < count; ++n) {
    s.skip_space();
    if (s.at_end()) {
      r.warnings.push_back(std::string(name) + ": EOF after " + std::to_string(n) + " of " +
                           std::to_string(count) + " entries");
      break;
    }
    user_ip e;
    if (const num_status st = read_u32(s, e.ip, '-'); st != num_status::ok)
      return fail(s.line, describe(st, s, "ip of entry " + std::to_string(n + 1)));
    if (s.at_end() || s.peek() != '-')
      return fail(s.line, "entry " + std::to_string(n + 1) + ": '-' must follow the ip directly");
    ++s.pos;
    s.skip_space();
    if (const num_status st = read_u32(s, e.abon_id, '\0'); st != num_status::ok)
      return fail(s.line, describe(st, s, "abon_id of entry " + std::to_string(n + 1)));
    r.table.entries.push_back(e);
  }

  s.skip_space();
  if (!s.at_end())
    r.warnings.push_back(where(name, s.line) + "text after the last of " + std::to_string(count) +
                         " entries ignored");
  return r;
}

}  // namespace kavro

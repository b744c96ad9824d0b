#include "core/subscriber_table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace kavro {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The table is parsed as its bytes come in. A step that runs into the end of the
// bytes so far, where more may follow, asks for more (need_more) and is taken
// again from its start once they are there.
enum class step { ok, need_more, fail };

// The header must be whole within this many bytes.
constexpr std::size_t header_limit = 4096;
// How far past the last counted entry the text is looked at, for the warning.
constexpr std::size_t look_beyond = 64 * 1024;

class table_parser {
 public:
  explicit table_parser(std::string_view name) : name_(name) {}

  // The text so far grows by `more`; `last` says no more follows. Returns ok once
  // the table is complete (result() then holds it), fail on an error, need_more
  // otherwise.
  step feed(std::string_view more, bool last) {
    // What has been parsed is dropped, so memory follows the entries, not the text.
    if (pos_ > 0 && pos_ >= text_.size() / 2) {
      text_.erase(0, pos_);
      scanned_ += pos_;
      pos_ = 0;
    }
    text_.append(more);
    last_ = last;
    return run();
  }

  kavro::result<subscriber_table> result() {
    if (error_) return failure{failure_kind::table_malformed, std::move(*error_)};
    return std::move(table_);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // At the end of the bytes so far, with more to come.
  bool starved() const { return at_end() && !last_; }
  char peek() const { return text_[pos_]; }

  // Skips white space; false when more text is needed to see past it.
  bool skip_space() {
    while (!at_end() && is_space(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    return !starved();
  }

  step fail(std::size_t line, const std::string& what) {
    error_ = std::string(name_) + ":" + std::to_string(line) + ": " + what;
    return step::fail;
  }

  enum class num { ok, more, end, sign, not_number, overflow, glued };

  // One unsigned decimal number at the cursor, ending at white space, the end of
  // the text, or `stop` when given.
  num read_u32(std::uint32_t& value, char stop) {
    if (starved()) return num::more;
    if (at_end()) return num::end;
    const char c = peek();
    if (c == '+' || c == '-') return num::sign;
    if (!is_digit(c)) return num::not_number;
    std::size_t end = pos_;
    std::uint64_t v = 0;
    bool over = false;
    for (; end < text_.size() && is_digit(text_[end]); ++end) {
      if (over) continue;
      v = v * 10 + static_cast<unsigned>(text_[end] - '0');
      over = v > 0xFFFFFFFFu;
    }
    if (end == text_.size() && !last_) return num::more;
    if (over) return num::overflow;
    value = static_cast<std::uint32_t>(v);
    pos_ = end;
    if (!at_end() && !is_space(peek()) && !(stop != '\0' && peek() == stop)) return num::glued;
    return num::ok;
  }

  std::string describe(num st, std::string_view what) const {
    const std::string w(what);
    switch (st) {
      case num::end: return w + " missing at end of file";
      case num::sign: return w + " must be an unsigned number, not signed";
      case num::not_number: return w + " expected, found '" + escaped_byte(peek()) + "'";
      case num::overflow: return w + " out of range (above 4294967295)";
      case num::glued: return "unexpected '" + escaped_byte(peek()) + "' after " + w;
      case num::ok:
      case num::more: break;
    }
    return w;
  }

  // An entry's address: decimal, or dotted when a dot follows the first digits.
  // Returns ok, more, or fail with the message in `why`.
  step read_ip(std::uint32_t& ip, std::size_t entry, std::string& why) {
    // Named only on failure: formatting it for every entry would cost more than the entry.
    const auto what = [entry] { return "ip of entry " + std::to_string(entry); };
    // Decimal, the common form, in one pass; the dotted form when a dot follows.
    std::size_t end = pos_;
    std::uint64_t value = 0;
    while (end < text_.size() && is_digit(text_[end])) {
      if (value <= 0xFFFFFFFFu) value = value * 10 + static_cast<unsigned>(text_[end] - '0');
      ++end;
    }
    const bool dotted = end < text_.size() && text_[end] == '.';
    if (!dotted) {
      if (end == text_.size() && !last_) return step::need_more;
      if (end > pos_ && value <= 0xFFFFFFFFu && (end == text_.size() || is_space(text_[end]) || text_[end] == '-')) {
        ip = static_cast<std::uint32_t>(value);
        pos_ = end;
        return step::ok;
      }
      const num st = read_u32(ip, '-');  // says what is wrong
      why = describe(st, what());
      return step::fail;
    }
    while (end < text_.size() && (is_digit(text_[end]) || text_[end] == '.')) ++end;
    if (end == text_.size() && !last_) return step::need_more;
    const std::string_view token(text_.data() + pos_, end - pos_);
    // Four parts of one to three digits, each at most 255.
    std::uint32_t v = 0;
    std::size_t parts = 0, i = 0;
    while (true) {
      std::size_t j = i;
      unsigned octet = 0;
      while (j < token.size() && is_digit(token[j]) && j - i < 4)
        octet = octet * 10 + static_cast<unsigned>(token[j++] - '0');
      if (j == i) {
        why = what() + " '" + std::string(token) + "' has an empty part";
        return step::fail;
      }
      if (j - i > 3 || octet > 255) {
        why = what() + " '" + std::string(token) + "': " + std::string(token.substr(i, token.find('.', i) - i)) +
              " is over 255";
        return step::fail;
      }
      v = v << 8 | octet;
      ++parts;
      i = j;
      if (i == token.size()) break;
      ++i;  // the dot
      if (i == token.size()) {
        why = what() + " '" + std::string(token) + "' has an empty part";
        return step::fail;
      }
    }
    if (parts != 4) {
      why = what() + " '" + std::string(token) + "' has " + std::to_string(parts) + " parts, not 4";
      return step::fail;
    }
    ip = v;
    pos_ = end;
    if (!at_end() && !is_space(peek()) && peek() != '-') {
      why = "unexpected '" + escaped_byte(peek()) + "' after " + what();
      return step::fail;
    }
    return step::ok;
  }

  step header() {
    constexpr std::string_view word = "count:";
    const std::string msg = "file must contain 'count: N' in header";
    if (text_.size() < word.size() && !last_) return step::need_more;
    if (std::string_view(text_).substr(0, word.size()) != word) return fail(1, msg);
    pos_ = word.size();
    const std::string too_far = msg + " (no count within its first " + std::to_string(header_limit) + " bytes)";
    std::uint32_t count = 0;
    num st = num::more;
    if (skip_space()) {
      // The count must end within the limit, however the text was handed over.
      std::size_t end = pos_;
      while (end < text_.size() && is_digit(text_[end])) ++end;
      if (end > header_limit) return fail(1, too_far);
      st = read_u32(count, '\0');
    }
    if (st == num::more) {
      // Taken again from the start; white space before the number is free, but
      // not without end.
      pos_ = 0;
      line_ = 1;
      if (text_.size() > header_limit) return fail(1, too_far);
      return step::need_more;
    }
    if (st != num::ok) return fail(line_, msg + " (" + describe(st, "count") + ")");
    if (count == 0) return fail(line_, msg + " (count is 0)");
    table_.count = count;
    have_header_ = true;
    return step::ok;
  }

  step entry() {
    const std::size_t n = table_.entries.size() + 1;
    const std::size_t start = pos_, line = line_;
    const auto again = [&] {
      pos_ = start;
      line_ = line;
      return step::need_more;
    };
    subscriber_entry e;
    std::string why;
    const step ip = read_ip(e.ip, n, why);
    if (ip == step::need_more) return again();
    if (ip == step::fail) return fail(line_, why);
    if (starved()) return again();
    if (at_end() || peek() != '-')
      return fail(line_, "entry " + std::to_string(n) + ": '-' must follow the ip directly");
    ++pos_;
    if (!skip_space()) return again();
    const num st = read_u32(e.abon_id, '\0');
    if (st == num::more) return again();
    if (st != num::ok) return fail(line_, describe(st, "abon_id of entry " + std::to_string(n)));
    if (table_.entries.size() == table_.entries.capacity())
      table_.entries.reserve(table_.entries.empty() ? 4096 : 2 * table_.entries.size());
    table_.entries.push_back(e);
    return step::ok;
  }

  step run() {
    if (error_) return step::fail;
    if (!have_header_) {
      if (const step s = header(); s != step::ok) return s;
    }
    while (table_.entries.size() < table_.count) {
      if (!skip_space()) return step::need_more;
      if (at_end()) {
        table_.warnings.push_back(std::string(name_) + ": EOF after " + std::to_string(table_.entries.size()) + " of " +
                                  std::to_string(table_.count) + " entries");
        return step::ok;
      }
      if (const step s = entry(); s != step::ok) return s;
    }
    // Every counted entry is in: look a little further, only to warn of more text.
    if (!done_at_) done_at_ = scanned_ + pos_;
    while (!at_end() && is_space(peek())) {
      if (peek() == '\n') ++line_;
      ++pos_;
    }
    if (!at_end()) {
      table_.warnings.push_back(std::string(name_) + ":" + std::to_string(line_) + ": text after the last of " +
                                std::to_string(table_.count) + " entries ignored");
      return step::ok;
    }
    if (last_ || scanned_ + pos_ - *done_at_ >= look_beyond) return step::ok;
    return step::need_more;
  }

  std::string_view name_;
  std::string text_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // bytes dropped from the front of text_
  std::size_t line_ = 1;
  bool last_ = false;
  bool have_header_ = false;
  std::optional<std::size_t> done_at_;
  std::optional<std::string> error_;
  subscriber_table table_;
};

}  // namespace

result<subscriber_table> parse_subscriber_table(std::string_view text, std::string_view name, std::size_t piece) {
  table_parser p(name);
  if (piece == 0) piece = std::max<std::size_t>(text.size(), 1);
  for (std::size_t at = 0;; at += piece) {
    const std::string_view more = text.substr(std::min(at, text.size()), piece);
    if (p.feed(more, at + piece >= text.size()) != step::need_more) return p.result();
    if (at >= text.size()) return p.result();
  }
}

result<subscriber_table> read_subscriber_table(int fd, std::string_view name) {
  table_parser p(name);
  char buf[1 << 16];
  // The first read is small: a table whose header is wrong is refused from it.
  std::size_t want = header_limit;
  for (;;) {
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return failure{failure_kind::table_malformed, "error reading " + std::string(name) + ": " + std::strerror(errno)};
    want = sizeof buf;
    const step s = p.feed(std::string_view(buf, static_cast<std::size_t>(n)), n == 0);
    if (s != step::need_more) return p.result();
  }
}

}  // namespace kavro

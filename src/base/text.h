// Text helpers shared by the tool's parts: hexadecimal digits, escaping names and
// bytes for one-line messages, and dotted addresses (A.B.C.D) read and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavro {

// The lower-case hexadecimal digit of each value 0-15.
inline constexpr char hex_digits[] = "0123456789abcdef";

// Appends each byte as two lower-case hexadecimal digits, the high one first.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);
void append_hex(std::string& out, std::string_view bytes);

// Which bytes of a text a message shows as \xNN (lower-case digits), so that the
// message stays one line and cannot pass for another.
enum class escape {
  controls,     // control characters (below 0x20, and 0x7F): for names, whose other
                // bytes (UTF-8) stay as they are
  unprintable,  // every byte but printable ASCII (0x20-0x7E): for bytes of a file
};

// Appends text with the bytes `which` names escaped, and `also` (a quote around
// the text, say) too.
void append_escaped(std::string& out, std::string_view text, escape which = escape::controls, char also = '\0');
std::string escaped(std::string_view text, escape which = escape::controls);
// One byte: printable ASCII as itself, any other as \xNN.
std::string escaped_byte(char c);

// "A.B.C.D".
std::string dotted(std::uint32_t ip);

// A dotted address read from the start of a text: parts of decimal digits, read
// on while a dot follows a part. An address is four parts of one to three digits,
// each at most 255 (leading zeros allowed).
struct dotted_scan {
  enum class status {
    ok,              // four good parts: `address`
    empty_part,      // a part has no digits
    long_part,       // a part has more than three digits
    part_over_255,   // a part of one to three digits is over 255
    not_four_parts,  // the parts are good, but not four
  };
  status st = status::ok;
  std::uint32_t address = 0;  // ok
  std::size_t parts = 0;      // the good parts before the bad one; not_four_parts: all
  std::string_view part;      // empty_part, long_part, part_over_255: the bad part
  std::size_t end = 0;        // ok, not_four_parts: where the last part ends
};
// Inline: the subscriber table reads one for each of its dotted entries.
inline dotted_scan scan_dotted(std::string_view text) {
  using status = dotted_scan::status;
  dotted_scan d;
  std::uint32_t address = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 3) value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    if (pos == start || pos - start > 3 || value > 255) {
      d.st = pos == start ? status::empty_part : pos - start > 3 ? status::long_part : status::part_over_255;
      d.part = std::string_view(text.data() + start, pos - start);
      return d;
    }
    address = address << 8 | value;
    ++d.parts;
    if (pos == text.size() || text[pos] != '.') break;
    ++pos;
  }
  d.end = pos;
  if (d.parts != 4) {
    d.st = status::not_four_parts;
    return d;
  }
  d.address = address;
  return d;
}

// The whole text as a dotted address, or nothing.
inline std::optional<std::uint32_t> read_dotted(std::string_view text) {
  const dotted_scan d = scan_dotted(text);
  if (d.st != dotted_scan::status::ok || d.end != text.size()) return std::nullopt;
  return d.address;
}

}  // namespace kavro

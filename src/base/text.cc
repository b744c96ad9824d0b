/*
 * Turns bytes and addresses into one-line text: append_hex and append_escaped add to the caller's
 * string, and escaped and escaped_byte run append_escaped on a new one.
 */
#include "base/text.h"

namespace kavro {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    out.push_back(hex_digits[b >> 4]);
    out.push_back(hex_digits[b & 15]);
  }
}

void append_hex(std::string& out, std::string_view bytes) {
  append_hex(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void append_escaped(std::string& out, std::string_view text, escape which, char also) {
  for (const char c : text) {
    // Unsigned, since a negative char would fail the range tests and index hex_digits out of
    // bounds. Byte 0xC3 stays as it is under controls and becomes \xc3 under unprintable.
    const auto u = static_cast<unsigned char>(c);
    const bool shown_as_is = which == escape::controls ? u >= 0x20 && u != 0x7F : u >= 0x20 && u < 0x7F;
    // The default `also`, NUL, changes nothing: both modes escape it already.
    if (shown_as_is && c != also) {
      out.push_back(c);
    } else {
      out.append("\\x").push_back(hex_digits[u >> 4]);
      out.push_back(hex_digits[u & 15]);
    }
  }
}

std::string escaped(std::string_view text, escape which) {
  std::string s;
  s.reserve(text.size());
  append_escaped(s, text, which);
  return s;
}

std::string escaped_byte(char c) {
  std::string s;
  append_escaped(s, std::string_view(&c, 1), escape::unprintable);
  return s;
}

std::string dotted(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

}  // namespace kavro

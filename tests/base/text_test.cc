/*
 * Checks the text helpers with tables of inputs and exact results: hex digits, escaping for
 * messages, and dotted IPv4 addresses. Addresses are written and scanned back, then malformed
 * texts show which status, part and position the scan reports. read_dotted is held against the
 * same table, as the stricter reading that accepts only a whole text.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using kavro::dotted_scan;
using status = dotted_scan::status;

// The leading "x" shows that append_hex adds to the string and does not replace it. 0x0F must keep
// its zero, and 0x80 comes from a char, which may be negative, yet must still give two digits.
TEST(Text, HexIsTwoLowerCaseDigitsPerByteHighFirst) {
  std::string s = "x";
  const std::array<std::uint8_t, 4> bytes{0x00, 0x0F, 0xA5, 0xFF};
  kavro::append_hex(s, bytes);
  kavro::append_hex(s, std::string("\x01\x80 ", 3));
  EXPECT_EQ(s, "x000fa5ff018020");
}

// The two modes differ on bytes above 0x7f: controls leaves the UTF-8 letter whole, unprintable
// turns it into \xc3\xa9. Both escape 0x7f. also names one more byte to escape, with '\0' standing
// for none in this table.
TEST(Text, EscapingKeepsAMessageOnOneLine) {
  struct escape_case {
    std::string text;
    kavro::escape which;
    char also;
    std::string shown;
  };
  const std::string utf8 = "caf\xc3\xa9";
  const std::vector<escape_case> cases = {
      {"plain name.ft", kavro::escape::controls, '\0', "plain name.ft"},
      {"a\nkavro_flow: b", kavro::escape::controls, '\0', "a\\x0akavro_flow: b"},
      {std::string("\0\t\r\x1f\x7f", 5), kavro::escape::controls, '\0', "\\x00\\x09\\x0d\\x1f\\x7f"},
      {utf8, kavro::escape::controls, '\0', utf8},
      {utf8, kavro::escape::unprintable, '\0', "caf\\xc3\\xa9"},
      {" ~\x7f", kavro::escape::unprintable, '\0', " ~\\x7f"},
      {"it's", kavro::escape::unprintable, '\'', "it\\x27s"},
  };
  for (const escape_case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string s;
    kavro::append_escaped(s, c.text, c.which, c.also);
    EXPECT_EQ(s, c.shown);
    // escaped() is called without an extra byte, so it can be compared only where the case has
    // none.
    if (c.also == '\0') {
      EXPECT_EQ(kavro::escaped(c.text, c.which), c.shown);
    }
  }
  EXPECT_EQ(kavro::escaped_byte('x'), "x");
  EXPECT_EQ(kavro::escaped_byte('\0'), "\\x00");
  EXPECT_EQ(kavro::escaped_byte('\xe9'), "\\xe9");
}

TEST(Text, DottedAddressesAreReadAsTheyAreWritten) {
  for (const std::uint32_t ip : {0u, 1u, 167772161u, 0x0AFFFFFEu, 0xC0A80001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(ip);
    const std::string text = kavro::dotted(ip);
    const dotted_scan d = kavro::scan_dotted(text);
    EXPECT_EQ(d.st, status::ok);
    EXPECT_EQ(d.address, ip);
    EXPECT_EQ(d.end, text.size());
  }
  // Fixed texts are needed besides the round trip, which would also pass if writing and scanning
  // shared the same wrong byte order. 167772161 is 0x0A000001, hence 10.0.0.1.
  EXPECT_EQ(kavro::dotted(167772161u), "10.0.0.1");
  EXPECT_EQ(kavro::dotted(0xFFFFFFFFu), "255.255.255.255");
}

TEST(Text, DottedScanSaysWhereAndWhatIsWrong) {
  struct scan_case {
    std::string text;
    status st;
    std::size_t parts;
    std::string part;  // the bad part
    std::size_t end;   // ok, not_four_parts
    std::uint32_t address;
  };
  // parts counts the good parts before the bad one, so "1.2.3.4." gives 4 and then an empty part.
  // Leading zeros stay decimal, "010" being 10, but more than three digits is long_part whatever
  // the value: "0001" is refused although it is 1, and "99999999999" is not reported as over 255.
  const std::vector<scan_case> cases = {
      {"010.000.000.001", status::ok, 4, "", 15, 167772161u},
      {"10.0.0.1/8", status::ok, 4, "", 8, 167772161u},
      {"10.0.0.1-5", status::ok, 4, "", 8, 167772161u},
      {"10.0.0", status::not_four_parts, 3, "", 6, 0},
      {"10.0.0/8", status::not_four_parts, 3, "", 6, 0},
      {"1.2.3.4.5", status::not_four_parts, 5, "", 9, 0},
      {"7", status::not_four_parts, 1, "", 1, 0},
      {"", status::empty_part, 0, "", 0, 0},
      {".1.2.3.4", status::empty_part, 0, "", 0, 0},
      {"1..2.3", status::empty_part, 1, "", 0, 0},
      {"1.2.3.4.", status::empty_part, 4, "", 0, 0},
      {"1.2.3.256", status::part_over_255, 3, "256", 0, 0},
      {"1.999.3.4", status::part_over_255, 1, "999", 0, 0},
      {"1.2.3.0001", status::long_part, 3, "0001", 0, 0},
      {"99999999999.1", status::long_part, 0, "99999999999", 0, 0},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.text);
    const dotted_scan d = kavro::scan_dotted(c.text);
    EXPECT_EQ(d.st, c.st);
    EXPECT_EQ(d.parts, c.parts);
    EXPECT_EQ(d.part, c.part);
    // For the other statuses the table's 0 is only a filler, so end is not compared; address
    // likewise counts only for ok.
    if (c.st == status::ok || c.st == status::not_four_parts) {
      EXPECT_EQ(d.end, c.end);
    }
    if (c.st == status::ok) {
      EXPECT_EQ(d.address, c.address);
    }
    // As a whole text: only a scan that is good and ends at the end.
    const bool whole = c.st == status::ok && c.end == c.text.size();
    EXPECT_EQ(kavro::read_dotted(c.text), whole ? std::optional<std::uint32_t>(c.address) : std::nullopt);
  }
}

}  // namespace

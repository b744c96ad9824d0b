// The text parser on its own: value syntax, separators, ranges and the messages a
// user gets, against a small field table of known widths.
#include "flow_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ft::field;

// A record of 16 bytes: srcaddr@0 (u32), srcport@4 (u16), prot@6 (u8), doctets@8 (u32),
// dpkts@12 (u32). router_sc is known by name but absent from this "format".
const ft::field_info table[] = {
    {field::srcaddr, "srcaddr", 4}, {field::srcport, "srcport", 2}, {field::prot, "prot", 1},
    {field::doctets, "doctets", 4}, {field::dpkts, "dpkts", 4},     {field::router_sc, "router_sc", 4},
};

// The layout that parse() hands to place_columns. It has to agree with the literal offsets in
// decode(), so a field moved here must be moved there too.
ft::record_layout test_layout() {
  ft::record_layout l;
  l.size = 16;
  // router_sc is left out of this set although it is given an offset below. That offset, 99, lies
  // past the 16-byte record, so code that went by the offsets alone would write outside the
  // buffer.
  l.fields = ft::fields_of({field::srcaddr, field::srcport, field::prot, field::doctets, field::dpkts});
  // Offset 0 is a real place (srcaddr), so fields without one are marked -1 rather than left at
  // zero.
  l.offsets.fill(-1);
  l.offsets[static_cast<std::size_t>(field::srcaddr)] = 0;
  l.offsets[static_cast<std::size_t>(field::srcport)] = 4;
  l.offsets[static_cast<std::size_t>(field::prot)] = 6;
  l.offsets[static_cast<std::size_t>(field::doctets)] = 8;
  l.offsets[static_cast<std::size_t>(field::dpkts)] = 12;
  // Held but not declared (as 8.10's input and output): must not be used.
  l.offsets[static_cast<std::size_t>(field::router_sc)] = 99;
  return l;
}

// The members are ordered by width, not as they lie in the record, and the braces in the case
// tables follow this order: srcaddr, doctets, dpkts, srcport, prot. {0, 0, 0, 80, 0} is therefore
// srcport 80.
struct decoded {
  std::uint32_t srcaddr = 0, doctets = 0, dpkts = 0;
  std::uint16_t srcport = 0;
  std::uint8_t prot = 0;
  // Comparing all the members is what catches a field that the line did not name and that kept its
  // garbage.
  bool operator==(const decoded&) const = default;
};

// Copies each field out in host byte order. Byte 7, between prot and doctets, belongs to no field
// and is not looked at.
decoded decode(const std::array<std::byte, 16>& r) {
  decoded d;
  std::memcpy(&d.srcaddr, r.data() + 0, 4);
  std::memcpy(&d.srcport, r.data() + 4, 2);
  std::memcpy(&d.prot, r.data() + 6, 1);
  std::memcpy(&d.doctets, r.data() + 8, 4);
  std::memcpy(&d.dpkts, r.data() + 12, 4);
  return d;
}

// Parses header then one flow line; returns the error text ("" on success).
std::string parse(const std::string& header, const std::string& line, decoded* out = nullptr) {
  ft::result<std::vector<text2flow::column>> cols = text2flow::parse_header(header, table);
  if (!cols) {
    // The kind is checked here and for the line below, so the case tables need to hold only the
    // message.
    EXPECT_EQ(cols.error().kind, ft::error_kind::bad_argument);
    // The prefix tells a refused header from a refused line in the one string returned.
    return "header: " + cols.error().message;
  }
  // parse_header is given only the field table and parse_flow only the columns, so the record's
  // offsets must be put into the columns between the two calls.
  text2flow::place_columns(*cols, test_layout());
  std::array<std::byte, 16> rec;
  rec.fill(std::byte{0xAA});  // garbage: unnamed fields must come out 0
  if (const ft::result<void> r = text2flow::parse_flow(line, *cols, rec); !r) {
    EXPECT_EQ(r.error().kind, ft::error_kind::bad_argument);
    return r.error().message;
  }
  // Reached only on success: after a refusal the caller's `out` keeps what it had.
  if (out) *out = decode(rec);
  return "";
}

TEST(FlowText, WellFormedLinesSetTheNamedFieldsAndZeroTheRest) {
  struct ok_case {
    const char* header;
    const char* line;
    decoded want;
  };
  const ok_case cases[] = {
      {"srcaddr,srcport,prot", "10.0.0.5,40000,17", {0x0A000005, 0, 0, 40000, 17}},
      {"srcaddr srcport prot", "167772165 40000 17", {0x0A000005, 0, 0, 40000, 17}},
      {" srcaddr ,\tsrcport, prot\r", "  255.255.255.255 ,65535,\t255 \r", {0xFFFFFFFF, 0, 0, 65535, 255}},
      {"prot", "0.0.0.6", {0, 0, 0, 0, 6}},  // dotted quad fits a byte
      {"octets,packets", "4294967295,1", {0, 4294967295u, 1, 0, 0}},
      {"srcport", "000000000000000000000080", {0, 0, 0, 80, 0}},
      {"router_sc,prot", "1.2.3.4,6", {0, 0, 0, 0, 6}},  // column the format lacks
  };
  for (const auto& c : cases) {
    decoded got;
    EXPECT_EQ(parse(c.header, c.line, &got), "") << c.header << " | " << c.line;
    EXPECT_EQ(got, c.want) << c.header << " | " << c.line;
  }
}

TEST(FlowText, BadHeadersAndValuesAreRefusedSayingWhy) {
  struct bad_case {
    const char* header;
    std::string line;
    const char* message;
  };
  const bad_case cases[] = {
      {"srcaddr,bogus", "1,2", "header: unknown column 'bogus'"},
      {"10.0.0.1,2", "1,2", "header: unknown column '10.0.0.1' (the first line must name the columns)"},
      {"srcaddr,,prot", "1,2", "header: empty column name in the header"},
      {"doctets,octets", "1,2", "header: column doctets named twice"},
      {"srcport", "70000", "value '70000' too large for srcport"},
      {"srcport", "0.1.0.0", "value '0.1.0.0' too large for srcport"},
      {"prot", "256", "value '256' too large for prot"},
      {"doctets", "4294967296", "value '4294967296' too large for doctets"},
      {"doctets", "99999999999999999999999", "value '99999999999999999999999' too large for doctets"},
      {"router_sc", "4294967296", "value '4294967296' too large for router_sc"},  // checked though ignored
      {"srcaddr", "10.0.0", "value '10.0.0' for srcaddr is not a number"},
      {"srcaddr", "10.0.0.256", "value '10.0.0.256' for srcaddr is not a number"},
      {"srcaddr", "10.0.0.1.", "value '10.0.0.1.' for srcaddr is not a number"},
      {"srcaddr", "10..0.1", "value '10..0.1' for srcaddr is not a number"},
      {"srcaddr", "0010.0.0.1", "value '0010.0.0.1' for srcaddr is not a number"},
      {"prot", "-1", "value '-1' for prot is not a number"},
      {"prot", "+1", "value '+1' for prot is not a number"},
      {"prot", "0x11", "value '0x11' for prot is not a number"},
      {"prot", "1e3", "value '1e3' for prot is not a number"},
      {"prot", std::string("1\x01", 2), "value '1\\x01' for prot is not a number"},
      {"srcport,prot", "80", "1 value, but the header names 2 columns"},
      {"srcport,prot", "80,6,7", "3 values, but the header names 2 columns"},
      {"srcport,prot", "80,,6", "empty value for prot"},
      {"srcport,prot", ",80,6", "empty value for srcport"},
      {"srcport,prot", "80,6,", "empty value after the last column"},
      {"srcport,prot", "80,6,,", "4 values, but the header names 2 columns"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.header, c.line), c.message) << c.line;
}

// A value of 200 digits is quoted by its first 40 and three dots; the 23-digit one in the table
// above is still quoted whole.
TEST(FlowText, LongValueIsShortenedInMessage) {
  const std::string digits(200, '7');
  const std::string msg = parse("prot", digits);
  EXPECT_EQ(msg, "value '" + std::string(40, '7') + "...' too large for prot");
}

TEST(FlowText, BlankAndCommentLinesAreSkipped) {
  for (const char* s : {"", "   ", "\t\r", "# comment", "   # indented comment"})
    EXPECT_TRUE(text2flow::is_skipped_line(s)) << s;
  // A # after other text starts no comment: such a line goes on to the parser as data.
  for (const char* s : {"x", " 1 #"}) EXPECT_FALSE(text2flow::is_skipped_line(s)) << s;
}

// Options as values: the parsed options, or the usage error.
ft::result<text2flow::options> parse_args(std::vector<std::string> words) {
  // The pointers lead into the strings of `words`, which is not changed after this and lives until
  // the return. The list holds the arguments alone, with no program name before them.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return text2flow::parse_options(argv);
}

TEST(FlowText, OptionsGiveTheirValuesOrTheDefaults) {
  // Covers a value joined to its option (-z6) and values given as the next word.
  const ft::result<text2flow::options> ok = parse_args({"-V", "8.3", "-z6", "-b", "big", "-o", "x.ft", "in.txt"});
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->format.d_version, 8);
  EXPECT_EQ(ok->format.agg_method, 3);
  EXPECT_EQ(ok->z_level, 6);
  EXPECT_EQ(ok->byte_order, ft::byte_order::big);
  EXPECT_EQ(ok->output, "x.ft");
  EXPECT_EQ(ok->input, "in.txt");
  EXPECT_FALSE(ok->help);
  const ft::result<text2flow::options> defaults = parse_args({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->format.d_version, 5);
  EXPECT_EQ(defaults->byte_order, ft::byte_order::little);
  EXPECT_TRUE(parse_args({"--help"})->help);
}

TEST(FlowText, AMissingOrEmptyOptionValueIsAUsageError) {
  const ft::result<text2flow::options> bad = parse_args({"-o"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ft::error_kind::bad_argument);
  EXPECT_EQ(bad.error().message, "option -o needs a value");
  // An empty word counts as a value that was given, so it gets a different message from a missing
  // one.
  EXPECT_EQ(parse_args({"-o", ""}).error().message, "empty file name for -o");
}

TEST(FlowText, RecordFormatIsAKnownVersionAndAggregationWrittenExactly) {
  struct fmt_case {
    const char* text;
    bool ok;
    std::uint16_t d_version;
    std::uint8_t agg_method;
  };
  // Version 8 needs an aggregation from 1 to 14, and leading zeros or a trailing space are
  // refused. The zeros in the refused rows are fillers that are not compared.
  const fmt_case cases[] = {
      {"1", true, 1, 0},   {"5", true, 5, 0},     {"6", true, 6, 0},     {"7", true, 7, 0},    {"1005", true, 1005, 0},
      {"8.1", true, 8, 1}, {"8.14", true, 8, 14}, {"8", false, 0, 0},    {"8.0", false, 0, 0}, {"8.15", false, 0, 0},
      {"9", false, 0, 0},  {"05", false, 0, 0},   {"8.01", false, 0, 0}, {"", false, 0, 0},    {"5 ", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto f = text2flow::parse_format(c.text);
    ASSERT_EQ(f.has_value(), c.ok) << c.text;
    if (f) {
      EXPECT_EQ(f->d_version, c.d_version) << c.text;
      EXPECT_EQ(f->agg_method, c.agg_method) << c.text;
    }
  }
}

// Lines that straddle block boundaries come out whole; a line longer than the block
// is refused, not cut.
TEST(FlowText, LinesAcrossBlocksComeOutWholeAndOverlongOnesAreRefused) {
  struct reader_case {
    std::string input;
    std::vector<std::string> lines;
    bool too_long_at_end;
  };
  // With a block of 8, the first eight bytes of the fourth row end after the f of bcdefgh. In the
  // last row 1234567 and its newline just fill a block, while 12345678 leaves no room for one. The
  // reader keeps \r in the line.
  const reader_case cases[] = {
      {"", {}, false},
      {"abc", {"abc"}, false},
      {"abc\n", {"abc"}, false},
      {"a\n\nbcdefgh\nij\r\nklmnopq", {"a", "", "bcdefgh", "ij\r", "klmnopq"}, false},
      {"1234567\n12345678\n", {"1234567"}, true},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // One thread writes everything before it reads, which works because these inputs are far
    // smaller than a pipe's buffer. The write end is closed before reading so that the reader
    // meets the end of input instead of waiting.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    text2flow::line_reader r(fds[0], 8);
    std::vector<std::string> got;
    std::string_view line;
    text2flow::line_status st;
    while ((st = text2flow::next_line(r, line)) == text2flow::line_status::line) got.emplace_back(line);
    ::close(fds[0]);
    EXPECT_EQ(got, c.lines) << c.input;
    EXPECT_EQ(st, c.too_long_at_end ? text2flow::line_status::too_long : text2flow::line_status::end) << c.input;
    if (c.too_long_at_end) {
      // The refused line is counted too: after one good line, line_no is 2.
      EXPECT_EQ(r.line_no, got.size() + 1);
    }
  }
}

}  // namespace

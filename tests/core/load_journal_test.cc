// The load journal's record of each input, gathered from the pieces it was counted
// in; its SQL text and what it refuses before any is written.
#include "core/journal/load_journal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/sql/dialects.h"
#include "core/sql/sql_writer.h"
#include "core/sql/statement_rows.h"
#include "expected_sql.h"
#include "written_text.h"

namespace {

using kavro::stream_load;

// Puts `first` in the first byte and 0xff in the last with zeros between, so the hex of id(1) is
// 01, 28 zeros, then ff. A test that needs more than 256 different ids must set another byte too.
kavro::digest128 id(std::uint8_t first) {
  kavro::digest128 d{};
  d[0] = first;
  d[15] = 0xff;
  return d;
}

// The counts and times sit at the ends of ranges: octets at 2^64 - 1, packets at 2^32, one past 32
// bits, and times at 0 and 2^32 - 1. A writer that went through a signed or narrower type would
// print other digits.
stream_load load(const std::string& file, std::uint8_t first_id, std::uint64_t flows = 1) {
  stream_load l;
  l.file = file;
  l.identity = id(first_id);
  l.flows = flows;
  l.octets = 18446744073709551615u;
  l.packets = 4294967296u;
  l.first_flow = 0;
  l.last_flow = 4294967295u;
  return l;
}

// The values are given by position, so their order must follow journal_row's members; the identity
// goes in as hex text.
test_support::journal_row row(const stream_load& l) {
  return {kavro::hex(l.identity), l.file, l.flows, l.octets, l.packets, l.first_flow, l.last_flow};
}

// The journal's text in the default dialect; the others' are in sql_output_test.cc.
std::string written(const std::vector<stream_load>& loads, bool table) {
  return written_text([&](kavro::out_buffer& out) {
    const kavro::sql_writer& writer = kavro::sql_dialects().front().writer();
    if (table) writer.journal_table(out);
    writer.journal_rows(out, loads, test_support::run_time);
  });
}

TEST(LoadJournal, FileNamesOfAnyBytesGoAsHexLiterals) {
  const std::vector<stream_load> loads = {
      load("/var/flows/ft-v05.2019-03-05.1000+0000", 1),
      load("it's \"quoted\"\\'); DROP TABLE flowload; --", 2),
      load(std::string("new\nline\ttab\r\x01\x7f"), 3),
      load(std::string("\x80\xff\xc3\x28 not UTF-8 \xe2\x82"), 4),
      load("-", 5),
  };
  std::vector<test_support::journal_row> rows;
  for (const auto& l : loads) rows.push_back(row(l));
  EXPECT_EQ(written(loads, true),
            test_support::journal_table() + test_support::journal_insert_line() + test_support::journal_rows(rows));
  // Nothing of a name shows in the text but its digits.
  EXPECT_EQ(written(loads, false).find("DROP"), std::string::npos);
  EXPECT_NE(written(loads, false).find("X'2d'"), std::string::npos);  // "-"
}

TEST(LoadJournal, RowsAreSplitIntoInsertsOf10000) {
  // No loads must give no text at all, 10,000 fill one statement exactly, and one more starts a
  // second statement of a single row.
  for (const std::size_t n : {std::size_t{0}, std::size_t{10000}, std::size_t{10001}}) {
    SCOPED_TRACE(n);
    std::vector<stream_load> loads;
    std::vector<test_support::journal_row> rows;
    std::string want;
    for (std::size_t i = 0; i < n; ++i) {
      loads.push_back(load("f" + std::to_string(i), static_cast<std::uint8_t>(i), i + 1));
      // The low byte of i repeats every 256 loads, so the next byte takes i >> 8: load 10,000
      // (0x2710) starts with the bytes 10 and 27 in hex, and no two identities are the same.
      loads.back().identity[1] = static_cast<std::uint8_t>(i >> 8);
      rows.push_back(row(loads.back()));
      // At n = 10000 both conditions hold at once for the last row, so one statement is closed and
      // no empty one follows.
      if (rows.size() == 10000 || i + 1 == n) {
        want += test_support::journal_insert_line() + test_support::journal_rows(rows);
        rows.clear();
      }
    }
    EXPECT_EQ(written(loads, false), want);
  }
}

// Long names fill a statement long before 10,000 rows: the rows go on in the next
// statement, none of which passes the byte bound (a server drops a statement past
// its max_allowed_packet).
TEST(LoadJournal, StatementsStayUnderTheByteBound) {
  struct example {
    std::size_t name_bytes, files;  // each about 20 MB of text
  };
  // Neither case has more than 10,000 rows, so a split can only come from the byte bound. A name
  // takes two hex digits a byte: 1000 * 10000 * 2 and 4096 * 2500 * 2 are both about 20 million.
  for (const example e : {example{1000, 10000}, example{kavro::journal_name_limit, 2500}}) {
    SCOPED_TRACE(e.name_bytes);
    std::vector<stream_load> loads;
    std::vector<test_support::journal_row> rows;
    for (std::size_t i = 0; i < e.files; ++i) {
      std::string name = "/var/flows/" + std::to_string(i) + "/";
      name.resize(e.name_bytes, 'n');
      loads.push_back(load(name, static_cast<std::uint8_t>(i), i + 1));
      loads.back().identity[1] = static_cast<std::uint8_t>(i >> 8);
      rows.push_back(row(loads.back()));
    }
    const std::string head = test_support::journal_insert_line();
    std::string text = written(loads, false);
    std::size_t statements = 0;
    // Each turn measures one statement, its closing semicolon and newline counted. The search for
    // them can't stop inside a name, as names are written as hex digits.
    for (std::size_t at = 0, end; at < text.size(); at = end + 2, ++statements) {
      end = text.find(";\n", at);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end + 2 - at, kavro::statement_byte_bound);
    }
    // As few statements as the bound allows: each but the last nearly full.
    EXPECT_EQ(statements, text.size() / kavro::statement_byte_bound + 1);
    // Joined again, the statements are the one statement of all the rows in order.
    const std::string cut = ";\n" + head;
    // The search goes on from the place just replaced; the new text starts with a comma, so it
    // can't match again, and each turn takes one repeated head out.
    for (std::size_t p = 0; (p = text.find(cut, p)) != std::string::npos;) text.replace(p, cut.size(), ",\n");
    EXPECT_EQ(text, head + test_support::journal_rows(rows));
  }
}

TEST(LoadJournal, RefusesTheSameStreamTwiceAndNamesTooLong) {
  EXPECT_TRUE(kavro::check_journal_loads({}));
  EXPECT_TRUE(kavro::check_journal_loads(std::vector{load("a", 1), load("b", 2), load("c", 3)}));

  // The repeated identity is not next to its twin and the identities are not in order, so the
  // message must come from places in the list: d, the later, is refused against b.
  const auto twice = kavro::check_journal_loads(std::vector{load("a", 3), load("b", 1), load("c", 2), load("d", 1)});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, kavro::failure_kind::refused);
  EXPECT_EQ(twice.error().message, "d: the same flows as b, named before it in this run (stream " + kavro::hex(id(1)) +
                                       "): a stream is loaded once");

  EXPECT_TRUE(kavro::check_journal_loads(std::vector{load(std::string(4096, 'n'), 1)}));
  const auto too_long = kavro::check_journal_loads(std::vector{load("a", 1), load(std::string(4097, 'n'), 2)});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message,
            std::string(4097, 'n') + ": the file name is longer than the 4096 bytes the load journal holds");
}

// A piece of input `input`: its flows, the digests of its runs, sums and times.
kavro::piece_load piece(std::size_t input, std::uint64_t flows, std::vector<std::uint8_t> runs, std::uint64_t octets,
                        std::uint32_t first, std::uint32_t last) {
  kavro::piece_load p;
  p.input = input;
  p.flows = flows;
  for (const std::uint8_t r : runs) p.runs.push_back(id(r));
  p.octets = octets;
  // Unsigned doubling wraps: octets of 2^63 give packets of 0, and 2^63 - 1 gives 2^64 - 2. The
  // packet sum expected of a.ft rests on this.
  p.packets = 2 * octets;
  p.first_flow = first;
  p.last_flow = last;
  return p;
}

TEST(LoadJournal, GathersEachInputFromItsPiecesInOrder) {
  const std::vector<kavro::input_file> inputs = {{"a.ft", false}, {"empty.ft", false}, {"-", true}};
  kavro::piece_load none;  // a piece that read no record
  none.input = 1;
  // The first three pieces bring octets to 2^63 + (2^63 - 1) + 0 = 2^64 - 1, the largest sum that
  // fits. Their earliest time, 40, is in the second piece and their latest, 70, in the third, so
  // the first piece alone gives neither.
  const std::vector<kavro::piece_load> pieces = {
      piece(0, 3, {1, 2}, 1ull << 63, 50, 60),
      piece(0, 4, {3}, (1ull << 63) - 1, 40, 55),
      piece(0, 1, {4}, 0, 70, 70),
      none,
      piece(2, 9, {5}, 7, 0, 4294967295u),
  };
  const kavro::result<std::vector<stream_load>> r = kavro::gather_loads(inputs, pieces);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);  // none for the input without records
  const stream_load& a = (*r)[0];
  EXPECT_EQ(a.file, "a.ft");
  const std::vector<kavro::digest128> runs = {id(1), id(2), id(3), id(4)};
  EXPECT_EQ(a.identity, kavro::stream_identity(runs));  // the runs of all its pieces, in order
  EXPECT_EQ(a.flows, 8u);
  EXPECT_EQ(a.octets, ~0ull);
  EXPECT_EQ(a.packets, ~0ull - 1);
  EXPECT_EQ(a.first_flow, 40u);
  EXPECT_EQ(a.last_flow, 70u);
  const stream_load& in = (*r)[1];
  EXPECT_EQ(in.file, "-");
  EXPECT_EQ(in.identity, kavro::stream_identity(std::vector{id(5)}));
  // Time 0 is a real time here, not a sign that none was noted.
  EXPECT_EQ(in.first_flow, 0u);
  EXPECT_EQ(in.last_flow, 4294967295u);
}

TEST(LoadJournal, SumsPastTwoToTheSixtyFourAcrossPiecesFailNamingTheInput) {
  const std::vector<kavro::input_file> inputs = {{"ok.ft", false}, {"big.ft", false}, {"-", true}};
  struct overflow_case {
    const char* name;
    std::vector<kavro::piece_load> pieces;
    std::string message;
  };
  kavro::piece_load packets = piece(2, 1, {1}, 1, 0, 0), within = piece(1, 1, {1}, 1, 0, 0);
  // Its octets stay at 1, so only packets can overflow: 2 from the piece before it plus 2^64 - 1.
  packets.packets = ~0ull;
  // The sums themselves are small, so the flag alone must fail the load.
  within.overflowed = true;  // a piece's own sum passed 2^64 - 1
  // In the first case ok.ft holds nearly 2^63 octets that must not count towards big.ft: each
  // input is summed by itself, and big.ft passes the limit with (2^64 - 1) + 1. For standard input
  // the message has no name before it.
  const overflow_case cases[] = {
      {"octets of two pieces",
       {piece(0, 1, {1}, ~0ull >> 1, 0, 0), piece(1, 1, {2}, ~0ull, 0, 0), piece(1, 1, {3}, 1, 0, 0)},
       "big.ft: the sum of octets or packets of its flows passes 2^64 - 1"},
      {"packets of standard input",
       {piece(2, 1, {1}, 1, 0, 0), packets},
       "the sum of octets or packets of its flows passes 2^64 - 1"},
      {"within a piece", {within}, "big.ft: the sum of octets or packets of its flows passes 2^64 - 1"},
  };
  for (const overflow_case& c : cases) {
    SCOPED_TRACE(c.name);
    const kavro::result<std::vector<stream_load>> r = kavro::gather_loads(inputs, c.pieces);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kavro::failure_kind::sum_overflow);
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace

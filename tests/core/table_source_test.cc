/*
 * Runs a table_source over texts handed out in reads of a chosen size, with a count of what was
 * handed. Looking ahead must give a run of digits whole however the reads split it, while only
 * advance and skip_space move the offset and line. The later tests limit what is buffered and
 * read, and check that a failed read looks like the end of the text but keeps its error.
 */
#include "core/subscribers/table_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using kavro::table_source;

// A source over `text` that hands out at most `piece` bytes a read, counting them.
struct pieces {
  std::string text;
  std::size_t piece;
  std::size_t handed = 0;

  table_source source(std::size_t read_size) {
    // The callback holds a pointer to this object, which must stay in place and outlive the
    // source.
    return table_source(
        [this](char* to, std::size_t max) -> kavro::result<std::size_t> {
          // Once the text is used up this is 0, which the source takes as the end.
          const std::size_t n = std::min({piece, max, text.size() - handed});
          std::memcpy(to, text.data() + handed, n);
          handed += n;
          return n;
        },
        read_size, read_size);
  }
};

TEST(TableSource, ARunIsWholeWithTheByteAfterItHowTheReadsFall) {
  for (const std::size_t piece : {1, 2, 3, 64}) {
    SCOPED_TRACE(piece);
    pieces p{" \n\t12345.67x\n\n 4294967295", piece};
    table_source in = p.source(64);
    in.skip_space();
    EXPECT_EQ(in.line(), 2u);
    EXPECT_EQ(in.run<false>(), "12345");
    // The first run consumed nothing, so this one starts at the same byte; with true, dots belong
    // to the run.
    const std::string_view run = in.run<true>();
    EXPECT_EQ(run, "12345.67");
    EXPECT_EQ(in.at(run.size()), 'x');
    in.advance(run.size() + 1);
    in.skip_space();
    EXPECT_EQ(in.line(), 4u);
    // 3 bytes of white space, 8 of the run, the x, two newlines and a blank: 15.
    EXPECT_EQ(in.offset(), 15u);
    EXPECT_EQ(in.run<false>(), "4294967295");
    EXPECT_EQ(in.at(10), table_source::end_of_text);
    in.advance(10);
    EXPECT_EQ(in.peek(), table_source::end_of_text);
    EXPECT_FALSE(in.read_failure());
  }
}

TEST(TableSource, HoldsOneReadAndTheTokenInProgress) {
  // A long text is held a read at a time; a token longer than a read, whole.
  pieces p{"", 1 << 20};
  for (int i = 0; i < 100000; ++i) p.text += "167772161-100000\n";
  const std::string long_token(300000, '7');
  p.text += long_token + " end";
  table_source in = p.source(4096);
  std::size_t runs = 0;
  for (;;) {
    in.skip_space();
    const std::string_view run = in.run<false>();
    if (run.size() > 100) break;
    ASSERT_FALSE(run.empty());
    // Steps over the dash after an address too; after the second number the newline is left to
    // skip_space.
    in.advance(run.size() + (in.at(run.size()) == '-'));
    ++runs;
    EXPECT_LE(in.capacity(), 2u * 4096);
  }
  // Two numbers on each of 100,000 lines.
  EXPECT_EQ(runs, 200000u);
  EXPECT_EQ(in.run<false>(), long_token);
  EXPECT_LE(in.capacity(), 2 * (long_token.size() + 4096));  // not the whole text (2 MB)
}

TEST(TableSource, StopsReadingAtTheBoundGiven) {
  pieces p{"x" + std::string(1 << 20, ' ') + "y", 1000};
  table_source in = p.source(1000);
  in.advance(in.peek() == 'x');
  // The bound is an offset in the text, not a number of blanks: from offset 1, 5000 are skipped.
  in.skip_space(5001);
  EXPECT_EQ(in.offset(), 5001u);
  EXPECT_EQ(in.peek(), ' ');
  EXPECT_LE(p.handed, 6000u);
  // A run past the bound is read only as far as the bound.
  pieces digits{std::string(1 << 20, '0'), 1000};
  table_source d = digits.source(1000);
  EXPECT_GE(d.run<false>(4097).size(), 4097u);
  // Five reads of 1000 are enough to cover 4097 bytes.
  EXPECT_LE(digits.handed, 5000u);
}

TEST(TableSource, AFailedReadEndsTheTextAndIsKept) {
  int reads = 0;
  table_source in(
      [&reads](char* to, std::size_t) -> kavro::result<std::size_t> {
        if (++reads > 1) return kavro::failure{kavro::failure_kind::table_malformed, "error reading t.txt: EIO"};
        to[0] = '1';
        to[1] = '2';
        return 2;
      },
      16, 16);
  // Finding where the run ends takes a second read, which fails; the digits already read are still
  // given.
  EXPECT_EQ(in.run<false>(), "12");
  EXPECT_EQ(in.at(2), table_source::end_of_text);
  ASSERT_TRUE(in.read_failure());
  EXPECT_EQ(in.read_failure()->message, "error reading t.txt: EIO");
  in.advance(2);
  EXPECT_EQ(in.peek(), table_source::end_of_text);
  // Looking again after the failure must not call the reader a third time.
  EXPECT_EQ(reads, 2);
}

}  // namespace

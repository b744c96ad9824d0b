/*
 * Checks the subscriber table parser through its two ways in: a text held whole, and a descriptor
 * read as the bytes arrive. Each listed text, good or bad, goes both ways and must give the same
 * entries and warnings or the same message, wherever a read happens to end. The pipes are fed by a
 * second thread, and the reading end has to be closed before that thread is joined, or a feeder
 * blocked on a full pipe would never return. The last two tests put limits on the reader: how far
 * it reads past what it needs, and how much it allocates on the word of the header.
 */
#include "core/subscribers/subscriber_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using kavro::subscriber_table;

// The table, or the error as a failure of the test.
subscriber_table parsed(const std::string& text) {
  auto r = kavro::parse_subscriber_table(text, "t.txt");
  // ADD_FAILURE does not leave the function, so a refused text still returns an empty table and
  // the caller's comparisons go on.
  if (!r) ADD_FAILURE() << r.error().message;
  return r ? std::move(r).value() : subscriber_table{};
}

// The error's message, or "" when the table parsed.
std::string refusal(const std::string& text) {
  auto r = kavro::parse_subscriber_table(text, "t.txt");
  if (!r) return r.error().message;
  // None of the expected messages is empty, so a bad text that parses shows up as a mismatch.
  return "";
}

// The table as read from a pipe fed `piece` bytes at a time.
kavro::result<subscriber_table> through_pipe(const std::string& text, std::size_t piece) {
  // Ignored, a write to a pipe whose reader is gone returns -1 and the loop below ends; by default
  // the signal would kill the test program. The setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);  // the reader may stop early
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // Feeding and reading must overlap: the longest texts are over 64 KiB, more than a Linux pipe
  // holds by default, so writing it all first would block.
  std::thread feeder([&] {
    // The offset moves by a whole piece whatever write returned. That holds for the pieces of 1 to
    // 7 bytes used here: a blocking pipe takes so small a write whole or fails.
    for (std::size_t off = 0; off < text.size(); off += piece)
      if (write(p[1], text.data() + off, std::min(piece, text.size() - off)) < 0) break;
    // Gives the reader its end of file; without it a reader wanting more would wait forever.
    close(p[1]);
  });
  kavro::result<subscriber_table> r = kavro::read_subscriber_table(p[0], "t.txt");
  // Before the join: after an early refusal the feeder may be blocked in write, and only this
  // close makes that write fail.
  close(p[0]);
  feeder.join();
  return r;
}

// Entries and warnings are compared as whole vectors, so their order counts, and an empty warnings
// list means that none may be given.
struct good_case {
  const char* what;
  std::string text;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // ip, abon_id
  std::vector<std::string> warnings;
};

TEST(SubscriberTable, WellFormedFilesLoad) {
  const std::vector<good_case> cases = {
      {"plain", "count: 2\n167772161-15\n167772162-15\n", {{167772161, 15}, {167772162, 15}}, {}},
      {"no final newline", "count: 1\n1-2", {{1, 2}}, {}},
      {"free white space between and around entries",
       "count:\t 3 \n\n  1-2\t3-4\r\n\n\v\f 5-\n 6  \n\n",
       {{1, 2}, {3, 4}, {5, 6}},
       {}},
      {"no blank after the colon", "count:1 7-8", {{7, 8}}, {}},
      {"32-bit limits",
       "count: 4294967295\n4294967295-4294967295\n0-0\n",
       {{4294967295u, 4294967295u}, {0, 0}},
       {"t.txt: EOF after 2 of 4294967295 entries"}},
      {"short file", "count: 3\n1-2\n", {{1, 2}}, {"t.txt: EOF after 1 of 3 entries"}},
      {"trailing text ignored",
       "count: 1\n1-2\n\nleft over\n",
       {{1, 2}},
       {"t.txt:4: text after the last of 1 entries ignored"}},
      {"white space after the dash", "count: 2\n1-\t2 3-\n\n4\n", {{1, 2}, {3, 4}}, {}},
      {"dotted and decimal addresses mixed",
       "count: 3\n10.0.0.1-7\n167772162-8 255.255.255.255-9\n",
       {{167772161, 7}, {167772162, 8}, {4294967295u, 9}},
       {}},
      {"dotted with leading zeros", "count: 1\n010.000.000.001-1\n", {{167772161, 1}}, {}},
      {"a count that ends on the header's last byte", "count:" + std::string(4088, ' ') + "01 1-2", {{1, 2}}, {}},
      {"text within 64 KiB of the last entry",
       "count: 1\n1-2" + std::string(65535, ' ') + "x",
       {{1, 2}},
       {"t.txt:2: text after the last of 1 entries ignored"}},
      {"text farther than 64 KiB not looked at", "count: 1\n1-2" + std::string(65536, ' ') + "x", {{1, 2}}, {}},
  };
  for (const good_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole, and through a pipe a byte or a few bytes at a time: every boundary
    // between reads falls inside some number, dash and run of white space.
    std::vector<subscriber_table> tables{parsed(c.text)};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
      auto r = through_pipe(c.text, piece);
      // Fatal, because the next line takes the value, which a refused text does not have.
      ASSERT_TRUE(r) << r.error().message;
      tables.push_back(std::move(r).value());
    }
    for (const subscriber_table& t : tables) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
      for (const auto& e : t.entries) got.emplace_back(e.ip, e.abon_id);
      EXPECT_EQ(got, c.entries);
      EXPECT_EQ(t.warnings, c.warnings);
    }
  }
}

struct bad_case {
  std::string text;
  std::string message;  // the whole line, without the program prefix
};

TEST(SubscriberTable, MalformedFilesAreRefusedWithFileLineAndReason) {
  const std::string hdr = "t.txt:1: file must contain 'count: N' in header";
  const std::vector<bad_case> cases = {
      {"", hdr},
      {"count:", hdr + " (count missing at end of file)"},
      {"count: \n\n", "t.txt:3: file must contain 'count: N' in header (count missing at end of file)"},
      {" count: 1\n1-2\n", hdr},
      {"Count: 1\n1-2\n", hdr},
      {"count: 0\n1-2\n", hdr + " (count is 0)"},
      {"count: -1\n1-2\n", hdr + " (count must be an unsigned number, not signed)"},
      {"count: +1\n1-2\n", hdr + " (count must be an unsigned number, not signed)"},
      {"count: 4294967296\n1-2\n", hdr + " (count out of range (above 4294967295))"},
      {"count: x\n", hdr + " (count expected, found 'x')"},
      {"count: 2x\n1-2\n", hdr + " (unexpected 'x' after count)"},
      {"count: 2\n1-2\n-3-4\n", "t.txt:3: ip of entry 2 must be an unsigned number, not signed"},
      {"count: 2\n1-2\n3--4\n", "t.txt:3: abon_id of entry 2 must be an unsigned number, not signed"},
      {"count: 2\n1-2\n3 4\n", "t.txt:3: entry 2: '-' must follow the ip directly"},
      {"count: 2\n1-2\n3 -4\n", "t.txt:3: entry 2: '-' must follow the ip directly"},
      {"count: 2\n\n\n1-2\nabc\n", "t.txt:5: ip of entry 2 expected, found 'a'"},
      {std::string("count: 2\n1-2\n\0-1\n", 17), "t.txt:3: ip of entry 2 expected, found '\\x00'"},
      {"count: 2\n1-2\n3-x\n", "t.txt:3: abon_id of entry 2 expected, found 'x'"},
      {"count: 2\n1-2\n4294967296-1\n", "t.txt:3: ip of entry 2 out of range (above 4294967295)"},
      {"count: 2\n1-2\n1-99999999999\n", "t.txt:3: abon_id of entry 2 out of range (above 4294967295)"},
      {"count: 2\n1-2\n3-4x\n", "t.txt:3: unexpected 'x' after abon_id of entry 2"},
      {"count: 2\n1-2\n3-", "t.txt:3: abon_id of entry 2 missing at end of file"},
      {"count: 2\n1-2\n3", "t.txt:3: entry 2: '-' must follow the ip directly"},
      {"count: 2\n1-2\n10.0.0.256-4\n", "t.txt:3: ip of entry 2 '10.0.0.256': 256 is over 255"},
      {"count: 2\n1-2\n10.0.0-4\n", "t.txt:3: ip of entry 2 '10.0.0' has 3 parts, not 4"},
      {"count: 2\n1-2\n10.0.0.1.5-4\n", "t.txt:3: ip of entry 2 '10.0.0.1.5' has 5 parts, not 4"},
      {"count: 2\n1-2\n10..0.1-4\n", "t.txt:3: ip of entry 2 '10..0.1' has an empty part"},
      {"count: 2\n1-2\n10.0.0.-4\n", "t.txt:3: ip of entry 2 '10.0.0.' has an empty part"},
      {"count: 2\n1-2\n.10.0.0.1-4\n", "t.txt:3: ip of entry 2 '.10.0.0.1' has an empty part"},
      {"count: 2\n1-2\n10.0.0.1x-4\n", "t.txt:3: unexpected 'x' after ip of entry 2"},
      {"count: 2\n1-2\n10.0.0.1 -4\n", "t.txt:3: entry 2: '-' must follow the ip directly"},
      {"count: 1\n1-10.0.0.1\n", "t.txt:2: unexpected '.' after abon_id of entry 1"},
      {"count:" + std::string(5000, ' ') + "1\n1-2\n", hdr + " (no count within its first 4096 bytes)"},
      {"count:" + std::string(5000, '0') + "1\n1-2\n", hdr + " (no count within its first 4096 bytes)"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text), c.message);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}}) {
      auto r = through_pipe(c.text, piece);
      ASSERT_FALSE(r);
      // Only the message comes out of refusal(), so the kind of the error is checked on this path.
      EXPECT_EQ(r.error().kind, kavro::failure_kind::table_malformed);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(SubscriberTable, ReadingStopsWhenTheTableIsIn) {
  // A header that is wrong is refused from the first bytes, and a table followed
  // by more text than could be kept is not read to its end: the feeder is left
  // blocked on a full pipe until the reader closes it.
  std::signal(SIGPIPE, SIG_IGN);
  for (const std::string& head : {std::string("garbage"), std::string("count: 1\n1-2\n")}) {
    SCOPED_TRACE(head);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread feeder([&] {
      // 1 MiB of blanks is more than a default pipe holds, so the feeder cannot finish unless the
      // reader drains it or closes.
      std::string more = head + std::string(1 << 20, ' ') + "tail";
      std::size_t off = 0;
      while (off < more.size()) {
        const ssize_t w = write(p[1], more.data() + off, more.size() - off);
        if (w <= 0) break;
        // A large write may return short when the reader closes midway; the offset follows what
        // was taken, and the next write is the one that fails.
        off += static_cast<std::size_t>(w);
      }
      close(p[1]);
    });
    auto r = kavro::read_subscriber_table(p[0], "t.txt");
    close(p[0]);  // the feeder's write now fails: it stops
    feeder.join();
    EXPECT_EQ(!r, head == "garbage");
    if (const subscriber_table* t = r ? &*r : nullptr) {
      // The tail lies 1 MiB past the last entry, beyond the 64 KiB looked at, so it brings no
      // warning.
      EXPECT_TRUE(t->warnings.empty());
    }
  }
}

TEST(SubscriberTable, HugeHeaderCountIsNotAnAllocation) {
  const subscriber_table t = parsed("count: 4294967295\n1-2\n");
  // Room for all 4294967295 entries would be about 32 GiB at 8 bytes each; capacity, not size,
  // shows whether the header's count was reserved.
  EXPECT_LT(t.entries.capacity(), 100000u);
}

}  // namespace

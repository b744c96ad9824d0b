#include "core/subscriber_table.h"

#include <gtest/gtest.h>

#include "core/record_select.h"

#include <string>
#include <vector>

namespace {

using kavro::load_user_ip_table;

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
      {"32-bit limits", "count: 4294967295\n4294967295-4294967295\n0-0\n",
       {{4294967295u, 4294967295u}, {0, 0}},
       {"t.txt: EOF after 2 of 4294967295 entries"}},
      {"short file", "count: 3\n1-2\n", {{1, 2}}, {"t.txt: EOF after 1 of 3 entries"}},
      {"trailing text ignored", "count: 1\n1-2\n\nleft over\n", {{1, 2}},
       {"t.txt:4: text after the last of 1 entries ignored"}},
  };
  for (const good_case& c : cases) {
    SCOPED_TRACE(c.what);
    const kavro::load_result r = load_user_ip_table(c.text, "t.txt");
    ASSERT_EQ(r.status, 0) << r.error;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (const auto& e : r.table.entries) got.emplace_back(e.ip, e.abon_id);
    EXPECT_EQ(got, c.entries);
    EXPECT_EQ(r.warnings, c.warnings);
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
      {"count: 2\n1-2\n1-99999999999\n",
       "t.txt:3: abon_id of entry 2 out of range (above 4294967295)"},
      {"count: 2\n1-2\n3-4x\n", "t.txt:3: unexpected 'x' after abon_id of entry 2"},
      {"count: 2\n1-2\n3-", "t.txt:3: abon_id of entry 2 missing at end of file"},
      {"count: 2\n1-2\n3", "t.txt:3: entry 2: '-' must follow the ip directly"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.text);
    const kavro::load_result r = load_user_ip_table(c.text, "t.txt");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.error, c.message);
    EXPECT_TRUE(r.table.entries.empty());
  }
}

TEST(SubscriberTable, AnAddressGetsItsLastEntry) {
  std::string text = "count: 100005\n";
  // Many addresses, duplicates of a few, and addresses outside the local network
  // (never an address of the tree, so they must not land on one).
  for (std::uint32_t i = 0; i < 100000; ++i)
    text += std::to_string(0x0A000000u + i * 7) + "-" + std::to_string(i) + "\n";
  text += "167772160-500 167772160-501 184549376-9 4294967295-8 167772167-77\n";
  const kavro::load_result r = load_user_ip_table(text, "t.txt");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_TRUE(r.warnings.empty());
  const std::uint32_t ips[] = {167772160, 167772167, 0x0A000000u + 7 * 99999, 167772161};
  for (const std::size_t flat_from : {std::size_t{0}, kavro::flat_index_from}) {
    SCOPED_TRACE(flat_from);
    kavro::address_tree tree;
    ASSERT_TRUE(kavro::tree_init(tree, flat_from));
    for (const std::uint32_t ip : ips) kavro::tree_allocate_new(tree, ip, 12345);
    kavro::assign_subscribers(tree, r.table);
    EXPECT_EQ(tree.nodes[0].abon_id, 501u);    // 10.0.0.0, listed three times
    EXPECT_EQ(tree.nodes[1].abon_id, 77u);     // 10.0.0.7, later entry wins
    EXPECT_EQ(tree.nodes[2].abon_id, 99999u);
    EXPECT_EQ(tree.nodes[3].abon_id, 12345u);  // absent: left as it was
  }
}

TEST(SubscriberTable, HugeHeaderCountIsNotAnAllocation) {
  const kavro::load_result r = load_user_ip_table("count: 4294967295\n1-2\n", "t.txt");
  ASSERT_EQ(r.status, 0);
  EXPECT_LT(r.table.entries.capacity(), 1000u);
}

}  // namespace

// --directions in the counting: which way each flow went (record selection),
// what each address sent kept beside its sums through the fold and the merge of
// workers and days, the checks of the sums against 2^64 - 1, and the archive
// text of every dialect with the four columns.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "core/count/address_counter.h"
#include "core/count/count_merge.h"
#include "core/count/record_select.h"
#include "core/sql/dialects.h"
#include "core/sql/out_buffer.h"
#include "core/sql/sql_writer.h"
#include "in_process.h"
#include "kavro_test.h"

namespace {

using kavro::address_counter;
using kavro::address_node;
using kavro::flow_counts;
using kavro::local_networks;
using kavro::sent_sums;

// Addresses are plain numbers with the first octet in the top byte, so ip(10, 0, 0, 1) is 10 *
// 2^24 + 1 = 167772161, the form the SQL text and the address tables below use.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// A made-up layout: srcaddr, dstaddr, octets, packets, unaligned.
constexpr kavro::record_fields fields{1, 5, 9, 13, 0};

// Seventeen bytes: the last field starts at 13 and is 4 wide, and byte 0 belongs to none of the
// four. The offsets are odd, so the values go in by memcpy; a cast pointer would be a misaligned
// access.
std::vector<std::uint8_t> record(std::uint32_t src, std::uint32_t dst, std::uint32_t octets, std::uint32_t packets) {
  std::vector<std::uint8_t> r(17);
  std::memcpy(r.data() + fields.srcaddr, &src, 4);
  std::memcpy(r.data() + fields.dstaddr, &dst, 4);
  std::memcpy(r.data() + fields.doctets, &octets, 4);
  std::memcpy(r.data() + fields.dpkts, &packets, 4);
  return r;
}

// Both ends are tried as the local one, then both at once. In the third case the source has the
// higher address, so picking the lower of two local ends would fail.
TEST(DirectionsSelect, TheLocalEndSaysWhichWay) {
  const local_networks ten;
  struct way_case {
    std::uint32_t src, dst;
    std::uint32_t ip, sent;
  };
  const std::vector<way_case> cases = {
      {ip(10, 0, 0, 5), ip(8, 8, 8, 8), ip(10, 0, 0, 5), 1},   // upload
      {ip(8, 8, 8, 8), ip(10, 0, 0, 5), ip(10, 0, 0, 5), 0},   // download
      {ip(10, 0, 0, 8), ip(10, 0, 0, 3), ip(10, 0, 0, 8), 1},  // local to local: its source's, sent
      {ip(10, 0, 0, 9), ip(10, 0, 0, 9), ip(10, 0, 0, 9), 1},  // to itself
  };
  for (const way_case& c : cases) {
    SCOPED_TRACE(kavro::dotted(c.src) + " -> " + kavro::dotted(c.dst));
    flow_counts f;
    // A selection that only ever set the mark for uploads would leave 7 here and fail the download
    // case, which wants 0.
    f.sent = 7;  // whatever the flow before left
    // The last argument is the sampling rate. The largest 32-bit octet count times 1000 is
    // 4294967295000, so the product has to be formed in 64 bits; 3 packets become 3000.
    ASSERT_TRUE(kavro::select_flow(f, record(c.src, c.dst, 0xFFFFFFFFu, 3).data(), fields, ten, 1000));
    EXPECT_EQ(f.ip, c.ip);
    EXPECT_EQ(f.sent, c.sent);
    EXPECT_EQ(f.octets, 0xFFFFFFFFull * 1000);  // sampled: the rate, in either direction
    EXPECT_EQ(f.packets, 3000u);
  }
}

// What a counter gives for one address: its sums and what it sent.
struct split {
  std::uint32_t ip;
  std::uint64_t octets, packets, sent_octets, sent_packets;
  // Member-wise equality lets whole vectors be compared at once, which checks the order of the
  // addresses as well as their sums.
  bool operator==(const split&) const = default;
};

// A node and what it sent are matched by the index k alone. Nothing is sorted here, so the
// expected lists below must be in the counter's own order, in which an address stands where it was
// first met.
std::vector<split> splits_of(const address_counter& c) {
  std::vector<split> out;
  for (std::size_t k = 0; k < c.size(); ++k) {
    const address_node& n = c.node(k);
    const sent_sums s = c.sent_of(k);
    out.push_back({n.ip, n.octets, n.packets, s.octets, s.packets});
  }
  return out;
}

// Cuts the flows into batches of at most batch_size, the last one shorter, and flushes once at the
// end; the tests read the sums only after that. An empty list adds nothing but still flushes.
void fold_all(address_counter& c, const std::vector<flow_counts>& flows) {
  for (std::size_t i = 0; i < flows.size(); i += address_counter::batch_size)
    c.add({flows.data() + i, std::min(address_counter::batch_size, flows.size() - i)});
  c.flush();
}

constexpr std::uint32_t a = ip(10, 0, 0, 1), b = ip(10, 0, 0, 2);
// The values of flow_counts::sent, named so that the flow lists below read as directions.
constexpr std::uint32_t out = 1, in = 0;

TEST(DirectionsCounter, EachAddressKeepsWhatItSentBesideItsSums) {
  const local_networks nets;
  // The last argument turns on keeping what was sent; the counter named plain below leaves it out.
  address_counter c(nets, kavro::address_index::default_flat_from, true);
  // For a the octets are 100 + 7 + 40 = 147, of which the two flows out make 140; the packets are
  // 6 and 4. The last flow of b is beyond 32 bits, so a narrowed sum would show.
  fold_all(c, {{a, 100, 1, out}, {b, 5000, 5, in}, {a, 7, 2, in}, {a, 40, 3, out}, {b, 0xFFFFFFFFull * 9, 9, out}});
  EXPECT_EQ(splits_of(c),
            (std::vector<split>{{a, 147, 6, 140, 4}, {b, 5000 + 0xFFFFFFFFull * 9, 14, 0xFFFFFFFFull * 9, 9}}));

  // Without directions the sums are the same and nothing is kept beside them.
  address_counter plain(nets);
  fold_all(plain, {{a, 100, 1, out}, {a, 7, 2, in}});
  // No entries are kept, yet sent_of still answers for a node, with zeros, as the next check
  // shows.
  EXPECT_TRUE(plain.sent().empty());
  EXPECT_EQ(splits_of(plain), (std::vector<split>{{a, 107, 3, 0, 0}}));
}

// Flows counted into a counter that was merged into (its nodes split from what
// they sent) add to what was merged, both sums and what was sent.
TEST(DirectionsCounter, FlowsAfterAMergeAddToWhatWasMerged) {
  const local_networks nets;
  address_counter c(nets, kavro::address_index::default_flat_from, true);
  // Starts a at 10 octets and 2 packets, of which 4 and 1 were sent. The flows below bring it to
  // 10 + 100 + 7 = 117 octets, with 4 + 100 = 104 sent.
  ASSERT_TRUE(c.merge({a, 0, 10, 2}, {4, 1}));
  EXPECT_FALSE(c.records_form());
  fold_all(c, {{b, 5, 1, out}, {a, 100, 1, out}, {a, 7, 2, in}});
  EXPECT_EQ(splits_of(c), (std::vector<split>{{a, 117, 5, 104, 2}, {b, 5, 1, 5, 1}}));
  // Settling may change how the sums are held but not their values, so the same list is expected
  // before and after it. Afterwards there is one sent entry for each node.
  c.settle();
  EXPECT_EQ(splits_of(c), (std::vector<split>{{a, 117, 5, 104, 2}, {b, 5, 1, 5, 1}}));
  EXPECT_EQ(c.sent().size(), c.nodes().size());
}

TEST(DirectionsCounter, ASumPastTwoToTheSixtyFourIsCaughtInEitherDirectionAndInAll) {
  const local_networks nets;
  // Two of these make 2^64, which wraps to 0 in 64 bits. One less in either gives 2^64 - 1, the
  // largest sum that still fits, as in the last case.
  const std::uint64_t half = std::uint64_t{1} << 63;
  struct overflow_case {
    const char* name;
    std::vector<flow_counts> flows;
    bool overflows;
  };
  // The first case counts b before a, so a check that simply named the first address would report
  // the wrong one.
  const std::vector<overflow_case> cases = {
      {"sent, octets", {{b, 1, 1, in}, {a, half, 1, out}, {a, half, 1, out}}, true},
      {"sent, packets", {{a, 1, half, out}, {a, 1, half, out}}, true},
      {"received, octets", {{a, half, 1, in}, {a, half, 1, in}}, true},
      {"received, packets", {{a, 1, half, in}, {a, 1, half, in}}, true},
      // Neither direction passes, their total does: octets is the total.
      {"received and sent together", {{a, half, 1, in}, {a, half, 1, out}}, true},
      {"up to the top, not past it", {{a, half - 1, 1, in}, {a, half, 1, out}}, false},
  };
  for (const overflow_case& t : cases) {
    SCOPED_TRACE(t.name);
    address_counter c(nets, kavro::address_index::default_flat_from, true);
    fold_all(c, t.flows);
    EXPECT_EQ(c.overflowed(), t.overflows);
    // The address is asked for only when a sum did overflow; the last case has none to name.
    if (t.overflows) {
      EXPECT_EQ(c.overflow_ip(), a);
    }
  }

  // Merged: each worker's sums fit, together they do not.
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "merged, sent" : "merged, received");
    std::vector<std::optional<address_counter>> counters;
    for (std::uint32_t w = 0; w < 2; ++w) {
      counters.emplace(counters.end(), address_counter(nets, kavro::address_index::default_flat_from, true));
      counters.back()->start_piece(w);
      // Worker 0 meets b first and worker 1 meets a first, so a stands at a different index in
      // each, and the merge has to match by address. Worker 1 holds 2^63 + 1 octets for a and
      // worker 0 holds 2^63: each fits, the total does not.
      fold_all(*counters.back(), {{w == 0 ? b : a, 1, 1, out}, {a, half, 1, sent ? out : in}});
    }
    // Indexed by piece, giving the worker that counted it: piece 0 by worker 0, piece 1 by worker
    // 1, in agreement with the start_piece calls above.
    const std::vector<unsigned> taken_by = {0, 1};
    kavro::result<address_counter> m = kavro::merge_counters(std::move(counters), taken_by, nets, 0, true);
    // The merge reports the overflow as a failure naming the address, so no wrapped sum is handed
    // on.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, kavro::failure_kind::sum_overflow);
    EXPECT_EQ(m.error().message, "10.0.0.1: the sum of octets or packets passes 2^64 - 1");
  }
}

// Random flows, in both directions, over a few hundred addresses, cut into
// pieces counted by several workers: the merge gives what one counter of all the
// flows in order gives, sums and what was sent alike.
TEST(DirectionsCounter, WorkersMergedGiveWhatOneCounterGives) {
  const local_networks nets;
  // A fixed seed gives the same flows and the same sharing out on each run, so a failure can be
  // repeated.
  std::mt19937 g(30);
  std::vector<std::vector<flow_counts>> pieces(40);
  for (auto& p : pieces) {
    // A piece may come out empty; it is still started and recorded below, like the others.
    p.resize(g() % 300);
    for (flow_counts& f : p)
      f = {ip(10, 0, 1, 0) + static_cast<std::uint32_t>(g() % 400), g() % 5000 + (g() % 50 == 0 ? 0x1FFFFFFFFull : 0),
           g() % 9, static_cast<std::uint32_t>(g() & 1)};
  }
  // The reference takes the pieces in ascending order, so its addresses stand in the order of the
  // whole sequence of flows.
  address_counter one(nets, kavro::address_index::default_flat_from, true);
  for (const auto& p : pieces) fold_all(one, p);

  for (const unsigned workers : {1u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    std::vector<std::optional<address_counter>> counters;
    for (unsigned w = 0; w < workers; ++w)
      counters.emplace(counters.end(), address_counter(nets, kavro::address_index::default_flat_from, true));
    std::vector<unsigned> taken_by;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      // Pieces are handed out at random, but p only grows, so no worker goes back to an earlier
      // piece.
      const unsigned w = static_cast<unsigned>(g() % workers);  // each worker's pieces ascend
      taken_by.push_back(w);
      // Has to come before the piece's flows: the number tells the counter which piece they belong
      // to, and taken_by must name this same worker for it.
      counters[w]->start_piece(static_cast<std::uint32_t>(p));
      fold_all(*counters[w], pieces[p]);
    }
    kavro::result<address_counter> m = kavro::merge_counters(std::move(counters), taken_by, nets, 0, true);
    ASSERT_TRUE(m) << m.error().message;
    // Compares order too: an address must stand where its first flow in piece order puts it,
    // whichever worker counted that flow.
    EXPECT_EQ(splits_of(*m), splits_of(one));
  }
}

// The archive's text with the columns, in each dialect: the totals, then
// received (the totals less sent), then sent.
TEST(DirectionsText, EveryDialectWritesTheFourColumns) {
  const local_networks nets;
  address_counter c(nets, kavro::address_index::default_flat_from, true);
  // For a the received octets are 2^32 = 4294967296 and the total 4294968496, so a column cut to
  // 32 bits would show. For b nothing was sent, so its last two columns are 0.
  fold_all(c, {{a, 1200, 10, out}, {a, 0x100000000ull, 3, in}, {b, 77, 1, in}});
  c.settle();  // split, as the output reads it
  // Indexes of nodes in the order their rows are written: b, counted second, comes first in the
  // text expected below.
  const std::vector<std::uint32_t> order = {1, 0};
  struct text_case {
    const char* dialect;
    std::vector<std::string> wanted;
  };
  const std::vector<text_case> cases = {
      {"mysql",
       {"`packets` BIGINT UNSIGNED NOT NULL DEFAULT 0,\n`octets_in` BIGINT UNSIGNED NOT NULL DEFAULT 0,\n"
        "`packets_in` BIGINT UNSIGNED NOT NULL DEFAULT 0,\n`octets_out` BIGINT UNSIGNED NOT NULL DEFAULT 0,\n"
        "`packets_out` BIGINT UNSIGNED NOT NULL DEFAULT 0\n) ENGINE=InnoDB",
        "INSERT INTO flowstat_05032019(`cur_time`,`abon_id`,`ip`,`octets`,`packets`,`octets_in`,`packets_in`,"
        "`octets_out`,`packets_out`) VALUES\n(1551780000,0,167772162,77,1,77,1,0,0),\n"
        "(1551780000,0,167772161,4294968496,13,4294967296,3,1200,10);\n"}},
      {"postgresql",
       {"packets bigint NOT NULL DEFAULT 0,\noctets_in bigint NOT NULL DEFAULT 0,\npackets_in bigint NOT NULL "
        "DEFAULT 0,\noctets_out bigint NOT NULL DEFAULT 0,\npackets_out bigint NOT NULL DEFAULT 0\n);\n",
        "COPY flowstat_05032019 (cur_time, abon_id, ip, octets, packets, octets_in, packets_in, octets_out, "
        "packets_out) FROM STDIN;\n1551780000\t0\t167772162\t77\t1\t77\t1\t0\t0\n"
        "1551780000\t0\t167772161\t4294968496\t13\t4294967296\t3\t1200\t10\n\\.\n"}},
      {"sqlite",
       {"packets INTEGER NOT NULL DEFAULT 0,\noctets_in INTEGER NOT NULL DEFAULT 0,\npackets_in INTEGER NOT NULL "
        "DEFAULT 0,\noctets_out INTEGER NOT NULL DEFAULT 0,\npackets_out INTEGER NOT NULL DEFAULT 0\n);\n",
        "INSERT INTO flowstat_05032019(cur_time,abon_id,ip,octets,packets,octets_in,packets_in,octets_out,"
        "packets_out) VALUES\n(1551780000,0,167772162,77,1,77,1,0,0),\n"
        "(1551780000,0,167772161,4294968496,13,4294967296,3,1200,10);\n"}},
  };
  for (const text_case& t : cases) {
    SCOPED_TRACE(t.dialect);
    const kavro::sql_writer& w = kavro::dialect_named(t.dialect)->writer();
    const test_support::temp_dir d;
    const std::filesystem::path file = d / "out.sql";
    {
      // The inner block ends the buffer's and the descriptor's lives before the file is read back.
      // The buffer is declared second, so it goes first, while its descriptor is still open.
      kavro::unique_fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      kavro::out_buffer buf(fd.get());
      w.archive_table(buf, "flowstat_05032019", {false, true});
      w.archive_rows(buf, c.nodes(), c.sent(), order, "flowstat_05032019", 1551780000, nullptr);
      ASSERT_TRUE(buf.flush());
    }
    const std::string text = test_support::read_file(file);
    // Looks for fragments, not the whole text, so other parts of the table's definition may change
    // without touching this test.
    for (const std::string& want : t.wanted) EXPECT_NE(text.find(want), std::string::npos) << text;
  }
}

// Whole runs in process: several inputs give what their joined stream gives,
// on any number of threads; the option needs -l.
class DirectionsRun : public test_support::program_test {};

TEST_F(DirectionsRun, FilesAndThreadsGiveWhatTheJoinedStreamGives) {
  write_table("count: 2\n167772161-7\n167772417-9\n");
  std::mt19937 g(31);
  std::vector<std::string> parts(5);
  std::string joined = "srcaddr dstaddr octets packets\n";
  for (std::string& p : parts) {
    p = "srcaddr dstaddr octets packets\n";
    for (int i = 0; i < 3000; ++i) {
      const std::string local = "10.0." + std::to_string(g() % 3) + "." + std::to_string(g() % 200);
      const std::string other = g() % 5 == 0 ? "10.9.9." + std::to_string(g() % 9) : "8.8.8.8";
      // About half of the counts are the largest 32-bit value, so two such flows for one address
      // already take its sum past 32 bits.
      const std::string counts = std::to_string(g() % 2 == 0 ? 4294967295u : g() % 70000) + " " +
                                 std::to_string(g() % 2 == 0 ? 4294967295u : g() % 90);
      p += (g() % 2 == 0 ? local + " " + other : other + " " + local) + " " + counts + "\n";
    }
    // Leaves out the part's own header line: the joined text keeps the single one it started with,
    // followed by the records of the parts in order.
    joined += p.substr(p.find('\n') + 1);
  }
  std::vector<std::string> files;
  for (std::size_t k = 0; k < parts.size(); ++k) files.push_back(stream("part" + std::to_string(k), parts[k]).string());
  const std::string all = stream("joined", joined).string();

  const auto run = [&](const std::vector<std::string>& inputs, const std::string& threads) {
    std::vector<std::string> args = {"-l", "-c", "--directions", "-s", "3", "-j", threads, "-i", table.string()};
    // Inputs follow the options in the order given. The parts must be named in the order they were
    // joined for the outputs to be equal byte for byte.
    args.insert(args.end(), inputs.begin(), inputs.end());
    const test_support::in_process_run r = test_support::run_in_process(args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(r.lines);
    return r.out;
  };
  const std::string want = run({all}, "1");
  // Without this the comparisons below would also hold if no run wrote the new columns at all.
  EXPECT_NE(want.find("`octets_out`"), std::string::npos);
  EXPECT_EQ(run({all}, "8"), want);
  EXPECT_EQ(run(files, "1"), want);
  EXPECT_EQ(run(files, "8"), want);
}

TEST_F(DirectionsRun, WithoutTheArchiveTheOptionIsRefused) {
  write_table("count: 1\n167772161-7\n");
  // Two different modes, neither with -l, must be refused in the same way.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-c", "--directions", "-i", table.string()},
                                               std::vector<std::string>{"--tables-ahead", "2", "-u", "--directions"}}) {
    const test_support::in_process_run r = test_support::run_in_process(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Stops the test if there is not exactly one line, since the next check reads the first.
    ASSERT_EQ(r.lines.size(), 1u) << testing::PrintToString(r.lines);
    EXPECT_EQ(r.lines[0], "--directions needs -l: it splits the archive's rows and columns");
  }
}

}  // namespace

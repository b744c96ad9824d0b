// The merge of the workers' counters, on counters built by hand: whatever worker
// took whichever piece, the merged nodes are those of one counter fed every piece
// in order.
#include "core/count/count_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace {

using kavro::address_counter;
using kavro::flow_counts;

// One piece: the worker that took it and its accepted flows, in order.
struct taken_piece {
  unsigned worker;
  std::vector<flow_counts> flows;
};

struct node {
  std::uint32_t ip;
  std::uint64_t octets, packets;
  bool operator==(const node&) const = default;
};

std::vector<node> nodes_of(const address_counter& c) {
  std::vector<node> out;
  for (const kavro::address_node& n : c.nodes()) out.push_back({n.ip, n.octets, n.packets});
  return out;
}

const kavro::local_networks nets;

void count(address_counter& c, const std::vector<flow_counts>& flows) {
  for (std::size_t i = 0; i < flows.size(); i += address_counter::batch_size)
    c.add({flows.data() + i, std::min(address_counter::batch_size, flows.size() - i)});
  c.flush();
}

// The counters of `workers` workers that took the pieces as said, each counting
// its pieces in order as a worker does.
std::vector<std::optional<address_counter>> counters_of(const std::vector<taken_piece>& pieces, unsigned workers) {
  std::vector<std::optional<address_counter>> counters;
  for (unsigned w = 0; w < workers; ++w) counters.emplace_back(std::in_place, nets);
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    address_counter& c = *counters[pieces[p].worker];
    c.start_piece(static_cast<std::uint32_t>(p));
    count(c, pieces[p].flows);
  }
  return counters;
}

std::vector<unsigned> taken_by(const std::vector<taken_piece>& pieces) {
  std::vector<unsigned> w;
  for (const taken_piece& p : pieces) w.push_back(p.worker);
  return w;
}

// What one counter fed every piece in order gives.
std::vector<node> joined(const std::vector<taken_piece>& pieces) {
  address_counter one(nets);
  for (const taken_piece& p : pieces) count(one, p.flows);
  return nodes_of(one);
}

// The merge on one thread, and shared out over threads from the first node on.
constexpr kavro::merge_choice serial{};
constexpr kavro::merge_choice shared_out{.threads = 4, .parallel_from = 0, .counters_per_address = 0};

void expect_merge_is_joined(const std::vector<taken_piece>& pieces, unsigned workers) {
  for (const kavro::merge_choice& how : {serial, shared_out}) {
    SCOPED_TRACE(how.threads);
    kavro::result<address_counter> m = kavro::merge_counters(counters_of(pieces, workers), taken_by(pieces), nets,
                                                             kavro::address_index::default_flat_from, false, how);
    ASSERT_TRUE(m) << m.error().message;
    const std::vector<node> want = joined(pieces);
    EXPECT_EQ(nodes_of(*m), want);
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(m->index().find(want[k].ip), k);
    // What the shared-out merge knows of the address order is that order.
    const std::vector<std::uint32_t>& order = m->address_order();
    if (order.empty()) continue;
    ASSERT_EQ(order.size(), want.size());
    for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(want[order[i - 1]].ip, want[order[i]].ip);
  }
}

constexpr std::uint32_t a = 0x0A000001, b = 0x0A000002, c = 0x0A000003, d = 0x0A000004, e = 0x0A000005;

struct merge_case {
  const char* name;
  unsigned workers;
  std::vector<taken_piece> pieces;
};

TEST(CountMerge, NodesTakeThePlaceOfTheirFirstFlowInTheJoinedStream) {
  const merge_case cases[] = {
      // b is new to worker 0 in its piece 2, but worker 1 saw it first, in piece 1.
      {"first seen in a later piece of one worker, an earlier of another",
       2,
       {{0, {{a, 1, 1}}}, {1, {{b, 2, 1}, {c, 4, 1}}}, {0, {{c, 8, 1}, {b, 16, 1}, {d, 32, 1}}}, {1, {{d, 64, 1}}}}},
      // Worker 0's piece 2 has no new address: its next new one (e) is piece 5's.
      {"a worker's piece with no new address, and one with no flow",
       2,
       {{0, {{a, 1, 1}, {b, 2, 1}}},
        {1, {{c, 4, 1}}},
        {0, {{b, 8, 1}, {a, 16, 1}}},
        {1, {}},
        {1, {{d, 32, 1}}},
        {0, {{e, 64, 1}, {c, 128, 1}}}}},
      {"a worker that took pieces but counted no address", 3, {{0, {{a, 1, 1}}}, {2, {}}, {1, {{b, 2, 1}, {a, 4, 2}}}}},
      {"the later worker has every first", 2, {{1, {{a, 1, 1}, {b, 2, 1}}}, {0, {{b, 4, 1}, {a, 8, 1}}}}},
      {"one worker took every piece", 1, {{0, {{b, 1, 1}}}, {0, {{a, 2, 1}}}, {0, {{b, 4, 1}}}}},
      {"others took pieces without flows", 3, {{1, {}}, {0, {{b, 1, 1}, {a, 2, 1}}}, {2, {}}}},
      {"no flow at all", 2, {{0, {}}, {1, {}}}},
  };
  for (const merge_case& mc : cases) {
    SCOPED_TRACE(mc.name);
    expect_merge_is_joined(mc.pieces, mc.workers);
  }
}

TEST(CountMerge, PiecesSharedOutAtRandomMergeAsTheJoinedStream) {
  std::mt19937 gen(11);
  for (int series = 0; series < 200; ++series) {
    SCOPED_TRACE(series);
    const auto draw = [&gen](std::uint32_t below) { return static_cast<std::uint32_t>(gen() % below); };
    const unsigned workers = 1 + draw(4);
    std::vector<taken_piece> pieces(1 + draw(12));
    for (taken_piece& p : pieces) {
      p.worker = draw(workers);
      p.flows.resize(draw(150));
      for (flow_counts& f : p.flows) f = {0x0A000000u + draw(300), draw(1000), 1};
    }
    expect_merge_is_joined(pieces, workers);
  }
}

// Counters with directions, many addresses over a /8 and sums near 2^64: the
// merge shared out over threads gives what the serial one gives, its failure
// (the address whose sum passes 2^64 - 1 first, in the joined stream's order)
// included.
TEST(CountMerge, SharedOutOverThreadsAsOnOne) {
  std::mt19937_64 gen(5);
  int merged = 0;
  int failed = 0;
  for (int series = 0; series < 32; ++series) {
    SCOPED_TRACE(series);
    const auto draw = [&gen](std::uint64_t below) { return gen() % below; };
    const unsigned workers = 2 + static_cast<unsigned>(draw(6));
    const bool directions = series % 2 == 1;
    const bool clustered = series % 3 == 0;      // a few /24s, or the whole /8
    const bool huge = clustered && series >= 8;  // sums that may pass 2^64 - 1
    std::vector<std::optional<address_counter>> counters[2];
    std::vector<unsigned> by(1 + draw(40));
    for (unsigned& w : by) w = static_cast<unsigned>(draw(workers));
    for (auto& set : counters)
      for (unsigned w = 0; w < workers; ++w)
        set.emplace_back(std::in_place, nets, kavro::address_index::default_flat_from, directions);
    std::vector<flow_counts> flows;
    for (std::size_t p = 0; p < by.size(); ++p) {
      flows.resize(draw(3000));
      for (flow_counts& f : flows) {
        const std::uint32_t host = clustered ? static_cast<std::uint32_t>(draw(4) << 8 | draw(256))
                                             : static_cast<std::uint32_t>(draw(1u << 24));
        f = {0x0A000000u | host, draw(1u << 20), draw(1000) + 1, static_cast<std::uint32_t>(draw(2))};
      }
      for (auto& set : counters) {
        set[by[p]]->start_piece(static_cast<std::uint32_t>(p));
        count(*set[by[p]], flows);
      }
    }
    // A few addresses given 2^62 more octets or packets in some counters: no
    // counter's sum passes 2^64 - 1, those of four or more together do.
    for (int i = 0; huge && i < 8; ++i) {
      const std::uint32_t ip = 0x0A000000u | static_cast<std::uint32_t>(draw(4) << 8 | draw(256));
      const std::uint64_t more = (1ull << 62) + draw(1u << 20);
      const bool packets = draw(2) == 1;
      for (unsigned w = 0; w < workers; ++w)
        if (draw(3) != 0)
          for (auto& set : counters) set[w]->merge({ip, 0, packets ? 0 : more, packets ? more : 0});
    }
    ++merged;
    kavro::result<address_counter> one =
        kavro::merge_counters(std::move(counters[0]), by, nets, kavro::address_index::default_flat_from, directions);
    kavro::result<address_counter> many = kavro::merge_counters(
        std::move(counters[1]), by, nets, kavro::address_index::default_flat_from, directions, shared_out);
    ASSERT_EQ(bool(one), bool(many));
    if (!one) {
      EXPECT_EQ(many.error().message, one.error().message);
      ++failed;
      continue;
    }
    EXPECT_EQ(nodes_of(*many), nodes_of(*one));
    ASSERT_EQ(many->sent().size(), one->sent().size());
    for (std::size_t k = 0; k < one->sent().size(); ++k) {
      EXPECT_EQ(many->sent()[k].octets, one->sent()[k].octets);
      EXPECT_EQ(many->sent()[k].packets, one->sent()[k].packets);
    }
    for (std::size_t k = 0; k < one->nodes().size(); ++k) EXPECT_EQ(many->index().find(one->nodes()[k].ip), k);
  }
  // Both ways out were taken.
  EXPECT_GT(failed, 0);
  EXPECT_GT(merged - failed, 0);
}

TEST(CountMerge, OneCounterAloneIsTheResultAsItIs) {
  std::vector<taken_piece> pieces = {{1, {{b, 1, 1}}}, {1, {{a, 2, 1}}}};
  std::vector<std::optional<address_counter>> counters = counters_of(pieces, 3);
  const kavro::address_node* nodes = counters[1]->nodes().data();
  kavro::result<address_counter> m = kavro::merge_counters(std::move(counters), taken_by(pieces), nets, 0, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->nodes().data(), nodes);  // not copied, nor merged into a counter of its own
  EXPECT_EQ(nodes_of(*m), (std::vector<node>{{b, 1, 1}, {a, 2, 1}}));
  EXPECT_FALSE(m->index().is_flat());  // its index as it was, not one made for the merge (flat_from 0)
}

TEST(CountMerge, SumsPastTwoToTheSixtyFourFailTheMerge) {
  for (const bool by_packets : {false, true}) {
    for (const kavro::merge_choice& how : {serial, shared_out}) {
      const std::uint32_t big = 0xFFFFFFFFu;
      // Each worker's sum for c fits in 64 bits; together they do not.
      std::vector<taken_piece> pieces = {{0, {{a, 1, 1}}}, {1, {{c, 1, 1}}}};
      std::vector<std::optional<address_counter>> counters = counters_of(pieces, 2);
      for (auto& counter : counters) {
        counter->merge({c, 0, by_packets ? 0 : ~0ull >> 1, by_packets ? ~0ull >> 1 : 0});
        counter->merge({c, 0, by_packets ? 0 : big, by_packets ? big : 0});
      }
      kavro::result<address_counter> m =
          kavro::merge_counters(std::move(counters), taken_by(pieces), nets, 0, false, how);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind, kavro::failure_kind::sum_overflow);
      EXPECT_EQ(m.error().message, "10.0.0.3: the sum of octets or packets passes 2^64 - 1");
    }
  }
}

}  // namespace

// The merge of the workers' counters, on counters built by hand: whatever worker
// took whichever piece, the merged nodes are those of one counter fed every piece
// in order.
#include "core/count/count_merge.h"

#include <gtest/gtest.h>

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

void expect_merge_is_joined(const std::vector<taken_piece>& pieces, unsigned workers) {
  kavro::result<address_counter> m = kavro::merge_counters(counters_of(pieces, workers), taken_by(pieces), nets,
                                                           kavro::address_index::default_flat_from, false);
  ASSERT_TRUE(m) << m.error().message;
  const std::vector<node> want = joined(pieces);
  EXPECT_EQ(nodes_of(*m), want);
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(m->index().find(want[k].ip), k);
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
    const std::uint32_t big = 0xFFFFFFFFu;
    // Each worker's sum for c fits in 64 bits; together they do not.
    std::vector<taken_piece> pieces = {{0, {{a, 1, 1}}}, {1, {{c, 1, 1}}}};
    std::vector<std::optional<address_counter>> counters = counters_of(pieces, 2);
    for (auto& counter : counters) {
      counter->merge({c, 0, by_packets ? 0 : ~0ull >> 1, by_packets ? ~0ull >> 1 : 0});
      counter->merge({c, 0, by_packets ? 0 : big, by_packets ? big : 0});
    }
    kavro::result<address_counter> m = kavro::merge_counters(std::move(counters), taken_by(pieces), nets, 0, false);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, kavro::failure_kind::sum_overflow);
    EXPECT_EQ(m.error().message, "10.0.0.3: the sum of octets or packets passes 2^64 - 1");
  }
}

}  // namespace

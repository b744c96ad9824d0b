#include "core/count/address_counter.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <vector>

namespace {

using kavro::address_counter;
using kavro::address_node;
using kavro::flow_counts;
using kavro::local_networks;

struct expect_node {
  std::uint32_t ip;
  std::uint64_t octets, packets;
  bool operator==(const expect_node&) const = default;
};

// What folding must give: per address in order of first arrival, plain sums.
std::vector<expect_node> oracle(const std::vector<flow_counts>& flows) {
  std::vector<expect_node> out;
  std::map<std::uint32_t, std::size_t> at;
  for (const flow_counts& f : flows) {
    auto [it, fresh] = at.try_emplace(f.ip, out.size());
    if (fresh) out.push_back({f.ip, 0, 0});
    out[it->second].octets += f.octets;
    out[it->second].packets += f.packets;
  }
  return out;
}

std::vector<expect_node> nodes_of(const address_counter& c) {
  std::vector<expect_node> out;
  for (const address_node& n : c.nodes()) out.push_back({n.ip, n.octets, n.packets});
  return out;
}

void fold_all(address_counter& c, const std::vector<flow_counts>& flows, std::size_t step) {
  for (std::size_t i = 0; i < flows.size(); i += step) c.add({flows.data() + i, std::min(step, flows.size() - i)});
  c.flush();
}

// Few addresses at first, then many new ones, so that the index changes form,
// drawn from the first `spread` addresses of each network.
std::vector<flow_counts> random_flows(const local_networks& nets, std::uint32_t series, std::uint32_t spread) {
  std::mt19937 gen(series);
  std::vector<flow_counts> flows;
  const auto& r = nets.ranges();
  for (int i = 0; i < 60000; ++i) {
    const std::uint32_t from = i < 20000 ? 200 : spread;
    const auto& range = r[gen() % r.size()];
    const std::uint32_t ip = range.first + static_cast<std::uint32_t>((gen() % from) % range.size());
    flows.push_back({ip, static_cast<std::uint32_t>(gen()), static_cast<std::uint32_t>(gen() % 100)});
  }
  return flows;
}

TEST(AddressCounter, FoldsInArrivalOrderInEitherFormOfTheIndex) {
  std::vector<local_networks> sets;
  sets.emplace_back();
  std::vector<kavro::prefix> three = {{0x0A000000u, 8}, {0x64400000u, 10}, {0xCB007100u, 24}};
  sets.push_back(local_networks::of(three).value());
  for (const local_networks& nets : sets) {
    // Dense addresses (a few pages of the flat form) take it once past the
    // threshold; scattered ones stay in the hash form, which then takes less.
    for (const std::uint32_t spread : {1u << 15, 1u << 22}) {
      const std::vector<flow_counts> flows = random_flows(nets, 7, spread);
      const std::vector<expect_node> want = oracle(flows);
      ASSERT_GT(want.size(), 10000u);
      for (const std::size_t flat_from : {std::size_t{0}, std::size_t{700}, kavro::address_index::default_flat_from}) {
        for (const std::size_t step : {std::size_t{1}, std::size_t{64}}) {
          SCOPED_TRACE(testing::Message() << nets.ranges().size() << " ranges, spread " << spread << ", flat from "
                                          << flat_from << ", batches of " << step);
          address_counter c(nets, flat_from);
          fold_all(c, flows, step);
          EXPECT_EQ(c.index().is_flat(), flat_from == 0 || (flat_from == 700 && spread == 1u << 15));
          EXPECT_EQ(nodes_of(c), want);
          EXPECT_FALSE(c.overflowed());
          for (std::size_t k = 0; k < want.size(); k += 997) EXPECT_EQ(c.index().find(want[k].ip), k);
        }
      }
    }
  }
}

TEST(AddressCounter, SumsPastTwoToTheSixtyFourAreCaught) {
  const local_networks nets;
  const std::uint32_t a = 0x0A00000B, b = 0x0A00000C;
  address_counter c(nets);
  std::vector<flow_counts> flows = {{b, 1, 1}};
  for (int i = 0; i < 3; ++i) flows.push_back({a, 0xFFFFFFFFu, 0xFFFFFFFFu});
  fold_all(c, flows, 64);
  EXPECT_FALSE(c.overflowed());  // 64-bit sums pass 2^32 without wrapping
  EXPECT_EQ(c.nodes()[1].octets, 3ull * 0xFFFFFFFFu);

  // Near the top, one more flow of either count passes 2^64 - 1.
  for (const bool by_packets : {false, true}) {
    address_counter d(nets);
    d.merge({a, 0, by_packets ? 1u : ~0ull - 5, by_packets ? ~0ull - 5 : 1u});
    fold_all(d, {{b, 1, 1}, {a, 5, 5}}, 64);
    EXPECT_FALSE(d.overflowed());
    fold_all(d, {{a, 1, 1}}, 64);
    EXPECT_TRUE(d.overflowed());
    EXPECT_EQ(d.overflow_ip(), a);
  }
  address_counter e(nets);
  EXPECT_TRUE(e.merge({a, 0, ~0ull, 1}));
  EXPECT_FALSE(e.merge({a, 0, 1, 1}));
}

TEST(AddressCounter, PiecesMarkWhereTheirFirstNodesStart) {
  const local_networks nets;
  address_counter c(nets);
  c.start_piece(3);
  fold_all(c, {{0x0A000001, 1, 1}, {0x0A000002, 1, 1}}, 64);
  c.start_piece(5);  // no new address: no mark of its own
  fold_all(c, {{0x0A000001, 1, 1}}, 64);
  c.start_piece(9);
  fold_all(c, {{0x0A000003, 1, 1}, {0x0A000001, 1, 1}}, 64);
  ASSERT_EQ(c.pieces().size(), 2u);
  EXPECT_EQ(c.pieces()[0].piece, 3u);
  EXPECT_EQ(c.pieces()[0].first_node, 0u);
  EXPECT_EQ(c.pieces()[1].piece, 9u);
  EXPECT_EQ(c.pieces()[1].first_node, 2u);
  EXPECT_EQ(c.nodes()[0].octets, 3u);
}

// Where the address space is limited (ulimit -v) so that the flat index cannot be
// mapped, the hash form goes on growing: more memory must never fail a run that
// fits in less.
TEST(AddressCounter, FlatIndexRefusedKeepsTheHashForm) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address space limit does not go with the sanitizer's shadow memory";
#endif
  // The nodes (with directions, the records) and the hash form for 300,000
  // addresses: some 24 MiB (36); the flat index alone would take 64 MiB.
  for (const bool directions : {false, true}) {
    SCOPED_TRACE(directions ? "with directions" : "without");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const local_networks nets;
      address_counter c(nets, 1000, directions);
      std::vector<flow_counts> flows;
      for (std::uint32_t i = 0; i < 300000; ++i) flows.push_back({0x0A000000u + i * 37 % (1u << 24), 1, 1});
      rlimit lim{};
      getrlimit(RLIMIT_AS, &lim);
      std::FILE* f = std::fopen("/proc/self/statm", "r");
      unsigned long pages = 0;
      if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) _exit(3);
      std::fclose(f);
      lim.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (48ul << 20);
      if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
      try {
        fold_all(c, flows, 64);
      } catch (...) {
        _exit(1);
      }
      if (c.index().is_flat() || c.size() != 300000) _exit(2);
      for (std::uint32_t i = 0; i < flows.size(); ++i)
        if (c.index().find(flows[i].ip) != i || c.node(i).ip != flows[i].ip) _exit(2);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: out of memory, 2: wrong result, 3: no limit set";
  }
}

}  // namespace

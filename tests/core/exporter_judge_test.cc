// The exporters' judges of the record loop: which records of a batch count and
// with what counts, what the journal's tap is told of every record, and what the
// table's judge tallies and marks as seen, for runs of records from one exporter
// cut anywhere by the loop's slices.
#include "core/count/exporter_judge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "core/count/address_counter.h"
#include "crafted_records.h"

namespace {

using test_support::crafted_flow;
using test_support::crafted_records;

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr std::uint32_t exporter_a = ip(192, 0, 2, 1), exporter_b = ip(192, 0, 2, 2), exporter_c = ip(192, 0, 2, 3);

// A tap that keeps what it is told.
struct recording_tap {
  std::uint64_t notes = 0, octets = 0, packets = 0;
  void note(const std::uint8_t*, std::uint64_t o, std::uint64_t p) {
    ++notes;
    octets += o;
    packets += p;
  }
};

// A day sorter that keeps which record each place of accepted[] came from.
struct recording_days {
  const std::uint8_t* kept[kavro::address_counter::batch_size] = {};
  void keep(std::size_t n, const std::uint8_t* rec) { kept[n] = rec; }
};

struct counted_flow {
  std::uint32_t ip;
  std::uint64_t octets, packets;
  bool operator==(const counted_flow&) const = default;
};

std::ostream& operator<<(std::ostream& os, const counted_flow& c) {
  return os << kavro::dotted(c.ip) << " " << c.octets << "/" << c.packets;
}

// Every record of `r` through the judge in slices of `slice` records, as the
// loop cuts a batch: what counted, in order. The day sorter is told, for each
// flow counted, the record it came from.
template <typename Judge>
std::vector<counted_flow> judged(Judge& judge, const crafted_records& r, std::size_t slice, recording_tap& tap) {
  std::vector<counted_flow> all;
  kavro::flow_counts accepted[kavro::address_counter::batch_size];
  const ft::batch b = r.batch();
  const kavro::record_fields f = kavro::record_fields::of(r.layout());
  for (std::size_t i = 0; i < b.count; i += slice) {
    recording_days days;
    const std::size_t n = judge.select(b, i, std::min(b.count, i + slice), accepted, tap, days);
    for (std::size_t k = 0; k < n; ++k) {
      all.push_back({accepted[k].ip, accepted[k].octets, accepted[k].packets});
      const std::uint32_t ends[] = {kavro::load_u32(days.kept[k] + f.srcaddr),
                                    kavro::load_u32(days.kept[k] + f.dstaddr)};
      EXPECT_TRUE(ends[0] == accepted[k].ip || ends[1] == accepted[k].ip) << "the record kept for flow " << k;
    }
  }
  return all;
}

TEST(EveryFlow, CountsEachLocalFlowAsItIsAndNotesEveryRecord) {
  crafted_records r;
  r.add({.src = ip(10, 0, 0, 5), .dst = ip(8, 8, 8, 8), .octets = 100, .packets = 1})
      .add({.src = ip(1, 2, 3, 4), .dst = ip(10, 0, 0, 3), .octets = 200, .packets = 2})
      .add({.src = ip(1, 2, 3, 4), .dst = ip(8, 8, 8, 8), .octets = 400, .packets = 4})  // not local
      .add({.src = ip(10, 0, 0, 8), .dst = ip(10, 0, 0, 3), .octets = 800, .packets = 8});
  const kavro::local_networks ten;
  const kavro::record_fields f = kavro::record_fields::of(r.layout());
  for (const std::size_t slice : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    SCOPED_TRACE(slice);
    kavro::every_flow judge(f, ten);
    recording_tap tap;
    EXPECT_EQ(
        judged(judge, r, slice, tap),
        (std::vector<counted_flow>{{ip(10, 0, 0, 5), 100, 1}, {ip(10, 0, 0, 3), 200, 2}, {ip(10, 0, 0, 8), 800, 8}}));
    EXPECT_EQ(tap.notes, 4u);
    EXPECT_EQ(tap.octets, 1500u);
    EXPECT_TRUE(judge.take_tally().empty());
  }
}

// Five flows: A on interfaces 1 -> 2, A on 3 -> 1, B, C, A on 9 -> 12; A's first
// two in one run, then runs of one.
crafted_records mixed_flows() {
  crafted_records r;
  r.add({.src = ip(10, 0, 0, 1), .octets = 10, .packets = 1, .exaddr = exporter_a, .input = 1, .output = 2})
      .add({.src = ip(10, 0, 0, 2), .octets = 20, .packets = 2, .exaddr = exporter_a, .input = 3, .output = 1})
      .add({.src = ip(10, 0, 0, 3), .octets = 30, .packets = 3, .exaddr = exporter_b, .input = 1, .output = 2})
      .add({.src = ip(10, 0, 0, 4), .octets = 40, .packets = 4, .exaddr = exporter_c, .input = 1, .output = 2})
      .add({.src = ip(10, 0, 0, 5), .octets = 50, .packets = 5, .exaddr = exporter_a, .input = 9, .output = 12});
  return r;
}

TEST(ExporterJudge, RatesAndObservationPointsPerRunOfRecords) {
  struct judge_case {
    std::vector<std::string> rates, points;
    std::vector<counted_flow> counted;  // in order
    std::vector<std::uint64_t> tally;   // per slot: the exporters named, ascending, then the others
    std::vector<std::uint8_t> seen;     // per slot
    std::vector<std::uint16_t> unseen_of_a = {};
  };
  const std::uint32_t a1 = ip(10, 0, 0, 1), a2 = ip(10, 0, 0, 2), b3 = ip(10, 0, 0, 3), c4 = ip(10, 0, 0, 4),
                      a5 = ip(10, 0, 0, 5);
  const std::vector<judge_case> cases = {
      {{"10"}, {}, {{a1, 100, 10}, {a2, 200, 20}, {b3, 300, 30}, {c4, 400, 40}, {a5, 500, 50}}, {5}, {1}},
      {{"192.0.2.1=100", "2"},
       {},
       {{a1, 1000, 100}, {a2, 2000, 200}, {b3, 60, 6}, {c4, 80, 8}, {a5, 5000, 500}},
       {3, 2},
       {1, 1}},
      {{}, {"192.0.2.2"}, {{b3, 30, 3}}, {1, 0}, {1, 1}},
      // Interfaces in or out, a bit each.
      {{}, {"192.0.2.1:1"}, {{a1, 10, 1}, {a2, 20, 2}}, {2, 0}, {1, 1}},
      {{}, {"192.0.2.1:2,12"}, {{a1, 10, 1}, {a5, 50, 5}}, {2, 0}, {1, 1}},
      {{}, {"192.0.2.1:4,12"}, {{a5, 50, 5}}, {1, 0}, {1, 1}, {4}},
      // More interfaces than a byte has bits: a byte each.
      {{"192.0.2.1=3"},
       {"192.0.2.1:3,4,5,6,7,8,9,10,11", "192.0.2.3"},
       {{a2, 60, 6}, {c4, 40, 4}, {a5, 150, 15}},
       {2, 1, 0},
       {1, 1, 1},
       {4, 5, 6, 7, 8, 10, 11}},
  };
  const crafted_records r = mixed_flows();
  const kavro::local_networks ten;
  const kavro::record_fields f = kavro::record_fields::of(r.layout());
  for (const judge_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.rates) + " " + testing::PrintToString(c.points));
    kavro::exporter_choice choice;
    for (const std::string& s : c.rates) ASSERT_TRUE(choice.add_rate(s).ok());
    for (const std::string& s : c.points) ASSERT_TRUE(choice.add_point(s).ok());
    const kavro::exporter_table table(choice);
    // Cut into slices of every size, so that a slice ends inside A's run.
    for (const std::size_t slice : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
      SCOPED_TRACE(slice);
      kavro::exporter_sightings seen = table.no_sightings();
      kavro::exporter_judge judge(f, ten, table, r.layout(), seen);
      recording_tap tap;
      EXPECT_EQ(judged(judge, r, slice, tap), c.counted);
      // The journal is told of every record with its own counts, whatever counts.
      EXPECT_EQ(tap.notes, 5u);
      EXPECT_EQ(tap.octets, 150u);
      EXPECT_EQ(tap.packets, 15u);
      EXPECT_EQ(judge.take_tally(), c.tally);
      EXPECT_EQ(seen.slots, c.seen);
      if (table.facts(0).exporter == exporter_a) {
        EXPECT_EQ(table.unseen_interfaces(0, seen), c.unseen_of_a);
      }
    }
  }
}

}  // namespace

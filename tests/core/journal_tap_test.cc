// The journal's tap of the record loop: what it notes of a piece's records, over
// several batches, into the piece's journal record.
#include "core/count/journal_tap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/count/record_select.h"
#include "crafted_records.h"
#include "identity_reference.h"

namespace {

using test_support::crafted_flow;
using test_support::crafted_records;

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// The records of `r` through `tap` in batches of `batch` records, each noted
// with the counts given (the loop notes a record's own counts), as the loop does.
template <typename Tap>
void tap_records(Tap& tap, const crafted_records& r, std::size_t batch, const std::vector<crafted_flow>& flows) {
  for (std::size_t at = 0; at < r.size(); at += batch) {
    const ft::batch b = r.batch(at, std::min(batch, r.size() - at));
    tap.batch(b);
    for (std::size_t j = 0; j < b.count; ++j) tap.note(b[j], flows[at + j].octets, flows[at + j].packets);
    tap.end_batch();
  }
  tap.finish(r.size());
}

TEST(JournalTap, NotesEveryRecordsCountsAndTimesOverBatches) {
  struct tap_case {
    const char* name;
    std::vector<crafted_flow> flows;
    std::size_t batch;
    std::uint64_t octets_before;          // what the piece's record held
    std::optional<std::uint64_t> octets;  // none: past 64 bits, whatever it holds
    std::uint64_t packets;
    std::uint32_t first, last;
    bool overflowed;
  };
  const std::vector<tap_case> cases = {
      {"one record", {{.octets = 10, .packets = 1, .unix_secs = 500}}, 1, 0, 10, 1, 500, 500, false},
      // The earliest and latest time whatever the order, across batches.
      {"times out of order",
       {{.octets = 1, .packets = 1, .unix_secs = 700},
        {.octets = 2, .packets = 1, .unix_secs = 300},
        {.octets = 3, .packets = 1, .unix_secs = 900},
        {.octets = 4, .packets = 1, .unix_secs = 600}},
       3,
       0,
       10,
       4,
       300,
       900,
       false},
      {"32-bit counts sum past 32 bits",
       {{.octets = 0xFFFFFFFFu, .packets = 0xFFFFFFFFu, .unix_secs = 1},
        {.octets = 0xFFFFFFFFu, .packets = 0xFFFFFFFFu, .unix_secs = 2}},
       2,
       0,
       0x1FFFFFFFEull,
       0x1FFFFFFFEull,
       1,
       2,
       false},
      // A piece's sum that passes 64 bits is flagged, not wrapped silently.
      {"the piece's sum passes 2^64 - 1",
       {{.octets = 5, .packets = 1, .unix_secs = 1}},
       1,
       max64 - 2,
       std::nullopt,
       1,
       1,
       1,
       true},
  };
  for (const tap_case& c : cases) {
    SCOPED_TRACE(c.name);
    crafted_records r;
    for (const crafted_flow& f : c.flows) r.add(f);
    kavro::piece_load load;
    load.octets = c.octets_before;
    kavro::journal_tap tap(load, kavro::record_fields::of(r.layout()).unix_secs);
    tap_records(tap, r, c.batch, c.flows);
    EXPECT_EQ(load.flows, c.flows.size());
    if (c.octets) {
      EXPECT_EQ(load.octets, *c.octets);
    }
    EXPECT_EQ(load.packets, c.packets);
    EXPECT_EQ(load.first_flow, c.first);
    EXPECT_EQ(load.last_flow, c.last);
    EXPECT_EQ(load.overflowed, c.overflowed);
  }
}

// The digests are of the records as read, however the batches cut them.
TEST(JournalTap, DigestsAreThoseOfTheRecordsHoweverBatched) {
  crafted_records r;
  std::vector<crafted_flow> flows;
  for (std::uint32_t i = 0; i < 3 * kavro::identity_run_records + 5; ++i) {
    flows.push_back({.src = 0x0A000000u + i, .octets = i, .packets = 1, .unix_secs = 1000 + i});
    r.add(flows.back());
  }
  const kavro::digest128 want = identity_reference::identity_of(r.bytes(), r.layout().size);
  for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{256}}) {
    SCOPED_TRACE(batch);
    kavro::piece_load load;
    kavro::journal_tap tap(load, kavro::record_fields::of(r.layout()).unix_secs);
    tap_records(tap, r, batch, flows);
    EXPECT_EQ(load.runs.size(), 4u);
    EXPECT_EQ(kavro::stream_identity(load.runs), want);
  }
}

}  // namespace

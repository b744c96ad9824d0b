// What counting records for the load journal (count_options::journal): per input
// with records, its identity, flows, sums and first and last flow. The identity
// is that of the records whatever the stream's byte order or compression, and
// whether one thread reads the stream whole or many read it in ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/count/count_inputs.h"
#include "core/journal/stream_identity.h"
#include "ftio/writer.h"
#include "identity_reference.h"
#include "run_cmd.h"
#include "stream_records.h"

namespace {

using kavro::digest128;

// The cases below are sized as multiples of this run length, give or take one record, so that a
// stream ends just before, exactly at or just after the end of a run.
constexpr std::uint64_t k = kavro::identity_run_records;

// With no records, first stays at UINT32_MAX and last at 0, the neutral starting values for the
// min and max taken in flows().
struct flow_set {
  std::vector<std::vector<std::uint8_t>> records;  // version 5, host byte order
  std::uint64_t octets = 0, packets = 0;
  std::uint32_t first = UINT32_MAX, last = 0;
};

// n records of random bytes in every field, their sums and times.
flow_set flows(std::uint64_t n) {
  const ft::record_layout& l = *ft::find_layout(5);
  flow_set s;
  // Seeding with n makes the records a function of their count: flows(3) gives the same three on
  // each call, while flows(4) starts from another seed and does not merely extend them.
  std::mt19937 rng(static_cast<std::uint32_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::vector<std::uint8_t> r(l.size);
    for (auto& b : r) b = static_cast<std::uint8_t>(rng());
    std::uint32_t v;
    // The record is a plain byte buffer, so its fields are copied out instead of read through a
    // cast pointer. Each 32-bit value is then added to a 64-bit sum, which a few random records
    // can already carry past 2^32.
    std::memcpy(&v, &r[l.offset(ft::field::doctets)], 4);
    s.octets += v;
    std::memcpy(&v, &r[l.offset(ft::field::dpkts)], 4);
    s.packets += v;
    std::memcpy(&v, &r[l.offset(ft::field::unix_secs)], 4);
    s.first = std::min(s.first, v);
    s.last = std::max(s.last, v);
    s.records.push_back(std::move(r));
  }
  return s;
}

// The identity by its definition, from the records as written.
digest128 reference_identity(const flow_set& s) {
  // The bytes are joined straight from memory, without going through the writer, so the expected
  // identity cannot depend on the byte order or compression chosen for the file.
  std::vector<std::uint8_t> all;
  for (const auto& r : s.records) all.insert(all.end(), r.begin(), r.end());
  return identity_reference::identity_of(all, ft::find_layout(5)->size);
}

void write(const std::filesystem::path& p, const flow_set& s, ft::byte_order order, int z_level) {
  ft::write_options o;
  o.byte_order = order;
  o.z_level = z_level;
  test_support::write_stream_file(p, o, s.records);
}

// Counts the files with the journal on. None is marked as standard input, hence the empty
// descriptor.
kavro::result<kavro::counted_inputs> count(const std::vector<std::filesystem::path>& paths, unsigned threads) {
  kavro::input_list inputs;
  for (const auto& p : paths) inputs.files.push_back({p.string(), false});
  kavro::count_options o;
  o.threads = threads;
  o.min_split_bytes = 0;  // every plain file big enough is cut
  o.journal = true;
  return kavro::count_inputs(inputs, kavro::unique_fd(), kavro::local_networks(), o);
}

struct stream_case {
  const char* name;
  std::uint64_t records;
  ft::byte_order order;
  int z_level;
};

TEST(CountJournal, IdentityAndSumsAreThoseOfTheRecordsHoweverStoredAndRead) {
  const stream_case cases[] = {
      {"one record", 1, ft::byte_order::little, 0},
      {"6 runs less one record", 6 * k - 1, ft::byte_order::little, 0},
      {"6 whole runs", 6 * k, ft::byte_order::little, 0},
      {"6 runs and one record", 6 * k + 1, ft::byte_order::little, 0},
      {"big-endian", 6 * k + 1, ft::byte_order::big, 0},
      {"compressed", 2 * k + 1, ft::byte_order::little, 6},  // read whole: no need of more runs
      {"compressed big-endian", 2 * k - 1, ft::byte_order::big, 1},
  };
  test_support::temp_dir dir;
  for (const stream_case& c : cases) {
    SCOPED_TRACE(c.name);
    const flow_set s = flows(c.records);
    const auto path = dir / "s.ft";
    write(path, s, c.order, c.z_level);
    // One thread reads the file whole; eight allow a plain file to be cut into ranges, whose
    // partial results must join to the same identity and sums.
    for (const unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(threads);
      const kavro::result<kavro::counted_inputs> r = count({path}, threads);
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->loads.size(), 1u);
      const kavro::stream_load& l = r->loads[0];
      EXPECT_EQ(l.file, path.string());
      EXPECT_EQ(kavro::hex(l.identity), kavro::hex(reference_identity(s)));
      // The addresses are random too, yet the totals expected are those of all the records, not
      // just of flows touching a local network.
      EXPECT_EQ(l.flows, c.records);
      EXPECT_EQ(l.octets, s.octets);
      EXPECT_EQ(l.packets, s.packets);
      // These are the smallest and largest unix_secs, not the times of the first and last records,
      // since the random times come in no order.
      EXPECT_EQ(l.first_flow, s.first);
      EXPECT_EQ(l.last_flow, s.last);
    }
  }
}

TEST(CountJournal, OneLoadPerInputWithRecordsInInputOrder) {
  test_support::temp_dir dir;
  const flow_set a = flows(3), b = flows(4), none = flows(0);
  write(dir / "a.ft", a, ft::byte_order::little, 0);
  write(dir / "empty.ft", none, ft::byte_order::little, 0);
  write(dir / "b.ft", b, ft::byte_order::big, 6);
  // The same records as a.ft in the other byte order: the identity must match, but the input still
  // gets a load of its own.
  write(dir / "a-again.ft", a, ft::byte_order::big, 0);
  for (const unsigned threads : {1u, 8u}) {
    const kavro::result<kavro::counted_inputs> r =
        count({dir / "a.ft", dir / "empty.ft", dir / "b.ft", dir / "a-again.ft"}, threads);
    ASSERT_TRUE(r) << r.error().message;
    // Four inputs give three loads: empty.ft adds none, so b.ft moves up to index 1.
    ASSERT_EQ(r->loads.size(), 3u);
    EXPECT_EQ(r->loads[0].file, (dir / "a.ft").string());
    EXPECT_EQ(r->loads[1].file, (dir / "b.ft").string());
    EXPECT_EQ(r->loads[2].file, (dir / "a-again.ft").string());
    EXPECT_EQ(r->loads[0].identity, reference_identity(a));
    EXPECT_EQ(r->loads[1].identity, reference_identity(b));
    EXPECT_EQ(r->loads[2].identity, reference_identity(a));
    EXPECT_EQ(r->loads[1].flows, 4u);
    // 3 + 0 + 4 + 3: the repeated records count again.
    EXPECT_EQ(r->flows_read, 10u);
  }
}

}  // namespace

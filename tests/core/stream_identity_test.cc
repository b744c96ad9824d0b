// The identity of a stream, against its definition computed here from the
// library's one-shot XXH3-128: runs of 65,536 records, each digested, the
// canonical digests one after another digested again. However the records are
// handed in, and however a stream is cut at run boundaries, the identity is that.
#include "core/journal/stream_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "identity_reference.h"

namespace {

using kavro::digest128;
using kavro::identity_run_records;

constexpr std::size_t record_size = 64;

std::vector<std::uint8_t> records(std::uint64_t n) {
  std::vector<std::uint8_t> data(n * record_size);
  std::mt19937_64 rng(n);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  return data;
}

digest128 reference_identity(const std::vector<std::uint8_t>& data) {
  return identity_reference::identity_of(data, record_size);
}

// The runs of records [first, first + n), handed in `step` records at a time
// (cycling through sizes from 1 up to `step` when `varied`).
std::vector<digest128> digest_range(const std::vector<std::uint8_t>& data, std::uint64_t first, std::uint64_t n,
                                    std::size_t step, bool varied) {
  kavro::run_digester d;
  std::size_t k = 0;
  for (std::uint64_t at = first; at < first + n;) {
    const std::size_t take = std::min<std::uint64_t>(varied ? ++k % step + 1 : step, first + n - at);
    d.add(data.data() + at * record_size, take, record_size);
    at += take;
  }
  return d.finish();
}

TEST(StreamIdentity, IsTheDigestOfTheRunDigestsHoweverRecordsAreHandedIn) {
  const std::uint64_t k = identity_run_records;
  for (const std::uint64_t n : {std::uint64_t{1}, k - 1, k, k + 1, 2 * k - 1, 2 * k, 2 * k + 1, 3 * k + 7}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> data = records(n);
    const digest128 want = reference_identity(data);
    const std::uint64_t runs = (n + k - 1) / k;
    for (const std::size_t step : {std::size_t{1}, std::size_t{256}, std::size_t{300}, std::size_t{1} << 20}) {
      SCOPED_TRACE(step);
      if (step == 1 && n > 2 * k) continue;  // record by record: slow, and no different from 2k
      for (const bool varied : {false, true}) {
        const std::vector<digest128> got = digest_range(data, 0, n, step, varied);
        EXPECT_EQ(got.size(), runs);
        EXPECT_EQ(kavro::stream_identity(got), want);
      }
    }
  }
}

TEST(StreamIdentity, RangesCutAtRunBoundariesGiveTheIdentityOfTheWhole) {
  const std::uint64_t k = identity_run_records;
  const std::uint64_t n = 5 * k + 3;
  const std::vector<std::uint8_t> data = records(n);
  const digest128 want = reference_identity(data);
  const std::vector<std::vector<std::uint64_t>> cuts = {
      {0}, {0, k}, {0, 2 * k, 4 * k}, {0, k, 2 * k, 3 * k, 4 * k, 5 * k}};
  for (const auto& starts : cuts) {
    SCOPED_TRACE(starts.size());
    std::vector<digest128> all;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1] : n;
      const std::vector<digest128> part = digest_range(data, starts[i], end - starts[i], 256, true);
      all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(kavro::stream_identity(all), want);
  }
}

TEST(StreamIdentity, DiffersForOneRecordMoreOrLessOrOneByteChanged) {
  const std::uint64_t k = identity_run_records;
  const std::vector<std::uint8_t> data = records(k + 1);
  const digest128 whole = kavro::stream_identity(digest_range(data, 0, k + 1, 256, false));
  EXPECT_NE(kavro::stream_identity(digest_range(data, 0, k, 256, false)), whole);
  std::vector<std::uint8_t> changed = data;
  changed[record_size * k / 2] ^= 1;
  EXPECT_NE(kavro::stream_identity(digest_range(changed, 0, k + 1, 256, false)), whole);
}

TEST(StreamIdentity, HexIsLowerCaseInCanonicalOrder) {
  digest128 d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0x01 + 0x22 * i);
  EXPECT_EQ(kavro::hex(d), "0123456789abcdef1133557799bbddff");
}

}  // namespace

// A stream's identity worked out from its definition, with xxHash's one-shot
// XXH3-128, for tests to hold the library's incremental digests against: runs
// of identity_run_records records, each digested, the canonical digests one
// after another digested again.
#pragma once

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/journal/stream_identity.h"

namespace identity_reference {

inline kavro::digest128 canonical(XXH128_hash_t h) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  kavro::digest128 d;
  std::memcpy(d.data(), c.digest, d.size());
  return d;
}

// The identity of `records`, records of record_size bytes one after another.
inline kavro::digest128 identity_of(std::span<const std::uint8_t> records, std::size_t record_size) {
  std::vector<std::uint8_t> digests;
  const std::size_t run_bytes = kavro::identity_run_records * record_size;
  for (std::size_t at = 0; at < records.size(); at += run_bytes) {
    const kavro::digest128 d = canonical(XXH3_128bits(records.data() + at, std::min(run_bytes, records.size() - at)));
    digests.insert(digests.end(), d.begin(), d.end());
  }
  return canonical(XXH3_128bits(digests.data(), digests.size()));
}

}  // namespace identity_reference

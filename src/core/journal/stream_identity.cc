/*
 * Computes stream identities in two levels: records are hashed into run digests, and the run
 * digests are hashed into one. run_digester carries the hash state and the record count of the
 * open run across calls to add, so the way records are split between calls does not change the
 * digests. finish must come before stream_identity, since it closes a shorter last run.
 */
#include "core/journal/stream_identity.h"

#include <xxhash.h>
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
// The same digests, by the widest vector unit the processor has (AVX2, AVX-512)
// instead of SSE2 alone.
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/text.h"

namespace kavro {

namespace {

// The canonical form has a fixed byte order, so digests compare and print alike on any host.
digest128 canonical(XXH128_hash_t h) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  digest128 d;
  static_assert(sizeof c.digest == sizeof d);
  std::memcpy(d.data(), c.digest, d.size());
  return d;
}

}  // namespace

void run_digester::free_state::operator()(XXH3_state_s* s) const { XXH3_freeState(s); }

run_digester::run_digester() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  XXH3_128bits_reset(state_.get());
}

run_digester::run_digester(run_digester&&) noexcept = default;
run_digester& run_digester::operator=(run_digester&&) noexcept = default;
run_digester::~run_digester() = default;

void run_digester::add(const std::uint8_t* data, std::size_t records, std::size_t record_size) {
  while (records > 0) {
    // Never takes records across a run boundary: with 65000 in the run and 1000 given, 536
    // complete it and the other 464 open the next.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(records, identity_run_records - in_run_));
    XXH3_128bits_update(state_.get(), data, take * record_size);
    data += take * record_size;
    records -= take;
    in_run_ += take;
    if (in_run_ == identity_run_records) end_run();
  }
}

void run_digester::end_run() {
  runs_.push_back(canonical(XXH3_128bits_digest(state_.get())));
  XXH3_128bits_reset(state_.get());
  in_run_ = 0;
}

std::vector<digest128> run_digester::finish() {
  // An empty run is not digested, so exactly 65536 records give one digest, not two.
  if (in_run_ > 0) end_run();
  std::vector<digest128> all = std::move(runs_);
  runs_.clear();  // a moved-from vector need not be empty
  return all;
}

digest128 stream_identity(std::span<const digest128> runs) {
  return canonical(XXH3_128bits(runs.data(), runs.size_bytes()));
}

std::string hex(const digest128& d) {
  std::string s;
  s.reserve(2 * d.size());
  append_hex(s, d);
  return s;
}

}  // namespace kavro

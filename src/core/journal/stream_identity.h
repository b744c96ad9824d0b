// The identity of a stream: what makes two inputs the same load (-u). It is a
// digest of the records as the reader hands them out, inflated and in host byte
// order, never of the header: the same flows compressed at another level or not
// at all, written in the other byte order or copied into a new stream have the
// same identity.
//
// The records are taken in runs of identity_run_records from the first (the last
// run shorter); each run is digested with XXH3-128, and the identity is the
// XXH3-128 of the runs' digests in canonical (big-endian) form, one after the
// other. Any range of a stream that starts at a run boundary is digested on its
// own, so threads that read a stream in such ranges find the identity of the whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct XXH3_state_s;

namespace kavro {

inline constexpr std::uint64_t identity_run_records = std::uint64_t{1} << 16;

// An XXH3-128 digest in canonical form (big-endian), as it is written out.
using digest128 = std::array<std::uint8_t, 16>;

// Digests records run by run, from a run boundary on.
class run_digester {
 public:
  run_digester();  // throws std::bad_alloc when there is no memory for its state
  run_digester(run_digester&&) noexcept;
  run_digester& operator=(run_digester&&) noexcept;
  ~run_digester();

  // `records` records of `record_size` bytes each, one after another at `data`.
  void add(const std::uint8_t* data, std::size_t records, std::size_t record_size);
  // Ends the run under way, if any, and gives up the digests of all the runs.
  std::vector<digest128> finish();

 private:
  void end_run();

  struct free_state {
    void operator()(XXH3_state_s* s) const;
  };
  std::unique_ptr<XXH3_state_s, free_state> state_;
  std::uint64_t in_run_ = 0;  // records of the run under way
  std::vector<digest128> runs_;
};

// The identity of a stream from the digests of its runs, in order.
digest128 stream_identity(std::span<const digest128> runs);

// 32 lower-case hexadecimal digits.
std::string hex(const digest128& d);

}  // namespace kavro

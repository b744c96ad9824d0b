// Planning the counting: which pieces the inputs are cut into, in order, from what
// is known of each input and the number of threads. A pure function: what it needs
// to know (input_facts) is found by a step that opens and looks (input_streams.h).
//
// Inputs are cut only when there are fewer files than twice the threads, so that
// there are enough pieces to share out; then a plain stream in a regular file of
// at least min_split_bytes, with at least two chunks of records, is cut into ranges
// that start at multiples of chunk_records. Every other input is one piece, read
// whole (also one whose header could not be read when it was looked at: its piece
// fails in its turn); a failed listing of the operands stands after the files as a
// piece of its own, so that the files before it still decide which failure is
// reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/journal/stream_identity.h"

namespace kavro {

// Ranges start at multiples of this many records, so that what is worked out per
// run of records does not depend on how a stream was cut.
inline constexpr std::uint64_t chunk_records = std::uint64_t{1} << 16;
static_assert(chunk_records % identity_run_records == 0, "a range starts at a run of the stream's identity");

struct plan_options {
  unsigned threads = 1;
  // Streams smaller than this (bytes) are never cut into ranges.
  std::uint64_t min_split_bytes = std::uint64_t{16} << 20;
};

// What is known of one input when the pieces are planned. Inputs are looked at only
// when they may be cut (cuts_inputs), and opened only when big enough (worth_opening).
struct input_facts {
  bool regular = false;    // a regular file (not a pipe, a terminal, ...)
  std::uint64_t size = 0;  // its bytes, for a regular file
  // For an input opened to be cut: the records of a plain stream that can be read
  // in ranges; 0 if not, or if its header could not be read.
  std::uint64_t split_records = 0;
};

struct piece {
  enum class form {
    whole,   // the input read whole
    range,   // records [first, first + records) of it, or from first to its end
    failed,  // the failure of listing the operands stands for it
  };
  form is = form::whole;
  std::size_t input = 0;  // the input's place; the number of inputs for the listing's failure
  std::uint64_t first = 0;
  std::optional<std::uint64_t> records;  // nullopt: to the end of the stream

  static piece whole(std::size_t input) { return {form::whole, input, 0, std::nullopt}; }
  static piece range(std::size_t input, std::uint64_t first, std::optional<std::uint64_t> records) {
    return {form::range, input, first, records};
  }
  static piece failed(std::size_t input) { return {form::failed, input, 0, std::nullopt}; }
  bool operator==(const piece&) const = default;
};

// Whether inputs are cut at all, with this many files.
bool cuts_inputs(std::size_t files, const plan_options& opts);
// Whether an input of these facts, looked at (regular and size known), is opened to
// see whether it can be cut.
bool worth_opening(const input_facts& in, const plan_options& opts);

// Whether an input of these facts, opened, is cut into ranges.
bool cuts_into_ranges(const input_facts& in, const plan_options& opts);

// The pieces, in order: those of each input in input order, then a failed piece
// for the listing's failure when listing_failed. facts has one entry per input.
std::vector<piece> plan_pieces(std::span<const input_facts> facts, bool listing_failed, const plan_options& opts);

}  // namespace kavro

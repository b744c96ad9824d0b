// The load journal (-u): the table flowload, in which a run records every input
// it loads under the input's identity (stream_identity.h), inside the run's one
// transaction and before anything else of it. The identity is the table's primary
// key, so the database refuses a second load of the same flows: the client stops
// at the duplicate key and the server rolls the whole run back. Here are the
// journal's records and what it refuses before any SQL; the SQL text of its
// table and rows is each dialect's (sql/sql_writer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/inputs/inputs.h"
#include "core/journal/stream_identity.h"

namespace kavro {

// One input as the journal records it. Inputs without records have none: nothing
// of them could be counted twice.
struct stream_load {
  std::string file;  // as named or as found below a directory; "-" for standard input
  digest128 identity{};
  std::uint64_t flows = 0;   // records read
  std::uint64_t octets = 0;  // over all its records, counted or not
  std::uint64_t packets = 0;
  std::uint32_t first_flow = 0;  // the smallest unix_secs of its records
  std::uint32_t last_flow = 0;   // the largest
  std::size_t input = 0;         // its place among the run's inputs
};

// What the counting learns of one piece of an input (a range of its records from
// a run boundary on, or all of them) for the journal.
struct piece_load {
  std::size_t input = 0;        // the input's place among the run's inputs
  std::uint64_t flows = 0;      // records read
  std::vector<digest128> runs;  // the digests of its runs (stream_identity.h), in order
  std::uint64_t octets = 0;     // over its records, counted or not
  std::uint64_t packets = 0;
  std::uint32_t first_flow = std::numeric_limits<std::uint32_t>::max();  // the smallest unix_secs
  std::uint32_t last_flow = 0;                                           // the largest
  bool overflowed = false;                                               // a sum passed 2^64 - 1
};

// The journal's record of each input with records, in input order, from the
// pieces of all the inputs, each input's together and in order. A sum_overflow
// failure, naming the input, when an input's octets or packets pass 2^64 - 1.
result<std::vector<stream_load>> gather_loads(std::span<const input_file> inputs, std::span<const piece_load> pieces);

// The most bytes of a file name the journal's `file` column holds.
inline constexpr std::size_t journal_name_limit = 4096;

// Whether these loads can be journaled in one run: a refused failure when two of
// them have the same identity (the same flows twice in one run), or a file name
// is longer than the journal holds.
result<void> check_journal_loads(std::span<const stream_load> loads);

}  // namespace kavro

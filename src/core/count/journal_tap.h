// The load journal's share of the record loop (count_worker.h): every record of a
// piece is digested and its own octets, packets and time noted, counted or not,
// into the piece's piece_load (load_journal.h). Two taps of one shape, so that
// the loop is built once for each: no_journal does nothing and folds away, and
// journal_tap does the journal's work.
//
// The loop calls, per batch of records read, batch() first, note() for each
// record, then end_batch(); once the piece is read whole, finish().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/count/address_counter.h"
#include "core/count/record_select.h"
#include "core/journal/load_journal.h"
#include "core/journal/stream_identity.h"
#include "ftio/reader.h"

namespace kavro {

// Without -u: nothing is noted.
struct no_journal {
  void batch(const ft::batch&) {}
  void note(const std::uint8_t*, std::uint64_t, std::uint64_t) {}
  void end_batch() {}
  void finish(std::uint64_t) {}
};

// With -u: the records' digests, sums and times, into `load`. A batch's sums are
// kept apart and added once at its end: they cannot pass 2^64 - 1 (a batch is
// a few hundred records of 32-bit counts), and the load's can.
class journal_tap {
 public:
  // The records' unix_secs at `unix_secs` (record_fields). Throws
  // std::bad_alloc when the digester cannot be had.
  journal_tap(piece_load& load, std::size_t unix_secs) : load_(load), unix_secs_(unix_secs) {}
  journal_tap(const journal_tap&) = delete;
  journal_tap& operator=(const journal_tap&) = delete;

  void batch(const ft::batch& b) {
    digester_.add(b.data, b.count, b.stride);
    octets_ = packets_ = 0;
    first_ = load_.first_flow;
    last_ = load_.last_flow;
  }
  // A record's own counts, before any rate.
  void note(const std::uint8_t* rec, std::uint64_t octets, std::uint64_t packets) {
    octets_ += octets;
    packets_ += packets;
    const std::uint32_t secs = load_u32(rec + unix_secs_);
    first_ = std::min(first_, secs);
    last_ = std::max(last_, secs);
  }
  void end_batch() {
    if (add_overflows(load_.octets, octets_, load_.packets, packets_)) load_.overflowed = true;
    load_.first_flow = first_;
    load_.last_flow = last_;
  }
  // The piece read whole: `flows` records in all.
  void finish(std::uint64_t flows) {
    load_.flows = flows;
    load_.runs = digester_.finish();
  }

 private:
  piece_load& load_;
  std::size_t unix_secs_;
  run_digester digester_;
  std::uint64_t octets_ = 0, packets_ = 0;  // of the batch under way
  std::uint32_t first_ = 0, last_ = 0;
};

}  // namespace kavro

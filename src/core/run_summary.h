// What a run did, for -v: one line on standard error at the end of a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/address_counter.h"

namespace kavro {

struct run_summary {
  std::uint64_t flows_read = 0;
  std::uint64_t flows_counted = 0;
  std::uint64_t addresses = 0;
  std::uint64_t without_subscriber = 0;
  std::uint64_t octets = 0;
  std::uint64_t packets = 0;
  std::uint64_t rows = 0;     // archive rows written
  std::uint64_t upserts = 0;  // cache upserts written
  std::size_t files = 0;
  double seconds = 0;
};

// The addresses' share of a summary: how many, how many without a subscriber,
// and their octets and packets.
void add_addresses(run_summary& s, std::span<const address_node> nodes);

// "N flows read, N counted, N local addresses (N without a subscriber), ..."
std::string summary_line(const run_summary& s);

}  // namespace kavro

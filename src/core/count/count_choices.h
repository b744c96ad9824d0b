// What the command line asks of the counting, as plain values: the local
// networks (-n) and the exporters' rates and observation points (-s, -e), each
// checked as it is given. The run builds the tables the record loop asks from
// them (local_networks.h, exporters.h); the command line needs nothing more.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"

namespace kavro {

struct prefix {
  std::uint32_t first = 0;  // the network's first address (host bits clear)
  unsigned length = 0;      // 0-32
};

// Parses "A.B.C.D/N": the prefix, or what is wrong with the text (a usage failure).
result<prefix> parse_prefix(std::string_view text);

// The largest sampling rate: that of NetFlow v9's and IPFIX's 32-bit sampling
// interval. A 32-bit count times it is exact in 64 bits, so the products need no
// check; the sums they go into are checked as every sum is.
inline constexpr std::uint64_t max_rate = 0xFFFFFFFFu;
static_assert(max_rate <= std::numeric_limits<std::uint64_t>::max() / std::numeric_limits<std::uint32_t>::max());

// -s EXPORTER=N.
struct exporter_rate {
  std::uint32_t exporter = 0;
  std::uint64_t rate = 1;
  std::string text;  // the argument as given, for messages
};

// -e EXPORTER[:IFINDEX[,IFINDEX...]].
struct observation_point {
  std::uint32_t exporter = 0;
  std::vector<std::uint16_t> interfaces;  // ascending; none: every flow of the exporter
  std::string text;                       // the argument as given, for messages
};

// What -s and -e ask, checked as each is given: no rate of 0, no exporter given
// two rates or named twice by -e.
struct exporter_choice {
  std::optional<std::uint64_t> rate;  // -s N: of every exporter not given its own
  std::vector<exporter_rate> rates;
  std::vector<observation_point> points;  // none: every exporter counts, whole

  // Whether any -s or -e was given: without them every flow counts as it is.
  bool given() const { return rate || !rates.empty() || !points.empty(); }
  // Adds the argument of one -s or -e; a usage failure names the argument.
  result<void> add_rate(std::string_view arg);
  result<void> add_point(std::string_view arg);
};

}  // namespace kavro

// The local networks: which addresses count as a subscriber's, and a dense number
// for each of them (its slot), so that an index over every local address can be
// one array. Without other prefixes the local network is 10.0.0.0/8.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/count/count_choices.h"
#include "core/failure.h"

namespace kavro {

// An inclusive range of addresses.
struct address_range {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint64_t size() const { return std::uint64_t{last} - first + 1; }
};

class local_networks {
 public:
  // Local addresses in all that a set of networks may hold (four /8s).
  static constexpr std::uint64_t max_addresses = std::uint64_t{1} << 26;

  // 10.0.0.0/8.
  local_networks();
  // The union of the prefixes (overlaps and repeats merged), or why it cannot be
  // used: none given, or more than max_addresses addresses.
  static result<local_networks> of(std::span<const prefix> prefixes);

  // Whether ip is local. One to four loads from small tables that stay in cache.
  bool contains(std::uint32_t ip) const { return resolve(ip) != not_local; }
  // The slot of a local address: slots number the local addresses 0, 1, ... in
  // ascending address order. not_local for any other address.
  std::uint32_t slot(std::uint32_t ip) const { return resolve(ip); }
  static constexpr std::uint32_t not_local = 0xFFFFFFFFu;

  // Local addresses in all (one past the largest slot).
  std::uint64_t size() const { return size_; }
  // The merged networks, ascending and disjoint.
  const std::vector<address_range>& ranges() const { return ranges_; }
  // "10.0.0.0/8" alone.
  bool is_default() const;

 private:
  // A radix tree over the address bytes: 256 entries per table, table 0 for the
  // first byte. An entry is not_local, a child table (child_bit | its number), or
  // for a block wholly local the slot of the block's first address.
  static constexpr std::uint32_t child_bit = 0x80000000u;

  std::uint32_t resolve(std::uint32_t ip) const {
    std::uint32_t e = tables_[ip >> 24];
    unsigned shift = 24;
    while (e != not_local && (e & child_bit) != 0) {
      shift -= 8;
      e = tables_[(e & ~child_bit) * 256 + ((ip >> shift) & 0xFFu)];
    }
    if (e == not_local) return not_local;
    return e + (ip & ((std::uint32_t{1} << shift) - 1));
  }

  void add_block(std::uint32_t first, unsigned length, std::uint32_t slot);
  void set_ranges(std::vector<address_range> merged);

  std::vector<std::uint32_t> tables_;
  std::vector<address_range> ranges_;
  std::uint64_t size_ = 0;
};

}  // namespace kavro

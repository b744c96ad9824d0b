/*
 * Turns prefix text into address ranges and builds the tables that give each local address its
 * slot. parse_prefix reads one prefix; local_networks::of sorts and merges a set of them, checks
 * the total, and hands the ranges to set_ranges. That cuts each range into aligned blocks, which
 * add_block writes into the tree that resolve() walks. Slots are numbered in the order the blocks
 * are visited, so set_ranges needs its ranges ascending and disjoint.
 */
#include "core/count/local_networks.h"

#include <algorithm>

#include "base/text.h"

namespace kavro {

namespace {

// Reads a decimal number of one to three digits at the start of text; returns the
// characters used, or 0.
std::size_t read_number(std::string_view text, unsigned& value) {
  std::size_t n = 0;
  unsigned v = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    v = v * 10 + static_cast<unsigned>(text[n] - '0');
    // A fourth digit gives 0 even when it is a leading zero, so v stays small; value is set only
    // on success.
    if (++n > 3) return 0;
  }
  value = v;
  return n;
}

}  // namespace

result<prefix> parse_prefix(std::string_view text) {
  const auto bad = [](std::string why) { return failure{failure_kind::usage, std::move(why)}; };
  const std::string shown = "'" + std::string(text) + "'";
  if (text.empty()) return bad("empty network prefix (expected A.B.C.D/N)");
  using status = dotted_scan::status;
  const dotted_scan d = scan_dotted(text);
  // Whatever follows four good parts, if not the slash, stands where the length should.
  if (d.parts >= 4 && d.st != status::ok)
    return bad("network prefix " + shown + ": the length is missing (expected A.B.C.D/N)");
  if (d.st == status::part_over_255)
    return bad("network prefix " + shown + ": octet " + std::string(d.part) + " is over 255");
  if (d.st != status::ok) return bad("network prefix " + shown + ": expected A.B.C.D/N");
  const std::uint32_t addr = d.address;
  std::size_t pos = d.end;
  if (pos >= text.size() || text[pos] != '/')
    return bad("network prefix " + shown + ": the length is missing (expected A.B.C.D/N)");
  ++pos;
  unsigned length = 0;
  const std::size_t n = read_number(text.substr(pos), length);
  // Refuses both "/" with no digits and text after the length, as in "/8x".
  if (n == 0 || pos + n != text.size()) return bad("network prefix " + shown + ": expected A.B.C.D/N");
  if (length > 32) return bad("network prefix " + shown + ": length " + std::to_string(length) + " is over 32");
  const std::uint32_t host = length == 32 ? 0 : 0xFFFFFFFFu >> length;
  if ((addr & host) != 0)
    return bad("network prefix " + shown + ": host bits are set (the network is " + dotted(addr & ~host) + "/" +
               std::to_string(length) + ")");
  return prefix{addr, length};
}

local_networks::local_networks() { set_ranges({address_range{0x0A000000u, 0x0AFFFFFFu}}); }

result<local_networks> local_networks::of(std::span<const prefix> prefixes) {
  if (prefixes.empty()) return failure{failure_kind::usage, "no local network given"};
  std::vector<address_range> r;
  r.reserve(prefixes.size());
  for (const prefix& p : prefixes) {
    const std::uint32_t host = p.length == 0 ? 0xFFFFFFFFu : p.length >= 32 ? 0 : 0xFFFFFFFFu >> p.length;
    // Host bits are cleared here, not refused as in parse_prefix.
    r.push_back({p.first & ~host, (p.first & ~host) | host});
  }
  std::sort(r.begin(), r.end(), [](const address_range& a, const address_range& b) { return a.first < b.first; });
  std::vector<address_range> merged;
  std::uint64_t total = 0;
  for (const address_range& a : r) {
    // Overlapping and adjacent ranges become one.
    if (!merged.empty() && std::uint64_t{a.first} <= std::uint64_t{merged.back().last} + 1) {
      merged.back().last = std::max(merged.back().last, a.last);
      continue;
    }
    merged.push_back(a);
  }
  // Summed after merging, so an address given twice counts once.
  for (const address_range& a : merged) total += a.size();
  // The limit also keeps every slot below 2^26, clear of child_bit and not_local.
  if (total > max_addresses)
    return failure{failure_kind::usage, "the local networks hold " + std::to_string(total) +
                                            " addresses, more than the " + std::to_string(max_addresses) +
                                            " (four /8 networks) that can be counted"};
  local_networks n;
  n.set_ranges(std::move(merged));
  return n;
}

bool local_networks::is_default() const {
  return ranges_.size() == 1 && ranges_[0].first == 0x0A000000u && ranges_[0].last == 0x0AFFFFFFu;
}

void local_networks::set_ranges(std::vector<address_range> merged) {
  // Back to an empty root table, which drops what the default constructor built.
  tables_.assign(256, not_local);
  ranges_ = std::move(merged);
  size_ = 0;
  for (const address_range& a : ranges_) {
    // The range as maximal aligned blocks, in ascending order, numbered on from
    // the slots of the ranges before it.
    std::uint64_t at = a.first;
    const std::uint64_t end = std::uint64_t{a.last} + 1;
    while (at < end) {
      unsigned length = 32;
      while (length > 0) {
        const std::uint64_t size = std::uint64_t{1} << (32 - (length - 1));
        if (at % size != 0 || at + size > end) break;
        --length;
      }
      add_block(static_cast<std::uint32_t>(at), length, static_cast<std::uint32_t>(size_));
      const std::uint64_t size = std::uint64_t{1} << (32 - length);
      at += size;
      size_ += size;
    }
  }
}

// The block must be aligned to its length and overlap none added before: a slot met on the way
// down would be taken for a child table's number.
void local_networks::add_block(std::uint32_t first, unsigned length, std::uint32_t slot) {
  // The table level that holds blocks of this length: 0 for /1-/8, 1 for /9-/16, ...
  const unsigned level = length == 0 ? 0 : (length - 1) / 8;
  std::size_t table = 0;
  for (unsigned l = 0; l < level; ++l) {
    const std::size_t i = table * 256 + ((first >> (24 - 8 * l)) & 0xFFu);
    if (tables_[i] == not_local) {
      const auto child = static_cast<std::uint32_t>(tables_.size() / 256);
      tables_[i] = child_bit | child;  // tables_ grows below: index again
      tables_.resize(tables_.size() + 256, not_local);
    }
    table = tables_[i] & ~child_bit;
  }
  // A block shorter than its level's entries covers several of them.
  const unsigned shift = 24 - 8 * level;  // addresses per entry: 2^shift
  const std::uint64_t entries = std::uint64_t{1} << (8 * (level + 1) - length);
  const std::size_t first_entry = (first >> shift) & 0xFFu;
  for (std::uint64_t k = 0; k < entries; ++k)
    tables_[table * 256 + first_entry + k] = slot + static_cast<std::uint32_t>(k << shift);
}

}  // namespace kavro

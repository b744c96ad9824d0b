// Exporters: the small table the record loop asks about each exporter whose flows
// it meets, made from the sampling rates (-s) and observation points (-e) the
// command line gives (count_choices.h): what their octets and packets are
// multiplied by, and at which interfaces, if any, they count.
//
// A router that samples 1 packet in N exports a flow N times too small, and the
// flow-tools format does not store N: the operator says it, per exporter or for
// all. A flow that crosses two exporting routers is in the inputs twice: counting
// only chosen exporters, or chosen interfaces of them, counts it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/count/count_choices.h"
#include "core/failure.h"
#include "ftio/fields.h"
#include "ftio/header.h"

namespace kavro {

// The fields the record loop reads for the table: the exporter's address, and
// the input and output interfaces, which every layout keeps side by side (read
// as one 32-bit word from the first); 0 for those a layout lacks, which
// exporter_table::lacks refuses before they would be read.
struct exporter_fields {
  std::size_t exaddr = 0, interfaces = 0;
  static exporter_fields of(const ft::record_layout& l);
};

// What the record loop saw of the table's exporters: which slots' exporters sent
// a flow, and, for those -e names interfaces of, which of these their flows
// passed, in or out. Each worker gathers its own, flags set without atomics,
// merged once the count is over: what tells a mistyped -e from one that saw its
// flows.
struct exporter_sightings {
  std::vector<std::uint8_t> slots;           // per slot, 1: a flow of its exporter was read
  std::vector<std::uint8_t> interface_bits;  // per slot, the bits of its interfaces passed (exporter_table::judge)
  // For each exporter with more interfaces named than a byte has bits: 2^16 bytes,
  // 1 at each interface a flow passed.
  std::vector<std::uint8_t> interfaces;

  // Adds what another counting saw (nothing, when it was never given a table's).
  void merge(const exporter_sightings& other);
};

class exporter_table {
 public:
  explicit exporter_table(const exporter_choice& choice);
  // The judges point into the table's own interface tables: moved, never copied.
  exporter_table(const exporter_table&) = delete;
  exporter_table& operator=(const exporter_table&) = delete;
  exporter_table(exporter_table&&) = default;
  exporter_table& operator=(exporter_table&&) = default;

  // Slots: one per exporter named by -s or -e, in ascending address order, then
  // one for every other exporter.
  std::size_t slots() const { return judges_.size(); }
  struct slot_facts {
    std::optional<std::uint32_t> exporter;  // none: the other exporters
    std::uint64_t rate = 1;
    bool observed = true;                   // its flows can count
    std::vector<std::uint16_t> interfaces;  // none: all of them
    std::string rate_option, point_option;  // the -s and the -e that name it, as given; "" for none
  };
  const slot_facts& facts(std::size_t slot) const { return facts_[slot]; }

  // Why a stream's records cannot be judged, naming the option that needs what
  // they lack: the exporter's address, or its interfaces. nullopt: they can.
  std::optional<std::string> lacks(const ft::header& h, const ft::record_layout& l) const;

  // What the table says of the flows of one exporter: their rate, and where they
  // count: at the interfaces whose bytes are not 0 in a table over the 2^16
  // interface indexes; with no such table, at all of them or at none (observed or
  // not). With at most 8 interfaces named, the byte of the k-th (ascending) has
  // bit k alone, so that what a run of flows passed is the OR of their bytes, in
  // a register; with more, a byte is 1, and the record loop marks each interface
  // a flow passed at passed_at in its exporter_sightings::interfaces.
  struct judge {
    static constexpr std::size_t no_place = std::numeric_limits<std::size_t>::max();
    std::uint64_t rate = 1;
    const std::uint8_t* interfaces = nullptr;
    bool observed = true;
    std::uint32_t slot = 0;
    std::size_t passed_at = no_place;

    // The bytes of the interfaces of a flow whose interfaces word (exporter_fields)
    // is `io`, ORed: not 0 when it passed an interface named.
    std::uint8_t named_at(std::uint32_t io) const { return interfaces[io & 0xFFFF] | interfaces[io >> 16]; }
  };
  // The judge of an exporter's flows: its own, or that of the other exporters.
  // Records come from one exporter in long runs (a file is often one router's):
  // the record loop asks once per run.
  const judge& judge_of(std::uint32_t exaddr) const { return judges_[slot_of(exaddr)]; }

  // What a counting saw of the exporters, none yet: no slot, no interface.
  exporter_sightings no_sightings() const;
  // The interfaces named for a slot's exporter that no flow of it passed, ascending.
  std::vector<std::uint16_t> unseen_interfaces(std::size_t slot, const exporter_sightings& seen) const;

 private:
  // Open addressing, at most half full: one probe as a rule.
  std::uint32_t slot_of(std::uint32_t exaddr) const {
    for (std::uint32_t h = static_cast<std::uint32_t>((std::uint64_t{exaddr} * 0x9E3779B97F4A7C15ull) >> shift_);;
         h = (h + 1) & cell_mask_) {
      const cell& c = cells_[h];
      if (c.slot == no_slot) return other_;
      if (c.key == exaddr) return c.slot;
    }
  }

  static constexpr std::uint32_t no_slot = 0xFFFFFFFFu;
  struct cell {
    std::uint32_t key = 0;
    std::uint32_t slot = no_slot;
  };

  std::vector<slot_facts> facts_;
  std::vector<judge> judges_;
  std::vector<cell> cells_;
  std::vector<std::uint8_t> interfaces_;  // 2^16 bytes per exporter with interfaces named
  std::size_t passed_bytes_ = 0;          // of exporter_sightings::interfaces
  unsigned shift_ = 63;
  std::uint32_t cell_mask_ = 1;
  std::uint32_t other_ = 0;
  std::string needs_exaddr_;      // the first option that needs the exporter's address, if any
  std::string needs_interfaces_;  // the first -e that names interfaces, if any
};

}  // namespace kavro

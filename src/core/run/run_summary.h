// What a run did, for -v: one line on standard error at the end of a run, and
// with -s or -e a line for each exporter after it; and the warnings of a count
// whose -s, -e or -n chose nothing that was there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/count/address_counter.h"
#include "core/count/exporters.h"

namespace kavro {

// What an exporter named by -s or -e, or all the others, contributed.
struct exporter_summary {
  exporter_table::slot_facts facts;
  std::uint64_t flows = 0;                       // counted
  bool seen = false;                             // a flow of it was read
  std::vector<std::uint16_t> unseen_interfaces;  // of facts.interfaces, those no flow of it passed
};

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
  std::size_t files_quarantined = 0;  // damaged, left out (--quarantine)
  std::size_t files_moved = 0;        // into the folder of --move-to or --quarantine
  std::size_t files_not_moved = 0;    // that were to be moved and were not
  double seconds = 0;
  std::optional<std::uint64_t> misdated;    // with --flow-time: flows counted on the run's day for a clock fault
  std::optional<std::uint64_t> retries;     // with --retries: the loads sent to the client again
  std::vector<exporter_summary> exporters;  // with -s or -e: the named ones ascending, then the others
};

// The addresses' share of a summary: how many, how many without a subscriber,
// and their octets and packets.
void add_addresses(run_summary& s, std::span<const address_node> nodes);

// "N flows read, N counted, N local addresses (N without a subscriber), ...", with
// --flow-time also "N misdated", with --retries "N retries".
std::string summary_line(const run_summary& s);

// One line per exporter of the summary: "exporter 192.0.2.1 (interfaces 1,2):
// rate 100, N flows counted" (or "rate 100, not observed" for one that -e leaves
// out), the others last ("other exporters: ...", or "all exporters: ..." when
// none is named).
std::vector<std::string> exporter_lines(const run_summary& s);

// The warnings of a count that read flows, for the options that choose what
// counts: a line for each exporter named by -s or -e that sent no flow read, one
// for each -e whose interfaces no flow of its exporter passed (some of them,
// named), and, when none counted, one that says so. None when no flow was read:
// a quiet hour tells nothing of the options. `networks`: -n was given.
std::vector<std::string> count_warnings(const run_summary& s, bool networks);

}  // namespace kavro

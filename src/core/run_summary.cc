/*
 * Adds address nodes to a run's totals and words the totals as one line. add_addresses only ever
 * adds, so spans can be passed one after another, but passing a node twice counts it twice.
 */
#include "core/run_summary.h"

#include <cstdio>

namespace kavro {

void add_addresses(run_summary& s, std::span<const address_node> nodes) {
  s.addresses += nodes.size();
  for (const address_node& n : nodes) {
    s.octets += n.octets;
    s.packets += n.packets;
    // The comparison adds 1 for an abon_id of 0, otherwise 0.
    s.without_subscriber += n.abon_id == 0;
  }
}

std::string summary_line(const run_summary& s) {
  char time_text[32];
  // Fixed to milliseconds, where std::to_string would print six decimals.
  std::snprintf(time_text, sizeof time_text, "%.3f", s.seconds);
  return std::to_string(s.flows_read) + " flows read, " + std::to_string(s.flows_counted) + " counted, " +
         std::to_string(s.addresses) + " local addresses (" + std::to_string(s.without_subscriber) +
         " without a subscriber), " + std::to_string(s.octets) + " octets, " + std::to_string(s.packets) +
         " packets, " + std::to_string(s.rows) + " rows and " + std::to_string(s.upserts) + " upserts written, " +
         std::to_string(s.files) + (s.files == 1 ? " file read, " : " files read, ") + time_text + " s";
}

}  // namespace kavro

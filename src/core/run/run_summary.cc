/*
 * Gathers the per-address counts of a run into its summary and turns that summary into lines of
 * text. Only add_addresses changes the summary; the other functions read it as it stands, so the
 * addresses have to be added before summary_line is called. Nothing is printed here: the lines go
 * back to the caller without a newline.
 */
#include "core/run/run_summary.h"

#include <cstdio>

#include "base/text.h"
#include "core/count/local_networks.h"

namespace kavro {

// Adds to what the summary already holds, so the nodes may come in several spans, but a node given
// twice counts twice.
void add_addresses(run_summary& s, std::span<const address_node> nodes) {
  s.addresses += nodes.size();
  for (const address_node& n : nodes) {
    s.octets += n.octets;
    s.packets += n.packets;
    // The comparison adds 1 for an abon_id of 0, which stands for no subscriber, and 0 otherwise.
    s.without_subscriber += n.abon_id == 0;
  }
}

std::string summary_line(const run_summary& s) {
  char time_text[32];
  std::snprintf(time_text, sizeof time_text, "%.3f", s.seconds);
  return std::to_string(s.flows_read) + " flows read, " + std::to_string(s.flows_counted) + " counted, " +
         std::to_string(s.addresses) + " local addresses (" + std::to_string(s.without_subscriber) +
         " without a subscriber), " + std::to_string(s.octets) + " octets, " + std::to_string(s.packets) +
         " packets, " + std::to_string(s.rows) + " rows and " + std::to_string(s.upserts) + " upserts written, " +
         std::to_string(s.files) + (s.files == 1 ? " file read, " : " files read, ") +
         (s.misdated ? std::to_string(*s.misdated) + " misdated, " : std::string()) +
         (s.retries ? std::to_string(*s.retries) + (*s.retries == 1 ? " retry, " : " retries, ") : std::string()) +
         time_text + " s";
}

std::vector<std::string> exporter_lines(const run_summary& s) {
  std::vector<std::string> lines;
  for (const exporter_summary& e : s.exporters) {
    std::string who;
    if (e.facts.exporter) {
      who = "exporter " + dotted(*e.facts.exporter);
      if (!e.facts.interfaces.empty()) {
        who += " (interfaces ";
        for (std::size_t i = 0; i < e.facts.interfaces.size(); ++i)
          who += (i == 0 ? "" : ",") + std::to_string(e.facts.interfaces[i]);
        who += ")";
      }
    } else {
      // An entry without an address stands for the exporters not named; when it is the only entry,
      // none was named.
      who = s.exporters.size() == 1 ? "all exporters" : "other exporters";
    }
    lines.push_back(who + ": rate " + std::to_string(e.facts.rate) +
                    (e.facts.observed
                         ? ", " + std::to_string(e.flows) + (e.flows == 1 ? " flow" : " flows") + " counted"
                         : ", not observed"));
  }
  return lines;
}

std::vector<std::string> count_warnings(const run_summary& s, bool networks) {
  std::vector<std::string> lines;
  if (s.flows_read == 0) return lines;
  bool observing = false;
  for (const exporter_summary& e : s.exporters) {
    observing = observing || !e.facts.observed;  // the others are left out only when -e is given
    if (!e.facts.exporter) continue;
    const std::string who = "exporter " + dotted(*e.facts.exporter);
    // With no flow from the exporter, its interfaces are not looked at, so it gets one warning,
    // not two.
    if (!e.seen) {
      const std::string& r = e.facts.rate_option;
      const std::string& p = e.facts.point_option;
      lines.push_back(r + (r.empty() || p.empty() ? "" : ", ") + p + ": no flow read is from " + who);
      continue;
    }
    if (e.unseen_interfaces.empty()) continue;
    std::string which;
    // Interfaces 1, 2 and 3 read "1, 2 or 3"; 1 and 2 read "1 or 2".
    for (std::size_t i = 0; i < e.unseen_interfaces.size(); ++i)
      which += (i == 0                                ? ""
                : i + 1 == e.unseen_interfaces.size() ? " or "
                                                      : ", ") +
               std::to_string(e.unseen_interfaces[i]);
    lines.push_back(e.facts.point_option + ": no flow read from " + who + " passed interface " + which);
  }
  // Without -n and with no exporter entries, no option narrowed the count, so a count of zero
  // gives no warning.
  if (s.flows_counted == 0 && (networks || !s.exporters.empty()))
    lines.push_back(std::to_string(s.flows_read) + (s.flows_read == 1 ? " flow" : " flows") +
                    " read, none counted: none is to or from a local address" +
                    (networks ? " (-n)" : " (10.0.0.0/8, without -n)") +
                    (observing ? " at an observation point (-e)" : ""));
  return lines;
}

}  // namespace kavro

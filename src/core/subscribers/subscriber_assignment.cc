/*
 * Walks the table in file order and writes abon_id into the node found for a local address, so
 * later duplicates overwrite earlier ones.
 */
#include "core/subscribers/subscriber_assignment.h"

namespace kavro {

void assign_subscribers(std::span<address_node> nodes, const address_index& index, const local_networks& nets,
                        const subscriber_table& table) {
  for (const subscriber_entry& e : table.entries) {
    if (!nets.contains(e.ip)) continue;
    if (const std::uint32_t k = index.find(e.ip); k != address_index::absent) nodes[k].abon_id = e.abon_id;
  }
}

}  // namespace kavro

// Giving counted addresses their subscribers: each node of the counter gets the
// abon_id of its address's last entry in the subscriber table.
#pragma once

#include <span>

#include "core/count/address_counter.h"
#include "core/count/address_index.h"
#include "core/count/local_networks.h"
#include "core/subscribers/subscriber_table.h"

namespace kavro {

// Gives each node the subscriber of its address's last table entry; nodes whose
// address has no entry keep theirs. Entries outside the local networks have no node.
void assign_subscribers(std::span<address_node> nodes, const address_index& index, const local_networks& nets,
                        const subscriber_table& table);

}  // namespace kavro

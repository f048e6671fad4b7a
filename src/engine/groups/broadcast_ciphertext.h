// The ciphertext a tracked relay broadcast hands to a per-member fan-out:
// the broadcast's own message id goes with every copy.
#pragma once

#include <string_view>

#include "engine/groups/group_records.h"
#include "group_mesh/relay_broadcasts.h"

namespace velkor::engine {

GroupCiphertext ciphertext_of(std::string_view message_id, const group_mesh::RelayBroadcastEntry& entry);

}  // namespace velkor::engine

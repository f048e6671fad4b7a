// Turning a group's leaves into user ids: the roster walk (proof required,
// failures logged and counted), the proven members by leaf (proof
// required, failures skipped silently) and the leaves claiming a user id
// (no proof). Pure functions over the group's current tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/ratchet_tree.h"
#include "platform/mls/tree_math.h"

namespace velkor::mls {

// The identity of a basic credential; empty for any other kind.
ByteView credential_identity(const platform::mls::Credential& credential);

// User ids of the leaves that prove their identity, in leaf order; each
// failing leaf is logged (WARN, fields group_id and error) and counted
// into `unproven`, which saturates.
std::vector<std::string> roster_members(const platform::mls::RatchetTree& tree, std::string_view group_id,
                                        std::uint32_t& unproven);

// (leaf index, user id) of every leaf that proves its identity.
std::vector<std::pair<platform::mls::LeafIndex, std::string>> proven_member_leaves(
    const platform::mls::RatchetTree& tree);

// Every leaf whose credential identity is exactly `user_id`, in leaf order.
std::vector<platform::mls::LeafIndex> member_leaves_of(const platform::mls::RatchetTree& tree,
                                                       std::string_view user_id);

}  // namespace velkor::mls

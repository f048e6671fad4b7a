// Integrity checks of a ratchet tree received from outside (RFC 9420
// sections 7.9.2 and 12.4.3.1): parent-hash validity of every parent node,
// valid leaves, well-formed unmerged-leaf lists and unique keys.
// Stateless functions.
#pragma once

#include <expected>
#include <span>

#include "platform/base/bytes.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/ratchet_tree.h"

namespace velkor::platform::mls {

// Whether node `x` lies in the subtree rooted at `root`.
bool in_subtree(NodeIndex x, NodeIndex root);

// Every non-blank parent node has exactly one descendant whose parent hash
// chains to it (section 7.9.2). ProtocolViolation otherwise.
std::expected<void, MlsLibError> verify_parent_hashes(const RatchetTree& tree);

// Every leaf valid in the group (signature over the group id and its
// index, capabilities against the group extensions), every unmerged leaf a
// non-blank descendant listed by all non-blank nodes between, HPKE keys
// unique over all nodes and signature keys unique over all leaves.
std::expected<void, MlsLibError> verify_tree_integrity(const RatchetTree& tree, ByteView group_id,
                                                       std::span<const Extension> group_extensions);

}  // namespace velkor::platform::mls

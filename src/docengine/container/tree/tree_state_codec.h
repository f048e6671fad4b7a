// The stored form of a tree container's state: every node, alive or deleted,
// with its parent, position and last move. Pure functions.
//
// Layout: peer table, then a record of 4 fields: node_id_table (peer_idx,
// counter: DeltaRle), nodes (parent_code, last_move_peer_idx,
// last_move_counter, last_move_lamport_minus_counter: DeltaRle; position_idx:
// plain LEB128 count and values), the position arena of the sorted unique
// positions, and an empty reserved byte string. Alive nodes come first, then
// deleted ones; a parent's children are listed before their own children.
// parent_code is 0 for the root, 1 for the deleted root, row + 2 for a node.
#pragma once

#include <cstddef>
#include <expected>

#include "docengine/common/container_idx.h"
#include "docengine/common/sorv_error.h"
#include "docengine/container/tree/tree_state.h"
#include "docengine/encoding/block_limits.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

// What one stored tree state may expand its positions into: a state written
// by the engine holds at most a few bytes per node, so 16 MiB leaves room for
// millions of nodes while a crafted arena whose rows keep extending the
// previous position cannot grow quadratically.
inline constexpr std::size_t kMaxTreeStatePositionBytes = std::size_t{16} << 20;
inline constexpr PositionArenaBudget kTreeStatePositionBudget{SIZE_MAX, kMaxTreeStatePositionBytes};

void encode_tree_state(const TreeState& state, Bytes& out);

// Errors are DecodeError texts beginning "Decode tree state failed" (position
// arena failures keep the arena's own text). Parents must come before their
// children, node ids and sibling positions must be unique.
std::expected<TreeState, SorvError> decode_tree_state(ContainerIdx idx, PeerID peer, ByteView state_part,
                                                      PositionArenaBudget budget = kTreeStatePositionBudget);

}  // namespace velkor::docengine

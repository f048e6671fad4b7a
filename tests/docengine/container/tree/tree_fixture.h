// Small builders for tree tests: positions, placements and raw tree ops.
// Header-only test helper.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>

#include "docengine/container/tree/node_position.h"
#include "docengine/oplog/tree_op.h"

namespace velkor::docengine::tree_test {

inline FractionalIndex fi(std::initializer_list<std::uint8_t> bytes) { return FractionalIndex(Bytes(bytes)); }

inline NodePosition at(std::initializer_list<std::uint8_t> bytes, Lamport lamport = 0, PeerID peer = 0) {
  return NodePosition{fi(bytes), IdLp{peer, lamport}};
}

// A position after `n` others: 0x80 followed by n as one byte.
inline FractionalIndex nth(std::uint8_t n) { return fi({0x80, n}); }

inline std::shared_ptr<const TreeOp> create_op(TreeID target, std::optional<TreeID> parent, FractionalIndex pos) {
  return std::make_shared<const TreeOp>(TreeOp{TreeOp::Create{target, parent, std::move(pos)}});
}
inline std::shared_ptr<const TreeOp> move_op(TreeID target, std::optional<TreeID> parent, FractionalIndex pos) {
  return std::make_shared<const TreeOp>(TreeOp{TreeOp::Move{target, parent, std::move(pos)}});
}
inline std::shared_ptr<const TreeOp> delete_op(TreeID target) {
  return std::make_shared<const TreeOp>(TreeOp{TreeOp::Delete{target}});
}

}  // namespace velkor::docengine::tree_test

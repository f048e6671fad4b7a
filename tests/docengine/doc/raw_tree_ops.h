// Tree edits for document tests: no tree handler exists, so tests commit raw
// tree ops through a transaction. Header-only test helper.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <memory>

#include "docengine/arena/shared_arena.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/transaction.h"
#include "docengine/state/doc_state.h"

namespace velkor::docengine::testing {

inline FractionalIndex tree_position(std::uint8_t n) { return FractionalIndex(Bytes{0x80, n}); }

// The root tree `name`, with a state.
inline ContainerIdx attach_tree_root(const SorvDoc& doc, std::string_view name = "tree") {
  const ContainerID id = ContainerID::root(name, ContainerType::kTree);
  doc.with_state([&](DocState& state) { EXPECT_TRUE(state.store().ensure_container_state(id).has_value()); });
  const auto idx = doc.block()->arena->register_container(id);
  if (!idx) throw InternalFault("a tree root should register");
  return *idx;
}

// One raw op in its own commit.
inline std::expected<void, SorvError> apply_tree_op(const SorvDoc& doc, ContainerIdx tree, TreeOp op) {
  const auto ran = doc.with_txn([&](Transaction& txn) {
    return txn.apply_local_op(tree, OpContent::Tree(std::make_shared<const TreeOp>(std::move(op))), EventHint::Tree{},
                              doc);
  });
  doc.commit();
  return ran;
}

// Creates a node (its id is the op's) and returns it.
inline TreeID create_tree_node(const SorvDoc& doc, ContainerIdx tree, std::optional<TreeID> parent, std::uint8_t pos) {
  const TreeID target{doc.peer_id(), doc.oplog_vv().get(doc.peer_id())};
  EXPECT_TRUE(apply_tree_op(doc, tree, TreeOp{TreeOp::Create{target, parent, tree_position(pos)}}).has_value());
  return target;
}

template <typename F>
auto with_tree_state(const SorvDoc& doc, ContainerIdx tree, F&& f) {
  return doc.with_state([&](DocState& state) {
    const TreeState* t = state.store().get_or_create_state_mut(tree).tree();
    if (t == nullptr) throw InternalFault("the tree root has no tree state");
    return f(*t);
  });
}

}  // namespace velkor::docengine::testing

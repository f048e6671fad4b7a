// Tree edits for document tests: no tree handler exists, so tests commit raw
// tree ops through a transaction. Header-only test helper.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/container/tree/tree_move_index.h"
#include "docengine/container/tree/tree_state.h"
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

// The event items a local op gives, read from the state before it applies:
// a place is its parent and the index among the siblings it lands between (a
// local op is Lamport-newest, so it goes after equal positions). Entering
// or leaving the deleted area makes a Delete or a Create; a cyclic move
// fails and gives none. Nodes created inside the deleted area stay silent.
inline std::vector<TreeDiffItem> local_tree_event_items(const TreeState& state, const TreeOp& op) {
  const TreeID target = op.target();
  const std::optional<TreeParentId> old_parent =
      state.contains(target) ? std::optional(state.node(target)->parent) : std::nullopt;
  const bool was_alive = old_parent && state.is_parent_alive(*old_parent);
  std::optional<TreeExternalDiff> action;
  if (std::holds_alternative<TreeOp::Delete>(op.action)) {
    if (was_alive) action = TreeExternalDiff::remove(*old_parent, *state.index_of_node(target));
  } else {
    const TreeParentId parent = tree_op_parent(op);
    const FractionalIndex position = *tree_op_position(op);
    if (state.is_ancestor_of(target, parent)) return {};
    std::size_t index = 0;
    for (const TreeNodeEntry& e : state.nodes_under(parent)) {
      if (e.parent == parent && e.id != target && e.position <= position) ++index;
    }
    const bool alive = state.is_parent_alive(parent);
    if (was_alive && alive) {
      action = TreeExternalDiff::move(parent, index, position, *old_parent, *state.index_of_node(target));
    } else if (was_alive) {
      action = TreeExternalDiff::remove(*old_parent, *state.index_of_node(target));
    } else if (alive) {
      if (old_parent && !state.nodes_under(TreeParentId::node(target)).empty()) {
        throw InternalFault("the test helper does not revive subtrees");
      }
      action = TreeExternalDiff::create(parent, index, position);
    }
  }
  if (!action) return {};
  return {TreeDiffItem{target, std::move(*action)}};
}

// One raw op in its own commit, with the event items a tree handler would give.
inline std::expected<void, SorvError> apply_tree_op(const SorvDoc& doc, ContainerIdx tree, TreeOp op) {
  const auto ran = doc.with_txn([&](Transaction& txn) {
    std::vector<TreeDiffItem> items = doc.with_state([&](DocState& state) {
      const TreeState* t = state.store().get_or_create_state_mut(tree).tree();
      if (t == nullptr) throw InternalFault("the tree root has no tree state");
      return local_tree_event_items(*t, op);
    });
    return txn.apply_local_op(tree, OpContent::Tree(std::make_shared<const TreeOp>(std::move(op))),
                              EventHint::Tree{std::move(items)}, doc);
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

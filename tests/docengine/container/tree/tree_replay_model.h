// A plain model of concurrent tree editing for tests: ops replayed in
// (Lamport, peer) order, each skipped when it would make its target its own
// ancestor; and an events shadow that applies external diffs by index.
// Header-only test helper.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docengine/container/tree/tree_move_index.h"
#include "docengine/container/tree/tree_state.h"

namespace velkor::docengine::tree_test {

// The id does two jobs in the replay: peer and counter decide whether a version includes the op,
// and lamport and peer decide when it runs.
struct SimOp {
  IdFull id;
  std::shared_ptr<const TreeOp> op;
};

struct ModelNode {
  TreeParentId parent = TreeParentId::root();
  std::optional<FractionalIndex> position;
  // The id of the last op that took effect. An op skipped as cyclic leaves it, like the parent and
  // position, as it was.
  IdFull last_move;
};

// Rebuilds the tree from nothing for the version `v`: keep the ops that `v` includes, sort them,
// then apply them one by one. The order of `all` has no effect as long as no two ops share both
// lamport and peer.
inline std::map<TreeID, ModelNode> replay_model(const std::vector<SimOp>& all, const VersionVector& v) {
  std::vector<const SimOp*> ops;
  for (const SimOp& op : all) {
    // The pointers refer into `all`, which stays unchanged for the whole call, so no op is copied.
    if (version_includes(v, op.id.peer, op.id.counter)) ops.push_back(&op);
  }
  std::sort(ops.begin(), ops.end(), [](const SimOp* a, const SimOp* b) {
    // Lamport first, peer as the tie-break: (5, peer 1) runs before (5, peer 2), and both run
    // before (6, peer 1).
    return a->id.lamport != b->id.lamport ? a->id.lamport < b->id.lamport : a->id.peer < b->id.peer;
  });
  std::map<TreeID, ModelNode> nodes;
  for (const SimOp* op : ops) {
    const TreeID target = op->op->target();
    const TreeParentId parent = tree_op_parent(*op->op);
    bool cyclic = false;
    // Climbs from the new parent towards a root. With B under A, an op that moves A under B visits
    // B, then A, which is the target, so the op is skipped. The climb ends because accepted moves
    // keep the map free of cycles.
    for (TreeParentId p = parent; p.is_node();) {
      if (p.node_id() == target) {
        cyclic = true;
        break;
      }
      const auto it = nodes.find(p.node_id());
      // A parent that no applied op has placed ends the chain, and the move counts as acyclic.
      if (it == nodes.end()) break;
      p = it->second.parent;
    }
    if (!cyclic) nodes[target] = ModelNode{parent, tree_op_position(*op->op), op->id};
  }
  return nodes;
}

inline void expect_state_matches(const TreeState& state, const std::map<TreeID, ModelNode>& model,
                                 const std::string& where) {
  // Equal sizes, together with finding each model id below, prove that both sides hold the same
  // set of nodes.
  ASSERT_EQ(state.node_count(), model.size()) << where;
  for (const auto& [id, m] : model) {
    const TreeNodeRecord* rec = state.node(id);
    ASSERT_NE(rec, nullptr) << where << " " << id.debug_string();
    EXPECT_EQ(rec->parent, m.parent) << where << " " << id.debug_string();
    EXPECT_EQ(rec->position, m.position) << where << " " << id.debug_string();
    EXPECT_EQ(rec->last_move, m.last_move) << where << " " << id.debug_string();
  }
  state.check_invariants();
}

// What a listener that only sees events believes: each visible parent's children in order.
class EventShadow {
 public:
  explicit EventShadow(const TreeState& state) { apply(state.to_diff(), "initial"); }

  void apply(const TreeDiff& diff, const std::string& where) {
    for (const TreeDiffItem& item : diff.diff) {
      const TreeExternalDiff& a = item.action;
      // The old place is emptied before the new one is filled, so `a.index` counts positions
      // without the target. Moving A to the end of [A, B, C] removes index 0, leaving [B, C], and
      // then inserts at 2.
      if (a.kind != TreeExternalDiff::Kind::Create) remove(item.target, a.old_parent, a.old_index, where);
      // A deleted node takes its subtree out of sight with it.
      if (a.kind == TreeExternalDiff::Kind::Delete) drop_subtree(item.target);
      if (a.kind != TreeExternalDiff::Kind::Delete) {
        std::vector<TreeID>& kids = children_[a.parent];
        // An index equal to the size is valid and appends.
        ASSERT_LE(a.index, kids.size()) << where << " " << item.debug_string();
        kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(a.index), item.target);
      }
    }
  }

  // Every visible parent's children as the state lists them.
  void expect_matches(const TreeState& state, const std::string& where) const {
    std::map<TreeParentId, std::vector<TreeID>> seen;
    for (const TreeNodeEntry& e : state.nodes_under(TreeParentId::root())) seen[e.parent].push_back(e.id);
    std::map<TreeParentId, std::vector<TreeID>> shadow;
    for (const auto& [parent, kids] : children_) {
      // Removing a last child leaves an empty list behind, while `seen` has no entry for a
      // childless parent. Without this filter the two sizes would differ.
      if (!kids.empty()) shadow[parent] = kids;
    }
    ASSERT_EQ(shadow.size(), seen.size()) << where;
    for (const auto& [parent, kids] : seen) {
      const auto it = shadow.find(parent);
      ASSERT_NE(it, shadow.end()) << where << " " << parent.debug_string();
      EXPECT_EQ(it->second, kids) << where << " " << parent.debug_string();
    }
  }

 private:
  void remove(TreeID target, const TreeParentId& parent, std::size_t index, const std::string& where) {
    std::vector<TreeID>& kids = children_[parent];
    ASSERT_LT(index, kids.size()) << where << " " << target.debug_string();
    // Checking the id as well as the range catches an old index that is valid but points at a
    // sibling.
    ASSERT_EQ(kids[index], target) << where;
    kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(index));
  }

  void drop_subtree(TreeID top) {
    std::vector<TreeID> stack{top};
    while (!stack.empty()) {
      const TreeID id = stack.back();
      stack.pop_back();
      const auto it = children_.find(TreeParentId::node(id));
      if (it == children_.end()) continue;
      // The children are copied to the stack before the erase, which destroys the list they come
      // from.
      stack.insert(stack.end(), it->second.begin(), it->second.end());
      children_.erase(it);
    }
  }

  // Lists are keyed by parent, so a moved node keeps its own children without any rewrite; a
  // delete has to drop them explicitly.
  std::map<TreeParentId, std::vector<TreeID>> children_;
};

}  // namespace velkor::docengine::tree_test

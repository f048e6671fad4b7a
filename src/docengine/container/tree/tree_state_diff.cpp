// Applying internal tree diffs to a TreeState, with or without building the
// external diff events carry.
#include <utility>

#include "docengine/container/tree/tree_state.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Checkout items come from the move index's own replay and are consistent.
// Items of the other modes come straight from ops a peer sent: a linear chain
// may hold a cyclic move or name a missing parent, so they are checked as
// an import's are (an honest chain passes the checks its author made).
bool checks_moves(DiffMode mode) { return mode != DiffMode::Checkout; }

void must_move(TreeState& state, const TreeDeltaItem& item) {
  if (!state.move_node(item.target, item.action.parent, item.last_effective_move_op_id, item.action.position, false)) {
    throw InternalFault("called `Result::unwrap()` on an `Err` value");
  }
}

std::size_t sibling_index(const TreeState& state, TreeID id) {
  const std::optional<std::size_t> index = state.index_of_node(id);
  if (!index) throw InternalFault("called `Option::unwrap()` on a `None` value");
  return *index;
}

}  // namespace

void TreeState::apply_diff(const std::vector<TreeDeltaItem>& items, DiffMode mode) {
  for (const TreeDeltaItem& item : items) {
    switch (item.action.kind) {
      case TreeDeltaAction::Kind::Create:
      case TreeDeltaAction::Kind::Move:
        // A failed check skips the item.
        (void)move_node(item.target, item.action.parent, item.last_effective_move_op_id, item.action.position,
                        checks_moves(mode));
        break;
      case TreeDeltaAction::Kind::Delete:
      case TreeDeltaAction::Kind::MoveInDelete: must_move(*this, item); break;
      case TreeDeltaAction::Kind::UnCreate: uncreate_node(item.target); break;
    }
  }
}

TreeDiff TreeState::apply_diff_and_convert(const std::vector<TreeDeltaItem>& items, DiffMode mode) {
  TreeDiff out;
  const auto report = [&](TreeID target, TreeExternalDiff action) { out.diff.push_back({target, std::move(action)}); };
  for (const TreeDeltaItem& item : items) {
    const TreeID target = item.target;
    switch (item.action.kind) {
      case TreeDeltaAction::Kind::Create:
      case TreeDeltaAction::Kind::Move: {
        const TreeNodeRecord* before = node(target);
        if (before == nullptr && item.action.kind == TreeDeltaAction::Kind::Move) {
          throw InternalFault("called `Option::unwrap()` on a `None` value");
        }
        const bool was_alive = before != nullptr && is_node_alive(target);
        const TreeParentId old_parent = before != nullptr ? before->parent : TreeParentId::root();
        const std::size_t old_index = was_alive ? index_of_node(target).value_or(0) : 0;
        if (!move_node(target, item.action.parent, item.last_effective_move_op_id, item.action.position,
                       checks_moves(mode))) {
          continue;
        }
        // The deleted area is invisible: entering it is a deletion, leaving it a creation.
        if (is_node_alive(target)) {
          const std::size_t index = sibling_index(*this, target);
          FractionalIndex position = item.action.position ? *item.action.position : default_fractional_index();
          // A checkout's Create items also bring back the descendants of a
          // revived node, one by one, though the state already holds them there.
          if (was_alive && item.action.kind == TreeDeltaAction::Kind::Move) {
            report(target, TreeExternalDiff::move(item.action.parent, index, std::move(position), old_parent,
                                                  old_index));
          } else {
            report(target, TreeExternalDiff::create(item.action.parent, index, std::move(position)));
            // Items from fed ops carry no such expansion: the subtree that
            // becomes visible with the node is reported here, parents first.
            if (!was_alive && mode != DiffMode::Checkout) {
              for (TreeNodeEntry& e : nodes_under(TreeParentId::node(target))) {
                report(e.id, TreeExternalDiff::create(e.parent, e.index, std::move(e.position)));
              }
            }
          }
        } else if (was_alive) {
          report(target, TreeExternalDiff::remove(old_parent, old_index));
        }
        break;
      }
      case TreeDeltaAction::Kind::UnCreate:
        if (contains(target) && is_node_alive(target)) {
          report(target, TreeExternalDiff::remove(node(target)->parent, sibling_index(*this, target)));
        }
        uncreate_node(target);
        break;
      case TreeDeltaAction::Kind::Delete:
        if (contains(target) && is_node_alive(target)) {
          report(target, TreeExternalDiff::remove(node(target)->parent, sibling_index(*this, target)));
        }
        must_move(*this, item);
        break;
      case TreeDeltaAction::Kind::MoveInDelete: must_move(*this, item); break;
    }
  }
  return out;
}

TreeDiff TreeState::to_diff() const {
  TreeDiff out;
  for (TreeNodeEntry& e : nodes_under(TreeParentId::root())) {
    out.diff.push_back({e.id, TreeExternalDiff::create(e.parent, e.index, std::move(e.position))});
  }
  return out;
}

}  // namespace velkor::docengine

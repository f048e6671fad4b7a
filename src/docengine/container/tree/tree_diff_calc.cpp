/*
 * Produces the items that take a tree from one version to another. A pass runs start_tracking,
 * then apply_change per op, then calculate_diff. In History mode the fed ops are dropped and the
 * move index is replayed from one version to the other; in the other modes the fed ops become the
 * items, unless their Lamport times show that they do not simply extend the start version. During
 * a replay the index reports each retreated or applied move to CheckoutDiffPass, which compares
 * the node's parent before and after to choose the kind of item.
 */
#include "docengine/container/tree/tree_diff_calc.h"

#include <algorithm>
#include <optional>

#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {

namespace {

// The result refers into the argument, so it is valid only as long as that optional is.
const FractionalIndex& position_or_fault(const std::optional<FractionalIndex>& position) {
  if (!position) throw InternalFault("called `Option::unwrap()` on a `None` value");
  return *position;
}

// The largest Lamport time among the history's ops that `version` holds.
std::optional<Lamport> last_lamport_in(const TreeOpHistory& history, const VersionVector& version) {
  const TreeOpHistory::Ops& ops = history.ops();
  // The ops are walked from the newest down, so the first one the version holds has the largest
  // Lamport time.
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    if (version_includes(version, it->first.peer, it->second.counter)) return it->first.lamport;
  }
  return std::nullopt;
}

// The children cache and the items of one pass. The cache is built when a
// subtree first has to be expanded (most passes only move nodes between
// visible parents and never need it), then kept in step.
class CheckoutDiffPass {
 public:
  explicit CheckoutDiffPass(const TreeMoveIndex& index) : index_(index) {}

  // Runs after the index has dropped the record: parent_of already gives the earlier placement,
  // and the one being left has to come from the removed op. Example: a node created under Root at
  // L1 and deleted at L2. Retreating L2 finds old parent Deleted and current parent Root, so it
  // gives a Create and expands the subtree.
  void on_retreat(const TreeMoveRecord& removed) {
    // A move without effect never placed the node, so taking it back changes nothing visible.
    if (!removed.effective) return;
    const TreeID target = removed.target();
    const TreeParentOf now = index_.parent_of(target);
    const TreeParentId old_parent = tree_op_parent(*removed.op);
    // Still correct with the record gone: an effective move never puts a node below itself, so the
    // walk up from the old parent does not pass through the target.
    const bool old_deleted = index_.is_parent_deleted(old_parent);
    const bool new_deleted = index_.is_parent_deleted(now.parent);
    move_child(target, old_parent, now.parent);
    // Tested before the deleted cases, because a node with no effective move left has to be
    // uncreated whether its old parent was visible or deleted.
    if (now.parent.kind() == TreeParentId::Kind::Unexist) {
      items_.push_back({target, TreeDeltaAction::uncreate(), now.id});
    } else if (old_deleted && new_deleted) {
      items_.push_back({target, TreeDeltaAction::move_in_delete(now.parent, now.position), now.id});
    } else if (old_deleted) {
      items_.push_back({target, TreeDeltaAction::create(now.parent, position_or_fault(now.position)), now.id});
      expand_subtree(target);
    } else if (new_deleted) {
      items_.push_back({target, TreeDeltaAction::remove(now.parent, now.position), now.id});
    } else {
      items_.push_back({target, TreeDeltaAction::move(now.parent, position_or_fault(now.position)), now.id});
    }
  }

  // Runs after the index has taken the record, which is why the earlier parent is handed in as
  // `before`. For a node under Root, applying its deletion finds a visible old parent and a
  // deleted new one, so the item is a Delete under Deleted without a position.
  void on_apply(const TreeMoveRecord& applied, const TreeParentId& before) {
    if (!applied.effective) return;
    const TreeID target = applied.target();
    const TreeParentId new_parent = tree_op_parent(*applied.op);
    const std::optional<FractionalIndex> position = tree_op_position(*applied.op);
    const bool new_deleted = index_.is_parent_deleted(new_parent);
    // A node that was never placed and one inside a deleted subtree are alike here: neither is
    // visible, so a visible new parent calls for a Create and not a Move.
    const bool was_hidden =
        before.kind() == TreeParentId::Kind::Unexist || index_.is_parent_deleted(before);
    // Has to come before expand_subtree, which reads the children cache and expects it to match
    // the index.
    move_child(target, before, new_parent);
    if (was_hidden && new_deleted) {
      items_.push_back({target, TreeDeltaAction::move_in_delete(new_parent, position), applied.id()});
    } else if (was_hidden) {
      items_.push_back({target, TreeDeltaAction::create(new_parent, position_or_fault(position)), applied.id()});
      expand_subtree(target);
    } else if (new_deleted) {
      items_.push_back({target, TreeDeltaAction::remove(new_parent, position), applied.id()});
    } else {
      items_.push_back({target, TreeDeltaAction::move(new_parent, position_or_fault(position)), applied.id()});
    }
  }

  std::vector<TreeDeltaItem> take_items() { return std::move(items_); }

 private:
  const TreeParentToChildrenCache& children() {
    if (!children_) {
      children_.emplace();
      // Built from the index as it stands at the first call, with the current move already taken
      // in. Nodes without an effective placement are left out.
      index_.for_each_node([&](const TreeMoveIndex::NodeMoves& moves) {
        const TreeParentId parent = index_.parent_id_of(moves.id);
        if (parent.kind() != TreeParentId::Kind::Unexist) (*children_)[parent].insert(moves.id);
      });
    }
    return *children_;
  }

  void move_child(TreeID target, const TreeParentId& old_parent, const TreeParentId& new_parent) {
    // Without a cache there is nothing to update; a later build reads the index, which already has
    // this move.
    if (!children_) return;
    TreeParentToChildrenCache& children = *children_;
    if (old_parent.kind() != TreeParentId::Kind::Unexist) {
      const auto set = children.find(old_parent);
      // If the node is not in its old parent's set, all sets are searched for it, and finding it
      // in none is a fault.
      if (set == children.end() || set->second.erase(target) == 0) {
        bool removed = false;
        for (auto& [parent, kids] : children) {
          if (kids.erase(target) > 0) {
            removed = true;
            break;
          }
        }
        if (!removed) {
          throw InternalFault("tree node " + target.debug_string() + " is in no children set (old parent " +
                              old_parent.debug_string() + ", new parent " + new_parent.debug_string() + ")");
        }
      }
    }
    children[new_parent].insert(target);
  }

  // The descendants of a node that has just become visible, parents first.
  void expand_subtree(TreeID node) {
    // Siblings are emitted together before any of them is expanded. If N has children A and B, and
    // A has A1, the items are A, B, A1: B is popped first and has none, then A gives A1. A
    // parent's Create thus precedes those of its children.
    std::vector<TreeID> stack{node};
    while (!stack.empty()) {
      const TreeID m = stack.back();
      stack.pop_back();
      const std::vector<TreeChildOf> kids = index_.children_of(TreeParentId::node(m), children());
      for (const TreeChildOf& child : kids) {
        items_.push_back({child.id, TreeDeltaAction::create(TreeParentId::node(m), position_or_fault(child.position)),
                          child.last_move});
      }
      for (const TreeChildOf& child : kids) stack.push_back(child.id);
    }
  }

  const TreeMoveIndex& index_;
  std::optional<TreeParentToChildrenCache> children_;
  std::vector<TreeDeltaItem> items_;
};

}  // namespace

// Looks at the op alone, not at where the node was: a Move stays a Move even if the target is
// deleted at that point.
TreeDeltaItem tree_item_from_op(const TreeOp& op, IdFull id) {
  if (const auto* c = std::get_if<TreeOp::Create>(&op.action)) {
    return {c->target, TreeDeltaAction::create(TreeParentId::from_op_parent(c->parent), c->position), id};
  }
  if (const auto* m = std::get_if<TreeOp::Move>(&op.action)) {
    return {m->target, TreeDeltaAction::move(TreeParentId::from_op_parent(m->parent), m->position), id};
  }
  return {op.target(), TreeDeltaAction::remove(TreeParentId::deleted(), std::nullopt), id};
}

void TreeDiffCalculator::start_tracking(DiffMode mode) {
  // Drops items left from an earlier pass, which would otherwise join this one.
  items_.clear();
  switch (mode) {
    case DiffMode::Checkout:
    case DiffMode::Import: mode_ = ModeWord::History; break;
    case DiffMode::ImportGreaterUpdates: mode_ = ModeWord::ImportGreaterUpdates; break;
    case DiffMode::Linear: mode_ = ModeWord::Linear; break;
  }
}

void TreeDiffCalculator::apply_change(const TreeOp& op, IdFull id) {
  if (mode_ == ModeWord::History) return;
  items_.push_back(tree_item_from_op(op, id));
}

TreeDiffCalculator::Result TreeDiffCalculator::calculate_diff(TreeOpHistory& history, const VersionVector& from,
                                                              const VersionVector& to) {
  if (mode_ != ModeWord::History) {
    std::vector<TreeDeltaItem> items = std::move(items_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly for the next
    // pass.
    items_.clear();
    // A linear chain is already in this order; a range fed as Linear that
    // holds concurrent ops (a rebuild from the empty version) needs it.
    std::stable_sort(items.begin(), items.end(), [](const TreeDeltaItem& a, const TreeDeltaItem& b) {
      const IdFull& x = a.last_effective_move_op_id;
      const IdFull& y = b.last_effective_move_op_id;
      return x.lamport != y.lamport ? x.lamport < y.lamport : x.peer < y.peer;
    });
    // Fed ops extend the start version's replay only when none of them is
    // Lamport-older than an op it already holds; a late older op changes
    // which later moves take effect, so the history replays them all.
    const std::optional<Lamport> last = last_lamport_in(history, from);
    // The comparison is strict. If the start version's newest op is at L5, fed ops at L6 and L7
    // extend it, while one at L4 or L5 sends the whole diff to the history. With no op in the
    // start version, or no fed item, the test holds.
    const bool extends = !last || std::all_of(items.begin(), items.end(), [&](const TreeDeltaItem& item) {
                           return item.last_effective_move_op_id.lamport > *last;
                         });
    if (extends) {
      return {TreeDelta{std::move(items)},
              mode_ == ModeWord::Linear ? DiffMode::Linear : DiffMode::ImportGreaterUpdates};
    }
  }
  // Fed items, if there were any, are discarded here; the replay derives the complete list again.
  return {tree_checkout_diff(history, from, to), DiffMode::Checkout};
}

TreeDelta tree_checkout_diff(TreeOpHistory& history, const VersionVector& from, const VersionVector& to) {
  {
    // Brings the index to the start version without an observer, so the moves on the way there
    // give no items. The lock ends with the block, before it is taken again below.
    auto index = history.index().lock();
    index->checkout(history, from);
  }
  auto index = history.index().lock();
  if (platform::log::enabled()) platform::log::info("sorv_internal::history_cache", "checkout_diff");
  // The pass keeps a reference to the locked index, and the callbacks capture the pass by
  // reference; all are used only while this lock is held.
  CheckoutDiffPass pass(*index);
  const TreeMoveIndex::Observer observer{
      [&](const TreeMoveRecord& r) { pass.on_retreat(r); },
      [&](const TreeMoveRecord& r, const TreeParentId& before) { pass.on_apply(r, before); },
  };
  index->checkout(history, to, &observer);
  return TreeDelta{pass.take_items()};
}

}  // namespace velkor::docengine

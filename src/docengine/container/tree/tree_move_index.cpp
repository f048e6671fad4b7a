#include "docengine/container/tree/tree_move_index.h"

#include <algorithm>

#include "docengine/container/tree/tree_op_history.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kTreeHistoryLogTarget = "sorv_internal::history_cache";

}  // namespace

TreeParentId tree_op_parent(const TreeOp& op) {
  if (const auto* c = std::get_if<TreeOp::Create>(&op.action)) return TreeParentId::from_op_parent(c->parent);
  if (const auto* m = std::get_if<TreeOp::Move>(&op.action)) return TreeParentId::from_op_parent(m->parent);
  return TreeParentId::deleted();
}

std::optional<FractionalIndex> tree_op_position(const TreeOp& op) {
  if (const auto* c = std::get_if<TreeOp::Create>(&op.action)) return c->position;
  if (const auto* m = std::get_if<TreeOp::Move>(&op.action)) return m->position;
  return std::nullopt;
}

bool TreeMoveIndex::apply_move(TreeMoveRecord record) {
  record.effective = !is_ancestor_of(record.target(), tree_op_parent(*record.op));
  const bool effective = record.effective;
  const Counter end = record.counter == INT32_MAX ? INT32_MAX : record.counter + 1;
  version_.insert(record.peer, std::max<Counter>(end, 0));
  const TreeID target = record.target();
  RecordSet& records = nodes_[target];
  const auto at = std::lower_bound(records.begin(), records.end(), record, TreeMoveRecordOrder{});
  if (at == records.end() || TreeMoveRecordOrder{}(record, *at)) records.insert(at, std::move(record));
  return effective;
}

TreeMoveRecord TreeMoveIndex::retreat_move(const TreeMoveRecord& record) {
  const auto set = nodes_.find(record.target());
  if (set == nodes_.end()) throw InternalFault("assertion failed: self.nodes.contains_key(&target)");
  const auto it = std::lower_bound(set->second.begin(), set->second.end(), record, TreeMoveRecordOrder{});
  if (it == set->second.end() || TreeMoveRecordOrder{}(record, *it)) {
    throw InternalFault("a retreated tree move was never applied");
  }
  TreeMoveRecord removed = *it;
  set->second.erase(it);
  version_.insert(record.peer, std::max<Counter>(record.counter, 0));
  return removed;
}

bool TreeMoveIndex::is_ancestor_of(TreeID node, const TreeParentId& parent) const {
  if (!nodes_.contains(node)) return false;
  TreeParentId p = parent;
  // Effective parents never form a cycle; a longer walk means they did.
  for (std::size_t steps = 0; steps <= nodes_.size(); ++steps) {
    if (!p.is_node()) return false;
    const TreeID id = p.node_id();
    if (id == node) return true;
    TreeParentId q = parent_id_of(id);
    if (q == p) throw InternalFault("is_ancestor_of loop");
    p = q;
  }
  throw InternalFault("is_ancestor_of loop");
}

bool TreeMoveIndex::is_parent_deleted(const TreeParentId& parent) const {
  TreeParentId p = parent;
  for (std::size_t steps = 0; steps <= nodes_.size() + 1; ++steps) {
    switch (p.kind()) {
      case TreeParentId::Kind::Deleted: return true;
      case TreeParentId::Kind::Root:
      case TreeParentId::Kind::Unexist: return false;
      case TreeParentId::Kind::Node: break;
    }
    p = parent_id_of(p.node_id());
  }
  throw InternalFault("is_ancestor_of loop");
}

const TreeMoveRecord* TreeMoveIndex::last_effective_move(TreeID node) const {
  if (node == kDeletedTreeRoot) return nullptr;
  const auto set = nodes_.find(node);
  if (set == nodes_.end()) return nullptr;
  for (auto it = set->second.rbegin(); it != set->second.rend(); ++it) {
    if (it->effective) return &*it;
  }
  return nullptr;
}

TreeParentOf TreeMoveIndex::parent_of(TreeID node) const {
  const auto set = nodes_.find(node);
  if (set == nodes_.end()) return {};
  for (auto it = set->second.rbegin(); it != set->second.rend(); ++it) {
    if (it->effective) return {tree_op_parent(*it->op), tree_op_position(*it->op), it->id()};
  }
  return {};
}

TreeParentId TreeMoveIndex::parent_id_of(TreeID node) const {
  const TreeMoveRecord* last = last_effective_move(node);
  return last == nullptr ? TreeParentId::unexist() : tree_op_parent(*last->op);
}

std::vector<TreeChildOf> TreeMoveIndex::children_of(const TreeParentId& parent,
                                                    const TreeParentToChildrenCache& cache) const {
  std::vector<TreeChildOf> out;
  const auto set = cache.find(parent);
  if (set == cache.end()) return out;
  out.reserve(set->second.size());
  for (const TreeID child : set->second) {
    const TreeMoveRecord* rec = last_effective_move(child);
    if (rec == nullptr) throw InternalFault("called `Option::unwrap()` on a `None` value");
    if (!(tree_op_parent(*rec->op) == parent)) throw InternalFault("assertion failed: parent == op.parent_id()");
    out.push_back({child, tree_op_position(*rec->op), rec->id()});
  }
  std::stable_sort(out.begin(), out.end(), [](const TreeChildOf& a, const TreeChildOf& b) {
    if (!a.position || !b.position) return !a.position && b.position;
    if (const auto c = *a.position <=> *b.position; c != 0) return c < 0;
    return a.last_move.lamport != b.last_move.lamport ? a.last_move.lamport < b.last_move.lamport
                                                      : a.last_move.peer < b.last_move.peer;
  });
  return out;
}

void TreeMoveIndex::checkout(const TreeOpHistory& history, const VersionVector& target, const Observer* observer) {
  if (version_ == target) return;
  if (platform::log::enabled()) {
    platform::log::info(kTreeHistoryLogTarget, "checkout",
                        {platform::log::field("s", "checkout current " + version_.debug_string() + " to " +
                                                       target.debug_string())});
  }
  // Ops older than the first disagreement are in both versions and already
  // replayed in order; everything from there is replayed again, so that a
  // Lamport-older op arriving late still takes effect before newer ones.
  if (const std::optional<Lamport> from = history.first_disagreement(version_, target)) {
    const VersionVector start = version_;
    const TreeOpHistory::Ops& ops = history.ops();
    const auto first = ops.lower_bound(IdLp{0, *from});
    const auto record_of = [](TreeOpHistory::Ops::const_iterator it) {
      return TreeMoveRecord{it->second.op, it->first.peer, it->first.lamport, it->second.counter, false};
    };
    for (auto it = ops.end(); it != first;) {
      --it;
      if (!version_includes(start, it->first.peer, it->second.counter)) continue;
      const TreeMoveRecord removed = retreat_move(record_of(it));
      if (observer != nullptr && observer->on_retreat) observer->on_retreat(removed);
    }
    for (auto it = first; it != ops.end(); ++it) {
      if (!version_includes(target, it->first.peer, it->second.counter)) continue;
      TreeMoveRecord record = record_of(it);
      if (observer != nullptr && observer->on_apply) {
        const TreeParentOf before = parent_of(record.target());
        record.effective = apply_move(record);
        observer->on_apply(record, before);
      } else {
        apply_move(std::move(record));
      }
    }
  }
  version_ = target;
}

}  // namespace velkor::docengine

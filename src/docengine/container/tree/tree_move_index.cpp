/*
 * Replays tree moves in Lamport order and keeps, per node, its sorted records and the last one
 * that took effect, whose parent is the node's current parent. A move that would put a node under
 * itself or a descendant is recorded without effect, so the outcome depends on the order of
 * replay. checkout therefore retreats moves newest first down to the point where two versions
 * part, then applies the target's moves oldest first. place and retreat keep records, cached
 * parents and the version in step, and ancestor walks follow the cached parent slots.
 */
#include "docengine/container/tree/tree_move_index.h"

#include <algorithm>

#include "docengine/container/tree/tree_op_history.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kTreeHistoryLogTarget = "sorv_internal::history_cache";

}  // namespace

// An op that is neither Create nor Move is a deletion, treated as a move under Deleted.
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

bool TreeMoveIndex::apply_move(TreeMoveRecord record) { return place(record).effective; }

const TreeMoveRecord& TreeMoveIndex::place(TreeMoveRecord& record) {
  const TreeParentId parent = tree_op_parent(*record.op);
  // Decided against the parents as they are before this move is stored. With A under Root and B
  // under A, moving A under B finds A above B, so the move is kept but marked as having no effect.
  record.effective = !is_ancestor_of(record.target(), parent);
  // The version stores the end of a peer's counters, one past the last: counter 4 gives 5.
  // INT32_MAX stays as it is, since adding 1 would overflow.
  const Counter end = record.counter == INT32_MAX ? INT32_MAX : record.counter + 1;
  version_.insert(record.peer, std::max<Counter>(end, 0));
  // Both slots before the reference: adding a slot may move the others.
  const std::uint32_t parent_slot = parent.is_node() ? slot_or_add(parent.node_id()) : kNoSlot;
  NodeMoves& node = nodes_[slot_or_add(record.target())];
  // A slot may exist only because another node named this one as its parent; `applied` marks those
  // with moves of their own, and each is counted once.
  if (!node.applied) {
    node.applied = true;
    ++applied_count_;
  }
  RecordSet& records = node.records;
  const auto at = std::lower_bound(records.begin(), records.end(), record, TreeMoveRecordOrder{});
  // A record with the same order key is already present, so nothing is inserted and the caller's
  // own record is returned.
  if (at != records.end() && !TreeMoveRecordOrder{}(record, *at)) return record;
  const auto pos = static_cast<std::size_t>(at - records.begin());
  // Read before the insertion, which moves the record away.
  const bool effective = record.effective;
  records.insert(at, std::move(record));
  // Inserting at or before the last effective record shifts it one place: with index 2, an
  // insertion at 1 makes it 3. An older move thus leaves the current parent alone, and only an
  // effective one behind the last takes over below.
  if (node.last_effective != kNoRecord && pos <= node.last_effective) ++node.last_effective;
  if (effective && (node.last_effective == kNoRecord || pos > node.last_effective)) {
    node.last_effective = pos;
    node.parent = parent;
    node.parent_slot = parent_slot;
  }
  // The reference points into the node's records and lasts only until they next change.
  return records[pos];
}

TreeMoveRecord TreeMoveIndex::retreat_move(const TreeMoveRecord& record) { return retreat(record.target(), record.id()); }

TreeMoveRecord TreeMoveIndex::retreat(TreeID target, IdFull id) {
  const std::uint32_t slot = slot_of(target);
  if (slot == kNoSlot || !nodes_[slot].applied) {
    throw InternalFault("assertion failed: self.nodes.contains_key(&target)");
  }
  NodeMoves& node = nodes_[slot];
  // The comparison has to agree with the order the records are stored in, Lamport time and then
  // peer, or the binary search misses.
  const auto it = std::lower_bound(node.records.begin(), node.records.end(), id,
                                   [](const TreeMoveRecord& r, const IdFull& key) {
                                     return r.lamport != key.lamport ? r.lamport < key.lamport : r.peer < key.peer;
                                   });
  if (it == node.records.end() || it->lamport != id.lamport || it->peer != id.peer) {
    throw InternalFault("a retreated tree move was never applied");
  }
  const auto pos = static_cast<std::size_t>(it - node.records.begin());
  TreeMoveRecord removed = std::move(*it);
  node.records.erase(it);
  if (node.last_effective != kNoRecord) {
    // Records behind the last effective one have no effect, so only those before pos can replace
    // it. With effects yes, no, yes, removing index 2 passes over 1 and settles on 0. Removing an
    // earlier record only shifts the index down.
    if (pos == node.last_effective) {
      find_last_effective(node, pos);
    } else if (pos < node.last_effective) {
      --node.last_effective;
    }
  }
  // Makes the removed op's counter the new end, so the version no longer holds it: retreating
  // counter 4 leaves 0 to 3. This is right only if a peer's later ops were retreated before.
  version_.insert(id.peer, std::max<Counter>(id.counter, 0));
  return removed;
}

void TreeMoveIndex::find_last_effective(NodeMoves& node, std::size_t end) const {
  // Testing before the decrement lets the unsigned index stop at zero, also when `end` is 0.
  for (std::size_t i = end; i-- > 0;) {
    if (!node.records[i].effective) continue;
    node.last_effective = i;
    node.parent = tree_op_parent(*node.records[i].op);
    node.parent_slot = kNoSlot;
    if (node.parent.is_node()) {
      node.parent_slot = slot_of(node.parent.node_id());
      // place gave the parent a slot when it stored this record, and slots are not removed, so a
      // missing one means broken state.
      if (node.parent_slot == kNoSlot) throw InternalFault("a tree move's parent has no slot in the move index");
    }
    return;
  }
  // With no effective move left, the node is placed nowhere, though its slot and any ineffective
  // records stay.
  node.last_effective = kNoRecord;
  node.parent = TreeParentId::unexist();
  node.parent_slot = kNoSlot;
}

std::uint32_t TreeMoveIndex::slot_of(TreeID node) const {
  const auto it = slots_.find(node);
  return it == slots_.end() ? kNoSlot : it->second;
}

std::uint32_t TreeMoveIndex::slot_or_add(TreeID node) {
  // The new slot number is the size of nodes_ before the push, so the map and nodes_ have to grow
  // together; a known node keeps its number.
  const auto [it, added] = slots_.try_emplace(node, static_cast<std::uint32_t>(nodes_.size()));
  if (added) nodes_.push_back(NodeMoves{node, {}, kNoRecord, TreeParentId::unexist(), kNoSlot, false});
  return it->second;
}

const TreeParentId& TreeMoveIndex::step_parent(std::uint32_t slot) const {
  static const TreeParentId kUnexist = TreeParentId::unexist();
  const NodeMoves& node = nodes_[slot];
  // The reserved deleted root ends a walk as Unexist, whatever moves are recorded for it.
  return node.id == kDeletedTreeRoot ? kUnexist : node.parent;
}

// Also true when the parent is the node itself. With C under B, B under A and A under Root, asking
// whether A is above C steps from C to B, then to A, and answers yes.
bool TreeMoveIndex::is_ancestor_of(TreeID node, const TreeParentId& parent) const {
  const std::uint32_t target = slot_of(node);
  if (target == kNoSlot || !nodes_[target].applied || !parent.is_node()) return false;
  if (parent.node_id() == node) return true;
  std::uint32_t slot = slot_of(parent.node_id());
  // Effective parents never form a cycle; a longer walk means they did.
  for (std::size_t steps = 0; steps <= nodes_.size(); ++steps) {
    // The walk has reached Root, Deleted, an unplaced node or one without a slot without meeting
    // the target.
    if (slot == kNoSlot || !step_parent(slot).is_node()) return false;
    const std::uint32_t next = nodes_[slot].parent_slot;
    if (next == slot) throw InternalFault("is_ancestor_of loop");
    if (next == target) return true;
    slot = next;
  }
  throw InternalFault("is_ancestor_of loop");
}

// A pseudo-parent is judged by its kind; a node by the first pseudo-parent above it. If E is under
// D and D under Deleted, asking about E climbs to D and finds Deleted, so the whole subtree counts
// as deleted.
bool TreeMoveIndex::is_parent_deleted(const TreeParentId& parent) const {
  if (!parent.is_node()) return parent.kind() == TreeParentId::Kind::Deleted;
  std::uint32_t slot = slot_of(parent.node_id());
  for (std::size_t steps = 0; steps <= nodes_.size(); ++steps) {
    // A node the index has never seen counts as not deleted.
    if (slot == kNoSlot) return false;
    switch (step_parent(slot).kind()) {
      case TreeParentId::Kind::Deleted: return true;
      case TreeParentId::Kind::Root:
      case TreeParentId::Kind::Unexist: return false;
      case TreeParentId::Kind::Node: break;
    }
    slot = nodes_[slot].parent_slot;
  }
  throw InternalFault("is_ancestor_of loop");
}

const TreeMoveIndex::NodeMoves* TreeMoveIndex::moves_of(TreeID node) const {
  const std::uint32_t slot = slot_of(node);
  // A node known only as a parent has no moves to show. One whose moves were all retreated still
  // has an entry, with parent Unexist.
  return slot == kNoSlot || !nodes_[slot].applied ? nullptr : &nodes_[slot];
}

const TreeMoveRecord* TreeMoveIndex::last_effective_move(TreeID node) const {
  if (node == kDeletedTreeRoot) return nullptr;
  const NodeMoves* moves = moves_of(node);
  if (moves == nullptr || moves->last_effective == kNoRecord) return nullptr;
  return &moves->records[moves->last_effective];
}

TreeParentOf TreeMoveIndex::parent_of(TreeID node) const {
  const NodeMoves* moves = moves_of(node);
  // The default result stands for a node that no effective move places.
  if (moves == nullptr || moves->last_effective == kNoRecord) return {};
  const TreeMoveRecord& last = moves->records[moves->last_effective];
  return {moves->parent, tree_op_position(*last.op), last.id()};
}

TreeParentId TreeMoveIndex::parent_id_of(TreeID node) const {
  if (node == kDeletedTreeRoot) return TreeParentId::unexist();
  const NodeMoves* moves = moves_of(node);
  return moves == nullptr ? TreeParentId::unexist() : moves->parent;
}

std::vector<TreeChildOf> TreeMoveIndex::children_of(const TreeParentId& parent,
                                                    const TreeParentToChildrenCache& cache) const {
  std::vector<TreeChildOf> out;
  const auto set = cache.find(parent);
  if (set == cache.end()) return out;
  out.reserve(set->second.size());
  for (const TreeID child : set->second) {
    // The cache only says which nodes to look at; position and move id come from the index. A
    // child that is unplaced or has another parent there means the cache fell out of step, and
    // throws.
    const TreeMoveRecord* rec = last_effective_move(child);
    if (rec == nullptr) throw InternalFault("called `Option::unwrap()` on a `None` value");
    if (!(tree_op_parent(*rec->op) == parent)) throw InternalFault("assertion failed: parent == op.parent_id()");
    out.push_back({child, tree_op_position(*rec->op), rec->id()});
  }
  std::stable_sort(out.begin(), out.end(), [](const TreeChildOf& a, const TreeChildOf& b) {
    // Children without a position sort first, and two of them compare as equal. Otherwise position
    // decides, then Lamport time, then peer: 80 at L3, 80 at L1 and 7F at L9 come out as L9, L1,
    // L3.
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
    // A copy, because retreat changes version_ while the loop still has to ask what was applied at
    // the start.
    const VersionVector start = version_;
    const TreeOpHistory::Ops& ops = history.ops();
    // Peer 0 is the lowest at that Lamport time, so the bound takes in every op that shares it.
    const auto first = ops.lower_bound(IdLp{0, *from});
    // Newest first, so each move is taken off the state it was applied to. If the index holds L2
    // and L5 and the target adds L3, L5 is retreated here, then L3 and L5 are applied below.
    for (auto it = ops.end(); it != first;) {
      --it;
      if (!version_includes(start, it->first.peer, it->second.counter)) continue;
      const TreeMoveRecord removed =
          retreat(it->second.op->target(), IdFull{it->first.peer, it->first.lamport, it->second.counter});
      // Called with the record already out of the index, so the observer sees the earlier
      // placement there.
      if (observer != nullptr && observer->on_retreat) observer->on_retreat(removed);
    }
    for (auto it = first; it != ops.end(); ++it) {
      if (!version_includes(target, it->first.peer, it->second.counter)) continue;
      // The `false` is only a starting value; place decides whether the move takes effect.
      TreeMoveRecord record{it->second.op, it->first.peer, it->first.lamport, it->second.counter, false};
      if (observer != nullptr && observer->on_apply) {
        const NodeMoves* before = moves_of(record.target());
        // Copied before place runs, since place may overwrite this parent or move the node it is
        // stored in.
        const TreeParentId before_parent = before == nullptr ? TreeParentId::unexist() : before->parent;
        observer->on_apply(place(record), before_parent);
      } else {
        place(record);
      }
    }
  }
  // The versions can also differ in ops this history does not hold; the assignment brings version_
  // to the target in that case too.
  version_ = target;
}

}  // namespace velkor::docengine

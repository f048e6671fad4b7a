/*
 * Keeps a tree's current shape in two maps that must agree: a record per node with its parent,
 * position and last move, and per parent an ordered list of children. Local ops go through
 * move_node, which updates both maps; loading and undoing a create do the same for one node.
 * Deleting only moves a node under the deleted root, so its record and its subtree stay. Readers
 * walk the child lists down from a parent, or the records up towards a root. For output, get_value
 * builds nested values that hold meta container ids, and resolve_meta then swaps those ids for
 * contents.
 */
#include "docengine/container/tree/tree_state.h"

#include <deque>
#include <unordered_set>
#include <utility>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

constexpr const char* kRecordMissing = "called `Option::unwrap()` on a `None` value";

SorvValue parent_text(const TreeParentId& parent) {
  switch (parent.kind()) {
    case TreeParentId::Kind::Node: return SorvValue::string(parent.node_id().to_string());
    case TreeParentId::Kind::Root: return SorvValue::null();
    case TreeParentId::Kind::Deleted: return SorvValue::string(kDeletedTreeRoot.to_string());
    case TreeParentId::Kind::Unexist: break;
  }
  throw InternalFault("internal error: entered unreachable code");
}

}  // namespace

// The meta entry holds only the container's id here. The children come in already built, so the
// caller must finish a node's subtree first.
SorvValue TreeState::node_value(const TreeNodeEntry& entry, std::vector<SorvValue> children) {
  SorvMap map;
  map.emplace("id", SorvValue::string(entry.id.to_string()));
  map.emplace("parent", parent_text(entry.parent));
  map.emplace("meta", SorvValue(tree_node_meta_container(entry.id)));
  map.emplace("index", SorvValue::i64(static_cast<std::int64_t>(entry.index)));
  map.emplace("fractional_index", SorvValue::string(fractional_index_hex(entry.position)));
  map.emplace("children", SorvValue::list(std::move(children)));
  return SorvValue::map(std::move(map));
}

// The meta map shares the node's peer and counter, so either id can be computed from the other
// without a lookup; index_of_child goes the opposite way.
ContainerID tree_node_meta_container(TreeID id) { return ContainerID::normal(id.peer, id.counter, ContainerType::kMap); }

std::expected<std::vector<ContainerID>, SorvTreeError> TreeState::apply_local_op(const TreeOp& op, IdFull id) {
  if (const auto* del = std::get_if<TreeOp::Delete>(&op.action)) {
    // Only the target's own meta container is reported. Its descendants keep their records and
    // parents, and count as dead because their walk upwards ends at the deleted root.
    std::vector<ContainerID> deleted{tree_node_meta_container(del->target)};
    if (auto r = move_node(del->target, TreeParentId::deleted(), id, std::nullopt, true); !r) {
      return std::unexpected(r.error());
    }
    return deleted;
  }
  // Create and move need no separate handling, since move_node adds a record when the target has
  // none and overwrites it otherwise.
  const auto place = [&](TreeID target, const std::optional<TreeID>& parent, const FractionalIndex& position)
      -> std::expected<std::vector<ContainerID>, SorvTreeError> {
    if (auto r = move_node(target, TreeParentId::from_op_parent(parent), id, position, true); !r) {
      return std::unexpected(r.error());
    }
    return std::vector<ContainerID>{};
  };
  if (const auto* create = std::get_if<TreeOp::Create>(&op.action)) {
    return place(create->target, create->parent, create->position);
  }
  const auto& move = std::get<TreeOp::Move>(op.action);
  return place(move.target, move.parent, move.position);
}

// With `check` set, a missing parent or a cycle is returned as an error before either map is
// touched, so a refused op leaves the state as it was.
std::expected<void, SorvTreeError> TreeState::move_node(TreeID target, TreeParentId parent, IdFull id,
                                                        std::optional<FractionalIndex> position, bool check) {
  if (check) {
    // This has to come before the ancestor walk, which throws on a parent without a record instead
    // of returning an error.
    if (parent.is_node() && !nodes_.contains(parent.node_id())) {
      return std::unexpected(SorvTreeError::tree_node_parent_not_found(parent.node_id()));
    }
    if (is_ancestor_of(target, parent)) return std::unexpected(SorvTreeError(SorvTreeError::Kind::CyclicMoveError));
  }
  if (parent.kind() == TreeParentId::Kind::Unexist) throw InternalFault("internal error: entered unreachable code");
  const auto it = nodes_.find(target);
  if (it != nodes_.end()) {
    // The old entry is found through the parent still in the record, so it must go before the
    // record is overwritten. Even a move within one parent removes and reinserts, or the node
    // would be listed twice.
    if (const auto c = children_.find(it->second.parent); c != children_.end()) c->second.delete_child(target);
  }
  // A delete has no position: the list gets the default index while the record keeps none, and
  // check_invariants makes the same substitution. The position is copied here because the record
  // takes it by move below.
  children_mut(parent).insert_child(NodePosition{position ? *position : default_fractional_index(), id.idlp()},
                                    target);
  if (it != nodes_.end()) {
    it->second = TreeNodeRecord{parent, std::move(position), id};
  } else {
    nodes_.emplace(target, TreeNodeRecord{parent, std::move(position), id});
  }
  return {};
}

// A node counts as its own ancestor. With A under the root and B under A, moving A under B steps
// from B to A and returns true. A target without a record has nothing below it, so the answer is
// false.
bool TreeState::is_ancestor_of(TreeID target, const TreeParentId& parent) const {
  if (nodes_.empty() || !nodes_.contains(target)) return false;
  TreeParentId p = parent;
  // A walk longer than the node count has met a cycle the checks should have kept out.
  for (std::size_t steps = 0; steps <= nodes_.size(); ++steps) {
    switch (p.kind()) {
      case TreeParentId::Kind::Root:
      case TreeParentId::Kind::Deleted: return false;
      case TreeParentId::Kind::Unexist: throw InternalFault("internal error: entered unreachable code");
      case TreeParentId::Kind::Node: break;
    }
    const TreeID q = p.node_id();
    if (q == target) return true;
    const auto it = nodes_.find(q);
    if (it == nodes_.end()) throw InternalFault(kRecordMissing);
    // Catches a node recorded as its own parent at once; longer cycles run into the step limit.
    if (it->second.parent == p) throw InternalFault("is_ancestor_of loop");
    p = it->second.parent;
  }
  throw InternalFault("is_ancestor_of loop");
}

const TreeNodeRecord* TreeState::node(TreeID id) const {
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

bool TreeState::is_parent_alive(const TreeParentId& parent) const {
  TreeParentId p = parent;
  // The bound is inclusive because the root takes a step too: a chain of three nodes uses steps 0
  // to 2, and step 3 sees the root.
  for (std::size_t steps = 0; steps <= nodes_.size(); ++steps) {
    switch (p.kind()) {
      case TreeParentId::Kind::Root: return true;
      case TreeParentId::Kind::Deleted: return false;
      case TreeParentId::Kind::Unexist: throw InternalFault("internal error: entered unreachable code");
      case TreeParentId::Kind::Node: break;
    }
    const TreeNodeRecord* rec = node(p.node_id());
    if (rec == nullptr) throw InternalFault(kRecordMissing);
    p = rec->parent;
  }
  throw InternalFault("is_ancestor_of loop");
}

// The walk starts at the node itself, so an id without a record throws; callers must know that the
// node exists.
bool TreeState::is_node_alive(TreeID id) const { return is_parent_alive(TreeParentId::node(id)); }

std::optional<std::size_t> TreeState::index_of_node(TreeID id) const {
  const TreeNodeRecord* rec = node(id);
  // Only a node directly under the deleted root is refused. A child of a deleted node still gets
  // its index among its siblings.
  if (rec == nullptr || rec->parent.kind() == TreeParentId::Kind::Deleted) return std::nullopt;
  const NodeChildren* siblings = children(rec->parent);
  if (siblings == nullptr) return std::nullopt;
  return siblings->index_of(id);
}

std::optional<TreeID> TreeState::index_of_child(const ContainerID& container) const {
  if (container.is_root()) throw InternalFault("internal error: entered unreachable code");
  const TreeID id{container.peer(), container.counter()};
  if (!contains(id) || !is_node_alive(id)) return std::nullopt;
  return id;
}

const NodeChildren* TreeState::children(const TreeParentId& parent) const {
  const auto it = children_.find(parent);
  return it == children_.end() ? nullptr : &it->second;
}

// Adds an empty list for a parent that has none, so read-only code uses children() and handles
// null instead.
NodeChildren& TreeState::children_mut(const TreeParentId& parent) { return children_[parent]; }

// Breadth first, without `parent` itself: if the root has A and B, and A has C, the result is A,
// B, C. The two queues are pushed and popped together, so the front index belongs to the front
// child.
std::vector<TreeNodeEntry> TreeState::nodes_under(const TreeParentId& parent) const {
  std::vector<TreeNodeEntry> out;
  std::deque<std::pair<TreeParentId, std::pair<NodePosition, TreeID>>> queue;
  std::deque<std::size_t> indexes;
  const auto enqueue = [&](const TreeParentId& p) {
    const NodeChildren* c = children(p);
    if (c == nullptr) return;
    std::size_t i = 0;
    c->for_each([&](const NodePosition& pos, TreeID id) {
      queue.emplace_back(p, std::pair{pos, id});
      indexes.push_back(i++);
    });
  };
  enqueue(parent);
  while (!queue.empty()) {
    auto [p, child] = std::move(queue.front());
    const std::size_t index = indexes.front();
    queue.pop_front();
    indexes.pop_front();
    const TreeNodeRecord* rec = node(child.second);
    if (rec == nullptr) throw InternalFault(kRecordMissing);
    out.push_back(TreeNodeEntry{p, child.first.position, child.second, index, rec->last_move});
    enqueue(TreeParentId::node(child.second));
  }
  return out;
}

// Siblings stay together, but the blocks follow depth first. If the root has A and B, A has C and
// D, C has E and B has F, this gives A B C D E F, where nodes_under gives A B C D F E.
std::vector<TreeNodeEntry> TreeState::children_with_positions(const TreeParentId& parent) const {
  std::vector<TreeNodeEntry> out;
  // Per parent whose block is written: where its children start in `out`, how many, which is next.
  struct Block {
    std::size_t start;
    std::size_t count;
    std::size_t next;
  };
  std::vector<Block> stack;
  const auto emit_block = [&](const TreeParentId& p) {
    const NodeChildren* c = children(p);
    const std::size_t start = out.size();
    if (c != nullptr) {
      std::size_t i = 0;
      c->for_each([&](const NodePosition& pos, TreeID id) {
        const TreeNodeRecord* rec = node(id);
        if (rec == nullptr) throw InternalFault(kRecordMissing);
        out.push_back(TreeNodeEntry{p, pos.position, id, i++, rec->last_move});
      });
    }
    stack.push_back(Block{start, out.size() - start, 0});
  };
  emit_block(parent);
  while (!stack.empty()) {
    Block& top = stack.back();
    if (top.next == top.count) {
      stack.pop_back();
      continue;
    }
    // The id is copied and `next` advanced before emit_block, which may reallocate both `out` and
    // `stack` and leave `top` dangling. Blocks hold offsets into `out` for the same reason.
    const TreeID child = out[top.start + top.next++].id;
    emit_block(TreeParentId::node(child));
  }
  return out;
}

// Starts from the root, so deleted nodes and everything below them are left out.
SorvValue TreeState::get_value() const {
  const std::vector<TreeNodeEntry> nodes = nodes_under(TreeParentId::root());
  // Children values by parent, each slot filled at the child's sibling index;
  // walking the breadth-first list backwards finishes children before parents.
  std::unordered_map<TreeParentId, std::vector<SorvValue>> built;
  const auto slots = [&](const TreeParentId& p) -> std::vector<SorvValue>& {
    auto [it, inserted] = built.try_emplace(p);
    if (inserted) {
      const NodeChildren* c = children(p);
      // Sized in full on first use because the backwards walk fills the last sibling first: of two
      // children, slot 1 is set before slot 0.
      it->second.resize(c == nullptr ? 0 : c->size());
    }
    return it->second;
  };
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    std::vector<SorvValue> own;
    // A leaf has no entry here and gets an empty children list.
    if (auto found = built.find(TreeParentId::node(it->id)); found != built.end()) {
      own = std::move(found->second);
      built.erase(found);
    }
    std::vector<SorvValue>& siblings = slots(it->parent);
    if (it->index >= siblings.size()) throw InternalFault("a tree child's index is past its siblings");
    siblings[it->index] = node_value(*it, std::move(own));
  }
  return SorvValue::list(std::move(slots(TreeParentId::root())));
}

// Uses its own stack of frames, one per open children list, so a deep tree does not deepen the
// call stack. A node's meta is resolved before its children are visited.
SorvValue TreeState::resolve_meta(const SorvValue& tree_value,
                                  const std::function<SorvValue(const ContainerID&)>& deep_value) {
  const auto list_of = [](const SorvValue& v) -> const std::vector<SorvValue>& {
    const SorvListValue* l = v.get<SorvListValue>();
    if (l == nullptr) throw InternalFault("a tree value's children are not a list");
    return l->values();
  };
  struct Frame {
    const std::vector<SorvValue>* items;
    std::size_t next = 0;
    std::vector<SorvValue> built;
    SorvMap pending;  // the element whose children the frame above resolves
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&list_of(tree_value), 0, {}, {}});
  for (;;) {
    Frame& top = stack.back();
    if (top.next == top.items->size()) {
      SorvValue done = SorvValue::list(std::move(top.built));
      stack.pop_back();
      if (stack.empty()) return done;
      Frame& parent = stack.back();
      // The old children list is replaced only now, after the frame that read it is gone. `next`
      // also advances only here, once the element is complete.
      parent.pending.insert_or_assign("children", std::move(done));
      parent.built.push_back(SorvValue::map(std::move(parent.pending)));
      parent.pending = SorvMap{};
      ++parent.next;
      continue;
    }
    const SorvMapValue* m = (*top.items)[top.next].get<SorvMapValue>();
    if (m == nullptr) throw InternalFault("a tree value's node is not a map");
    SorvMap entries = m->entries();
    const auto meta = entries.find("meta");
    const ContainerID* id = meta == entries.end() ? nullptr : meta->second.get<ContainerID>();
    if (id == nullptr) throw InternalFault("a tree node's meta is not a container");
    meta->second = deep_value(*id);
    const auto kids = entries.find("children");
    if (kids == entries.end()) throw InternalFault("a tree value's children are not a list");
    const std::vector<SorvValue>* items = &list_of(kids->second);
    // Stored before the push, which may move the frames and invalidate `top`.
    top.pending = std::move(entries);
    stack.push_back(Frame{items, 0, {}, {}});
  }
}

void TreeState::push_loaded_node(TreeID id, TreeParentId parent, FractionalIndex position, IdFull last_move) {
  // A repeated id would be listed twice, while emplace kept the first record. The parent is not
  // checked, so it may be loaded after its children.
  if (nodes_.contains(id)) throw InternalFault("a loaded tree node is already present");
  children_mut(parent).push_child(NodePosition{position, last_move.idlp()}, id);
  nodes_.emplace(id, TreeNodeRecord{parent, std::move(position), last_move});
}

// The target's own children are not touched. They must be moved or removed first, or their records
// would name a missing parent and walks through them would throw.
void TreeState::uncreate_node(TreeID target) {
  const auto it = nodes_.find(target);
  if (it == nodes_.end()) throw InternalFault(kRecordMissing);
  // Under the deleted root too, so that every record names an existing node.
  const auto c = children_.find(it->second.parent);
  if (c == children_.end()) throw InternalFault(kRecordMissing);
  c->second.delete_child(target);
  nodes_.erase(it);
}

// Checks each list entry against its record, then compares totals: five records with four entries
// means that a node is in no list.
void TreeState::check_invariants() const {
  std::size_t listed = 0;
  for (const auto& [parent, record] : children_) {
    record.for_each([&](const NodePosition& pos, TreeID id) {
      ++listed;
      const TreeNodeRecord* rec = node(id);
      if (rec == nullptr) throw InternalFault("a children record names a missing node " + id.debug_string());
      if (!(rec->parent == parent)) throw InternalFault("a node is listed under another parent");
      const NodePosition expected{rec->position ? *rec->position : default_fractional_index(), rec->last_move.idlp()};
      if (!(expected == pos)) throw InternalFault("a node is listed at another position");
    });
  }
  if (listed != nodes_.size()) throw InternalFault("a node is missing from its parent's children");
  for (const auto& [id, rec] : nodes_) {
    // The walk starts at the node's parent, so meeting the node again means a cycle.
    if (is_ancestor_of(id, rec.parent)) throw InternalFault("a node is its own ancestor");
  }
}

}  // namespace velkor::docengine

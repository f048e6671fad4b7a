/*
 * Applies local operations to the live states of a document. apply_local_op first registers the
 * containers the operation creates and makes their states, then fetches the target state, notes
 * the edit and passes the operation to the state's own kind. An operation of the wrong kind for a
 * list, text or tree throws, while a failed registration or tree edit is returned as an error.
 */
#include "docengine/state/doc_state.h"

#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/oplog/op_value_containers.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

// Members are initialised in the order the class declares them, so store_ must stay declared
// before arena_ and config_, which move from the same arguments.
DocState::DocState(std::shared_ptr<SharedArena> arena, Configure config, PeerCell peer)
    : peer_(peer), store_(arena, config, peer), arena_(std::move(arena)), config_(std::move(config)) {}

namespace {

// Only container values and tree creations make children: typing, deletes
// and plain values skip the visit.
bool may_create_children(const OpContent& content) {
  // A map operation without a value creates nothing.
  if (const MapSet* m = content.map()) return m->value && m->value->get<ContainerID>() != nullptr;
  if (const InnerListOp* l = content.list()) {
    // Inserts and sets pass without a look at their values; if these hold no container, the visit
    // simply collects nothing.
    return l->get<InnerListOp::Insert>() != nullptr || l->get<InnerListOp::Set>() != nullptr;
  }
  return content.tree() != nullptr;
}

}  // namespace

std::expected<void, SorvError> DocState::register_created_children(const Op& op) {
  // Every tree op names its node's metadata map: a move or delete of a node
  // made elsewhere gives the map its place under the tree too.
  if (const TreeOp* tree = op.content.tree()) {
    const auto meta = arena_->register_child_container(tree_node_meta_container(tree->target()), op.container);
    if (!meta.has_value()) return std::unexpected(meta.error());
  }
  if (!may_create_children(op.content)) return {};
  // Collected first: the visit holds the arena's value list, and states are
  // created outside it.
  std::vector<ContainerID> created;
  visit_op_value_containers(op.content, *arena_, [&](const ContainerID& id) { created.push_back(id); });
  for (const ContainerID& child : created) {
    // The child gets its place before its state is made, because a wrapper built around a state
    // reads parent and depth from the arena.
    const auto idx = arena_->register_child_container(child, op.container);
    if (!idx.has_value()) return std::unexpected(idx.error());
    const auto ensured = store_.ensure_container_state(child);
    if (!ensured.has_value()) return std::unexpected(ensured.error());
  }
  return {};
}

// False both for a container without a wrapper and for one still held as bytes.
bool DocState::container_state_loaded(ContainerIdx idx) const {
  const ContainerWrapper* wrapper = store_.inner().get(idx);
  return wrapper != nullptr && wrapper->state().has_value();
}

void DocState::note_changed_in_txn(ContainerIdx idx) {
  changed_idx_in_txn_.insert(idx);
  last_changed_in_txn_ = idx;
}

std::expected<void, SorvError> DocState::apply_local_op(IdFull id, const Op& op) {
  // Comes before the state reference is taken, since creating child states changes the same store.
  // A failure here leaves the target state unedited.
  if (auto registered = register_created_children(op); !registered) return registered;

  ContainerState& state = store_.get_or_create_state_mut(op.container);
  note_local_edit(op.container);
  if (RichtextState* text = state.richtext()) {
    const InnerListOp* list_op = op.content.list();
    if (list_op == nullptr) throw InternalFault("a text state was given an operation that is no text edit");
    text->apply_local_op(id, *list_op);
  } else if (CounterState* counter = state.counter()) {
    counter->apply_local_op(op.content);
  } else if (MapState* map = state.map()) {
    // A replaced child is deleted now; cached dead chains stay dead.
    if (map->apply_local_op(op.content, id).has_value()) clear_alive_dead_containers();
  } else if (ListState* list = state.list()) {
    const InnerListOp* list_op = op.content.list();
    if (list_op == nullptr) throw InternalFault("a list state was given an operation that is no list edit");
    list->apply_local_op(id, *list_op, *arena_);
  } else if (MovableListState* movable = state.movable_list()) {
    const InnerListOp* list_op = op.content.list();
    if (list_op == nullptr) throw InternalFault("a movable list state was given an operation that is no list edit");
    movable->apply_local_op(id, *list_op, *arena_);
  } else if (TreeState* tree = state.tree()) {
    const TreeOp* tree_op = op.content.tree();
    if (tree_op == nullptr) throw InternalFault("a tree state was given an operation that is no tree edit");
    auto deleted = tree->apply_local_op(*tree_op, id);
    // A tree edit can be refused by the tree itself, so this is reported to the caller and not
    // thrown.
    if (!deleted) return std::unexpected(SorvError::tree_error(deleted.error()));
  } else {
    throw InternalFault("a local op cannot target a container of unknown type");
  }
  return {};
}

}  // namespace velkor::docengine

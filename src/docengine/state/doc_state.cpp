#include "docengine/state/doc_state.h"

#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/oplog/op_value_containers.h"
#include "docengine/oplog/tree_op.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

const ContainerID* container_of(const SorvValue& value) { return value.get<ContainerID>(); }

// The children a raw op introduces under its container, in op order.
std::vector<ContainerID> created_children(const RawOpContent& content) {
  std::vector<ContainerID> children;
  if (const auto* map_set = std::get_if<MapSet>(&content)) {
    if (map_set->value.has_value()) {
      if (const ContainerID* child = container_of(*map_set->value)) children.push_back(*child);
    }
  } else if (const auto* list = std::get_if<RawListOp>(&content)) {
    if (const auto* insert = std::get_if<RawListInsert>(list)) {
      for (const SorvValue& value : insert->values) {
        if (const ContainerID* child = container_of(value)) children.push_back(*child);
      }
    } else if (const auto* set = std::get_if<InnerListOp::Set>(list)) {
      if (const ContainerID* child = container_of(set->value)) children.push_back(*child);
    }
  } else if (const auto* tree = std::get_if<OpContent::Tree>(&content)) {
    const TreeID node = (*tree)->target();
    children.push_back(ContainerID::normal(node.peer, node.counter, ContainerType::kMap));
  }
  return children;
}

}  // namespace

DocState::DocState(std::shared_ptr<SharedArena> arena, Configure config, PeerCell peer)
    : peer_(peer), store_(arena, config, peer), arena_(std::move(arena)), config_(std::move(config)) {}

std::expected<void, SorvError> DocState::register_created_children(const RawOp& raw) {
  for (const ContainerID& child : created_children(raw.content)) {
    const auto idx = arena_->register_child_container(child, raw.container);
    if (!idx.has_value()) return std::unexpected(idx.error());
  }
  return {};
}

std::expected<void, SorvError> DocState::ensure_created_states(const Op& op) {
  // Collected first: the visit holds the arena's value list, and states are
  // created outside it.
  std::vector<ContainerID> created;
  visit_op_value_containers(op.content, *arena_, [&](const ContainerID& id) { created.push_back(id); });
  for (const ContainerID& id : created) {
    const auto ensured = store_.ensure_container_state(id);
    if (!ensured.has_value()) return std::unexpected(ensured.error());
  }
  return {};
}

bool DocState::container_exists(const ContainerID& id) const {
  if (id.is_root() && !id.is_mergeable_child()) return true;
  const std::optional<ContainerIdx> idx = arena_->id_to_idx(id);
  return idx.has_value() && store_.inner().get(*idx) != nullptr;
}

bool DocState::container_state_loaded(ContainerIdx idx) const {
  const ContainerWrapper* wrapper = store_.inner().get(idx);
  return wrapper != nullptr && wrapper->state().has_value();
}

std::expected<void, SorvError> DocState::apply_local_op(const RawOp& raw, const Op& op) {
  if (raw.container != op.container) throw InternalFault("the two forms of a local op name different containers");
  if (auto registered = register_created_children(raw); !registered) return registered;
  if (auto ensured = ensure_created_states(op); !ensured) return ensured;

  ContainerState& state = store_.get_or_create_state_mut(op.container);
  if (in_txn_) changed_idx_in_txn_.insert(op.container);
  if (RichtextState* text = state.richtext()) {
    const InnerListOp* list_op = op.content.list();
    if (list_op == nullptr) throw InternalFault("a text state was given an operation that is no text edit");
    text->apply_local_op(IdFull{raw.id.peer, raw.lamport, raw.id.counter}, *list_op);
  } else if (CounterState* counter = state.counter()) {
    counter->apply_local_op(raw.content);
  } else {
    throw InternalFault("a local op cannot target a container of unknown type");
  }
  return {};
}

}  // namespace velkor::docengine

/*
 * Maps a container index to its kind, builds the matching empty state, and answers kind, index,
 * emptiness and plain value for whichever alternative a ContainerState holds. Creation goes from
 * the raw index through container_state_kind() to create_empty_state(); later questions go by the
 * alternative actually held, which the typed accessors expose as a pointer or null. Counter
 * arithmetic sits beside this: a local increment passes through add(), which keeps the shown
 * double and the exact remainder in step.
 */
#include "docengine/state/container_state.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

constexpr std::uint32_t kLastKnownIdx = 0x2FFFFFFF;

}  // namespace

ContainerStateKind container_state_kind(ContainerIdx idx) {
  const std::uint32_t raw = idx.to_raw();
  // The bound is tested before the shift, so the default branch below sees only codes above 4 up
  // to this limit and can mean Counter. Without it, the index of an unknown type would be taken
  // for a counter.
  if (raw > kLastKnownIdx) return ContainerStateKind::Unknown;
  switch (raw >> ContainerIdx::kPositionBits) {
    case 0: return ContainerStateKind::Map;
    case 1: return ContainerStateKind::List;
    case 2: return ContainerStateKind::Richtext;
    case 3: return ContainerStateKind::Tree;
    case 4: return ContainerStateKind::MovableList;
    default: return ContainerStateKind::Counter;
  }
}

void CounterState::apply_local_op(const OpContent& op) {
  const FutureOp* future = op.future();
  const auto* increment = future != nullptr ? std::get_if<CounterIncrement>(future) : nullptr;
  if (increment == nullptr) throw InternalFault("a counter state was given an operation that is no increment");
  add(ExactSum::of(increment->amount));
}

ExactSum CounterState::exact() const {
  // Here `rest` is already the whole sum; adding `value` would turn a finite sum that merely
  // overflowed a double into infinity.
  if (!std::isfinite(value)) return rest;
  ExactSum sum = rest;
  sum.add(value);
  return sum;
}

// Rebuilds the exact sum, adds to it, then splits it again. From 1e17, where doubles lie 16 apart,
// adding 3 leaves `value` at 1e17 and `rest` at 3; adding 6 more makes 1e17 + 9, which rounds to
// 1e17 + 16 and leaves `rest` at -7.
void CounterState::add(const ExactSum& amount) {
  ExactSum sum = exact();
  sum.add(amount);
  value = sum.rounded();
  if (std::isfinite(value)) sum.add(-value);
  rest = std::move(sum);
}

// The case numbers are positions in ContainerState::Variant, so a change to the order there must
// be made here too. Position 2, UnknownState, takes the default.
ContainerStateKind ContainerState::kind() const {
  switch (state_.index()) {
    case 0: return ContainerStateKind::Richtext;
    case 1: return ContainerStateKind::Counter;
    case 3: return ContainerStateKind::Map;
    case 4: return ContainerStateKind::List;
    case 5: return ContainerStateKind::MovableList;
    case 6: return ContainerStateKind::Tree;
    default: return ContainerStateKind::Unknown;
  }
}

ContainerIdx ContainerState::idx() const {
  if (const auto* text = richtext()) return text->idx();
  if (const auto* counter_state = counter()) return counter_state->idx;
  if (const auto* map_state = map()) return map_state->idx();
  if (const auto* list_state = list()) return list_state->idx();
  if (const auto* movable = movable_list()) return movable->idx();
  if (const auto* tree_state = tree()) return tree_state->idx();
  // std::get throws std::bad_variant_access unless the state really is an UnknownState, for
  // instance when the richtext alternative holds a null pointer.
  return std::get<UnknownState>(state_).idx;
}

RichtextState* ContainerState::richtext() {
  auto* text = std::get_if<std::unique_ptr<RichtextState>>(&state_);
  return text != nullptr ? text->get() : nullptr;
}

const RichtextState* ContainerState::richtext() const {
  const auto* text = std::get_if<std::unique_ptr<RichtextState>>(&state_);
  return text != nullptr ? text->get() : nullptr;
}

ContainerState create_empty_state(ContainerIdx idx, const StyleConfigHandle& style_config, PeerID peer) {
  switch (container_state_kind(idx)) {
    case ContainerStateKind::Richtext: return ContainerState(std::make_unique<RichtextState>(idx, style_config));
    case ContainerStateKind::Counter: return ContainerState(CounterState{0.0, idx});
    case ContainerStateKind::Unknown: return ContainerState(UnknownState{idx});
    case ContainerStateKind::Map: return ContainerState(MapState(idx));
    case ContainerStateKind::List: return ContainerState(ListState(idx));
    case ContainerStateKind::MovableList: return ContainerState(MovableListState(idx));
    case ContainerStateKind::Tree: return ContainerState(TreeState(idx, peer));
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here.
  throw InternalFault(fmt::format("no state of the {} container kind can be created yet", idx.get_type().to_string()));
}

bool container_state_is_empty(const ContainerState& state) {
  if (const auto* text = state.richtext()) return text->is_empty();
  if (const auto* map = state.map()) return map->is_empty();
  if (const auto* list = state.list()) return list->len() == 0;
  // Empty positions (deleted elements) and elements count as content.
  if (const auto* movable = state.movable_list()) {
    return movable->len() == 0 && movable->list_len() == 0 && movable->elements().empty();
  }
  if (const auto* tree = state.tree()) return tree->node_count() == 0;
  return false;
}

SorvValue container_state_value(const ContainerState& state) {
  if (const auto* text = state.richtext()) return SorvValue::string(text->to_string());
  if (const auto* counter = state.counter()) return counter->get_value();
  if (const auto* map = state.map()) return map->get_value();
  if (const auto* list = state.list()) return list->get_value();
  if (const auto* movable = state.movable_list()) return movable->get_value();
  if (const auto* tree = state.tree()) return tree->get_value();
  return SorvValue::null();
}

}  // namespace velkor::docengine

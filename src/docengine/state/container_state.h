// The live state of one container, one kind per container type, and the
// operations every kind shares. Values; used under the document-state lock.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <variant>

#include "docengine/common/container_idx.h"
#include "docengine/common/exact_sum.h"
#include "docengine/common/ids.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/richtext/richtext_state.h"
#include "docengine/container/richtext/style_config.h"
#include "docengine/container/list_state/list_state.h"
#include "docengine/container/list_state/movable_list_state.h"
#include "docengine/container/tree/tree_state.h"
#include "docengine/oplog/op.h"
#include "docengine/state/map_state.h"

namespace velkor::docengine {

enum class ContainerStateKind : std::uint8_t { List, MovableList, Map, Richtext, Tree, Counter, Unknown };

// From the idx alone (its top bits name the container type): every idx above
// the Counter range, including those negative as signed numbers, is Unknown.
ContainerStateKind container_state_kind(ContainerIdx idx);

struct CounterState {
  // A sum that is `total` alone (a stored total without a state part).
  CounterState(double total, ContainerIdx container)
      : value(total), idx(container), rest(std::isfinite(total) ? ExactSum() : ExactSum::of(total)) {}

  // The correctly rounded sum of every increment: replicas that hold the
  // same increments show the same value, in whatever order they came.
  double value = 0.0;
  ContainerIdx idx;
  // With `value`, the exact sum: what it holds beyond a finite `value` (none
  // while `value` is the sum), or the whole sum while `value` is not finite
  // (a finite sum past the largest double, or infinities and NaNs counted
  // with the finite part beside them, so that a checkout back past them
  // finds it again).
  ExactSum rest;

  // REQUIRES: `op` is a counter increment (else InternalFault).
  void apply_local_op(const OpContent& op);
  void add(const ExactSum& amount);
  ExactSum exact() const;
  SorvValue get_value() const { return SorvValue::f64(value); }
};

// A container whose type this version does not know: it keeps its place.
struct UnknownState {
  ContainerIdx idx;
};

class ContainerState {
 public:
  using Variant = std::variant<std::unique_ptr<RichtextState>, CounterState, UnknownState, MapState, ListState,
                               MovableListState, TreeState>;

  explicit ContainerState(Variant state) : state_(std::move(state)) {}

  ContainerStateKind kind() const;
  ContainerIdx idx() const;

  // Null when the state is of another kind.
  RichtextState* richtext();
  const RichtextState* richtext() const;
  CounterState* counter() { return std::get_if<CounterState>(&state_); }
  const CounterState* counter() const { return std::get_if<CounterState>(&state_); }
  MapState* map() { return std::get_if<MapState>(&state_); }
  const MapState* map() const { return std::get_if<MapState>(&state_); }
  ListState* list() { return std::get_if<ListState>(&state_); }
  const ListState* list() const { return std::get_if<ListState>(&state_); }
  MovableListState* movable_list() { return std::get_if<MovableListState>(&state_); }
  const MovableListState* movable_list() const { return std::get_if<MovableListState>(&state_); }
  TreeState* tree() { return std::get_if<TreeState>(&state_); }
  const TreeState* tree() const { return std::get_if<TreeState>(&state_); }

  const Variant& variant() const { return state_; }

 private:
  Variant state_;
};

// The state of a container nothing was applied to yet. The peer is what a
// tree state will need; text states share the style configuration.
ContainerState create_empty_state(ContainerIdx idx, const StyleConfigHandle& style_config, PeerID peer);

// Counters and unknown containers are never empty, whatever their value.
bool container_state_is_empty(const ContainerState& state);

// The plain value: child containers stay ids. An unknown container's value
// is Null.
SorvValue container_state_value(const ContainerState& state);

}  // namespace velkor::docengine

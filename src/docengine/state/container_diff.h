// What takes one container from its value at one version to its value at
// another, as the diff calculation hands it to the state. Plain values.
#pragma once

#include <optional>
#include <variant>

#include "docengine/common/container_idx.h"
#include "docengine/common/exact_sum.h"
#include "docengine/container/list_state/movable_list_state.h"
#include "docengine/container/list_state/seq_delta.h"
#include "docengine/container/tree/tree_diff.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/delta_rope/raw_text_delta_rope.h"
#include "docengine/state/map_state.h"

namespace velkor::docengine {

// A counter's change: the exact sum of the increments between the two
// versions.
struct CounterDiff {
  ExactSum delta;
};

// A container of a kind this version does not know: nothing to change.
struct UnknownDiff {};

// One container's change, by kind: text, counter, unknown, map, list,
// movable list, tree.
using InternalDiff =
    std::variant<RawTextDeltaRope, CounterDiff, UnknownDiff, MapDelta, SeqDelta, MovableListInnerDelta, TreeDelta>;

// A diff that changes nothing: an empty rope, a counter change of exactly
// zero (any other, however small, counts: replicas that take increments in
// other batches must add the same), a map without changed key, a list or
// tree without items, an unknown kind.
bool is_empty_internal_diff(const InternalDiff& diff);

struct ContainerDiff {
  ContainerIdx idx;
  // Another container's diff in the same calculation added this one as a
  // value: its whole content is new to the reader.
  bool brought_in = false;
  std::optional<InternalDiff> diff;
  // How the calculator computed the diff, and so how the state applies it.
  DiffMode mode = DiffMode::Checkout;
};

}  // namespace velkor::docengine

// What takes one container from its value at one version to its value at
// another: a raw text delta, a map's changed keys or a counter's change,
// with how the diff was computed. A plain value.
#pragma once

#include <variant>

#include "docengine/common/container_idx.h"
#include "docengine/container/list_state/movable_list_state.h"
#include "docengine/container/list_state/seq_delta.h"
#include "docengine/container/tree/tree_diff.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/delta_rope/raw_text_delta_rope.h"
#include "docengine/state/map_state.h"

namespace velkor::docengine {

// A counter's change: the sum of the increments between the two versions.
struct CounterDiff {
  double delta = 0;
};

struct ContainerDiff {
  ContainerIdx idx;
  std::variant<RawTextDeltaRope, CounterDiff, MapDelta, SeqDelta, MovableListInnerDelta, TreeDelta> diff;
  // Decides how a map applies its entries (the last writer wins only under
  // the import modes).
  DiffMode mode = DiffMode::Import;
};

}  // namespace velkor::docengine

// What takes one container from its value at one version to its value at
// another: a raw text delta or a counter's change. A plain value.
#pragma once

#include <variant>

#include "docengine/common/container_idx.h"
#include "docengine/delta_rope/raw_text_delta_rope.h"

namespace velkor::docengine {

// A counter's change: the sum of the increments between the two versions.
struct CounterDiff {
  double delta = 0;
};

struct ContainerDiff {
  ContainerIdx idx;
  std::variant<RawTextDeltaRope, CounterDiff> diff;
};

}  // namespace velkor::docengine

// The delta rope of lists and movable lists: inserts of up to 8 values, `from_move` marks.
// Not thread-safe: one owner at a time.
#pragma once

#include "docengine/delta_rope/delta_rope.h"
#include "docengine/delta_rope/list_delta_item.h"

namespace velkor::docengine {

using ListDeltaRope = DeltaRope<ListDeltaPolicy>;
extern template class DeltaRope<ListDeltaPolicy>;

}  // namespace velkor::docengine

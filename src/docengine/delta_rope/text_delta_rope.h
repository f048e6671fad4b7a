// The delta rope of text with style attributes, as reported in text events and composed.
// Not thread-safe: one owner at a time.
#pragma once

#include "docengine/delta_rope/delta_rope.h"
#include "docengine/delta_rope/text_delta_item.h"

namespace velkor::docengine {

using TextDeltaRope = DeltaRope<TextDeltaPolicy>;
extern template class DeltaRope<TextDeltaPolicy>;

}  // namespace velkor::docengine

// The rich-text state's internal diff: a delta rope of text chunks and style anchors.
// Not thread-safe: one owner at a time.
#pragma once

#include "docengine/delta_rope/delta_rope.h"
#include "docengine/delta_rope/raw_text_delta_item.h"

namespace velkor::docengine {

using RawTextDeltaRope = DeltaRope<RawTextDeltaPolicy>;
extern template class DeltaRope<RawTextDeltaPolicy>;

}  // namespace velkor::docengine

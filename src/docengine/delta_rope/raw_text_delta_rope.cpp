/*
 * Instantiates the raw text delta rope once, matching its extern declaration.
 */
#include "docengine/delta_rope/raw_text_delta_rope.h"

#include "docengine/delta_rope/delta_rope_impl.h"

namespace velkor::docengine {

template class DeltaRope<RawTextDeltaPolicy>;

}  // namespace velkor::docengine

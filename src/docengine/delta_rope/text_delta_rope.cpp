/*
 * Instantiates the text delta rope once, matching its extern declaration.
 */
#include "docengine/delta_rope/text_delta_rope.h"

#include "docengine/delta_rope/delta_rope_impl.h"

namespace velkor::docengine {

template class DeltaRope<TextDeltaPolicy>;

}  // namespace velkor::docengine

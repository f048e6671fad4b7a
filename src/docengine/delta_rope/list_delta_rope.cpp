/*
 * Instantiates the list delta rope once, matching the header's extern declaration.
 */
#include "docengine/delta_rope/list_delta_rope.h"

#include "docengine/delta_rope/delta_rope_impl.h"

namespace velkor::docengine {

template class DeltaRope<ListDeltaPolicy>;

}  // namespace velkor::docengine

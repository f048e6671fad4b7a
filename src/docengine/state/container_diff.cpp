#include "docengine/state/container_diff.h"

#include <cmath>

namespace velkor::docengine {

bool is_empty_internal_diff(const InternalDiff& diff) {
  if (const auto* text = std::get_if<RawTextDeltaRope>(&diff)) return text->is_empty();
  if (const auto* counter = std::get_if<CounterDiff>(&diff)) return std::abs(counter->delta) < kCounterDiffEpsilon;
  if (const auto* map = std::get_if<MapDelta>(&diff)) return map->empty();
  return true;
}

}  // namespace velkor::docengine

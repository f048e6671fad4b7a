/*
 * Decides whether a diff changes nothing by asking whichever alternative the variant holds; each
 * kind brings its own notion of empty.
 */
#include "docengine/state/container_diff.h"

namespace velkor::docengine {

bool is_empty_internal_diff(const InternalDiff& diff) {
  if (const auto* text = std::get_if<RawTextDeltaRope>(&diff)) return text->is_empty();
  if (const auto* counter = std::get_if<CounterDiff>(&diff)) return counter->delta.is_zero();
  if (const auto* map = std::get_if<MapDelta>(&diff)) return map->empty();
  if (const auto* list = std::get_if<SeqDelta>(&diff)) return list->is_empty();
  if (const auto* moves = std::get_if<MovableListInnerDelta>(&diff)) return moves->is_empty();
  if (const auto* tree = std::get_if<TreeDelta>(&diff)) return tree->is_empty();
  // UnknownDiff ends up here. A new alternative without its own test above would also count as
  // empty.
  return true;
}

}  // namespace velkor::docengine

/*
 * Converts source values in order, advancing `next` past each; 20 values come out as items of 8, 8
 * and 4.
 */
#include "docengine/delta_rope/value_chunks.h"

namespace velkor::docengine {

std::optional<ListDeltaItem> value_chunks_next(ValueChunks& chunks) {
  ArrayVec values;
  while (chunks.next < chunks.source.size() && !values.full()) {
    values.push_back(chunks.convert(chunks.source[chunks.next++]));
  }
  if (values.empty()) return std::nullopt;
  return ListDeltaItem::replace(std::move(values));
}

}  // namespace velkor::docengine

/*
 * Cuts and merges the rich-text chunks of delta items, for text only: values_join answers false
 * for a chunk without text, and the other functions fault on one.
 */
#include "docengine/delta_rope/raw_text_delta_item.h"

#include <utility>

namespace velkor::docengine {

RichtextStateChunk RawTextDeltaPolicy::split_value(RichtextStateChunk& v, std::uint64_t p) {
  TextChunk* text = v.text();
  if (text == nullptr) btree_fault::unreachable();
  return slice_text_chunk_at_unicode(*text, static_cast<std::uint32_t>(p));
}

bool RawTextDeltaPolicy::values_join(const RichtextStateChunk& left, const RichtextStateChunk& right) {
  return left.text() != nullptr && right.text() != nullptr && left.text()->can_merge(*right.text());
}

void RawTextDeltaPolicy::append_value(RichtextStateChunk& left, RichtextStateChunk&& right) {
  // Tests only that both are text; whether they continue each other is the question values_join
  // answers.
  if (left.text() == nullptr || right.text() == nullptr) btree_fault::unreachable();
  left.text()->merge(*right.text());
}

void RawTextDeltaPolicy::prepend_value(RichtextStateChunk& right, RichtextStateChunk&& left) {
  append_value(left, std::move(right));
  right = std::move(left);
}

}  // namespace velkor::docengine

#include "docengine/doc/text_insert_styles.h"

namespace velkor::docengine {

TextStyleMap text_styles_at_insert(const RichtextState& state, std::uint64_t entity_pos) {
  const StyleRangeMap* ranges = state.style_ranges();
  if (ranges == nullptr || !ranges->has_style() || entity_pos == 0 || entity_pos == state.len_entity()) return {};
  // Inside one stretch both sides are the same marks; at a stretch boundary
  // only marks spanning it remain.
  const Styles spanning = ranges->styles_at(entity_pos - 1).intersect(ranges->styles_at(entity_pos));
  TextStyleMap styles;
  for (const Styles::Entry& entry : spanning.entries()) {
    const StyleOp& winner = *entry.marks.back();
    styles.emplace(entry.key, StyleMetaItem{winner.lamport, winner.peer, winner.value});
  }
  return styles;
}

}  // namespace velkor::docengine

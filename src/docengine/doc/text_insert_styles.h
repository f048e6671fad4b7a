// The styles text inserted at an entity position receives: the marks whose
// ranges span the insertion point. Pure function over a text state.
#pragma once

#include <cstdint>

#include "docengine/container/richtext/richtext_state.h"
#include "docengine/doc/event_hint.h"

namespace velkor::docengine {

// None at the very start or end of the text or in a text without marks;
// otherwise, key by key, the marks held both just before and at `entity_pos`,
// each key with the value of its winning mark.
TextStyleMap text_styles_at_insert(const RichtextState& state, std::uint64_t entity_pos);

}  // namespace velkor::docengine

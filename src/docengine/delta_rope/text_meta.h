// Attributes of a text delta item: attribute key to engine value.
// A plain value; not thread-safe (values share payloads with atomic counts).
#pragma once

#include <string>

#include "docengine/common/sorv_value.h"

namespace velkor::docengine {

struct TextMeta {
  SorvMap map;

  // "TextMeta({\"bold\": Bool(true)})".
  std::string debug_string() const;
};

// Same number of keys, and every key of `a` in `b` with an equal value.
bool text_attrs_eq(const TextMeta& a, const TextMeta& b);
// A new map; values share their payloads with the source.
TextMeta text_attrs_clone(const TextMeta& meta);
// Every entry of `from` into `into`, replacing values of keys already there;
// other keys stay. A null value is stored, not treated as a removal.
void text_attrs_merge(TextMeta& into, const TextMeta& from);

}  // namespace velkor::docengine

/*
 * Prints, compares, copies and merges the attribute maps of text delta items.
 */
#include "docengine/delta_rope/text_meta.h"

#include "docengine/common/debug_text.h"

namespace velkor::docengine {

std::string TextMeta::debug_string() const {
  std::string out = "TextMeta({";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += debug_quoted(key) + ": " + value.debug_string();
  }
  return out + "})";
}

bool text_attrs_eq(const TextMeta& a, const TextMeta& b) {
  // Keys are unique, so equal sizes make the one-way lookup below enough. Without this test, a map
  // would equal any larger one that contains all its entries.
  if (a.map.size() != b.map.size()) return false;
  for (const auto& [key, value] : a.map) {
    const auto it = b.map.find(key);
    if (it == b.map.end() || !(it->second == value)) return false;
  }
  return true;
}

TextMeta text_attrs_clone(const TextMeta& meta) { return meta; }

void text_attrs_merge(TextMeta& into, const TextMeta& from) {
  for (const auto& [key, value] : from.map) into.map.insert_or_assign(key, value);
}

}  // namespace velkor::docengine

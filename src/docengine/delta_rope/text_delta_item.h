// The text instance of delta items: text inserts carrying attribute maps.
// Plain values; not thread-safe (shared buffers and values are counted atomically).
#pragma once

#include <cstdint>
#include <string>

#include "docengine/delta_rope/delta_item.h"
#include "docengine/delta_rope/delta_text.h"
#include "docengine/delta_rope/text_meta.h"

namespace velkor::docengine {

// Room of the empty text of a pure delete, so that a short insert after it
// joins it in place.
inline constexpr std::size_t kDeleteTextCapacity = 32;

struct TextDeltaPolicy {
  using Value = DeltaText;
  using Attr = TextMeta;
  static constexpr DeltaKind kKind = DeltaKind::kText;

  static std::uint64_t value_len(const DeltaText& v) { return v.unicode_len(); }
  static DeltaText empty_value() { return DeltaText::with_capacity(kDeleteTextCapacity); }
  static DeltaText split_value(DeltaText& v, std::uint64_t p) { return v.split(static_cast<std::size_t>(p)); }
  static bool attrs_eq(const TextMeta& a, const TextMeta& b) { return text_attrs_eq(a, b); }
  static bool values_join(const DeltaText& left, const DeltaText& right) { return left.can_append(right); }
  static void append_value(DeltaText& left, DeltaText&& right) { left.append(right); }
  static void prepend_value(DeltaText& right, DeltaText&& left) { text_slice_prepend(right, std::move(left)); }
  static bool try_insert_value(DeltaText& into, std::uint64_t at, DeltaText& v) {
    return into.try_insert(static_cast<std::size_t>(at), v);
  }
  static bool attrs_nonempty(const TextMeta& a) { return !a.map.empty(); }
  static void merge_attrs(TextMeta& into, const TextMeta& from) { text_attrs_merge(into, from); }
  static std::string debug_value(const DeltaText& v) { return v.debug_string(); }
  static std::string debug_attr(const TextMeta& a) { return a.debug_string(); }
};

using TextDeltaItem = DeltaItem<TextDeltaPolicy>;

}  // namespace velkor::docengine

// The raw rich-text instance of delta items: one rich-text chunk per insert, no attributes.
// Plain values; not thread-safe (chunks share immutable buffers).
#pragma once

#include <cstdint>
#include <string>

#include "docengine/delta_rope/delta_item.h"
#include "docengine/richtext/richtext_state_chunk.h"

namespace velkor::docengine {

// The attribute of an item that carries none.
struct NoAttr {
  friend bool operator==(const NoAttr&, const NoAttr&) = default;
};

struct RawTextDeltaPolicy {
  using Value = RichtextStateChunk;
  using Attr = NoAttr;
  static constexpr DeltaKind kKind = DeltaKind::kRawText;

  static std::uint64_t value_len(const RichtextStateChunk& v) { return v.len(); }
  // An empty text chunk in a fresh buffer, so that it continues no other chunk.
  static RichtextStateChunk empty_value() { return TextChunk::empty(); }
  // Cuts a text chunk; a style anchor has length 1 and is never cut.
  static RichtextStateChunk split_value(RichtextStateChunk& v, std::uint64_t p);
  static bool attrs_eq(const NoAttr&, const NoAttr&) { return true; }
  // Text chunks that continue each other in buffer, peer, counter and Lamport time.
  static bool values_join(const RichtextStateChunk& left, const RichtextStateChunk& right);
  static void append_value(RichtextStateChunk& left, RichtextStateChunk&& right);
  static void prepend_value(RichtextStateChunk& right, RichtextStateChunk&& left);
  static bool try_insert_value(RichtextStateChunk&, std::uint64_t, RichtextStateChunk&) { return false; }
  static bool attrs_nonempty(const NoAttr&) { return false; }
  static void merge_attrs(NoAttr&, const NoAttr&) {}
  static std::string debug_value(const RichtextStateChunk& v) { return v.debug_string(); }
  static std::string debug_attr(const NoAttr&) { return "()"; }
};

using RawTextDeltaItem = DeltaItem<RawTextDeltaPolicy>;

}  // namespace velkor::docengine

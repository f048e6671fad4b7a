// The cached B-tree of a text's chunks: every subtree counts its Unicode, UTF-8, UTF-16
// and entity lengths, so one descent finds a position in any unit. Stateless contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "docengine/btree/btree.h"
#include "docengine/richtext/richtext_state_chunk.h"
#include "platform/base/arith.h"

namespace velkor::docengine {

// The unit a position is counted in.
enum class IndexKind : std::uint8_t { Bytes = 0, Unicode = 1, Utf16 = 2, Event = 3, Entity = 4 };

// Lengths of a subtree; never negative in a consistent tree. Differences wrap.
struct PosCache {
  std::int32_t unicode_len = 0;
  std::int32_t bytes = 0;
  std::int32_t utf16_len = 0;
  std::int32_t entity_len = 0;

  // The field counted for `kind` (Event counts like Unicode).
  std::int32_t get(IndexKind kind) const {
    switch (kind) {
      case IndexKind::Bytes: return bytes;
      case IndexKind::Utf16: return utf16_len;
      case IndexKind::Entity: return entity_len;
      case IndexKind::Unicode:
      case IndexKind::Event: break;
    }
    return unicode_len;
  }
  PosCache& operator+=(const PosCache& o) {
    unicode_len = wrapping_add(unicode_len, o.unicode_len);
    bytes = wrapping_add(bytes, o.bytes);
    utf16_len = wrapping_add(utf16_len, o.utf16_len);
    entity_len = wrapping_add(entity_len, o.entity_len);
    return *this;
  }
  PosCache& operator-=(const PosCache& o) {
    unicode_len = wrapping_sub(unicode_len, o.unicode_len);
    bytes = wrapping_sub(bytes, o.bytes);
    utf16_len = wrapping_sub(utf16_len, o.utf16_len);
    entity_len = wrapping_sub(entity_len, o.entity_len);
    return *this;
  }
  friend bool operator==(const PosCache&, const PosCache&) = default;
};

inline std::string debug_string(const PosCache& c) {
  return "PosCache { unicode_len: " + std::to_string(c.unicode_len) + ", bytes: " + std::to_string(c.bytes) +
         ", utf16_len: " + std::to_string(c.utf16_len) + ", entity_len: " + std::to_string(c.entity_len) + " }";
}

// The lengths of one chunk: an anchor counts only as one entity.
inline PosCache chunk_pos_cache(const RichtextStateChunk& c) {
  if (const TextChunk* t = c.text()) {
    const auto u = static_cast<std::int32_t>(t->unicode_len);
    return {u, static_cast<std::int32_t>(t->bytes.len()), static_cast<std::int32_t>(t->utf16_len), u};
  }
  return {0, 0, 0, 1};
}

struct RichtextTrait {
  using Elem = RichtextStateChunk;
  using Cache = PosCache;
  using CacheDiff = PosCache;
  static constexpr bool uses_diff = true;

  static PosCache leaf_cache(const Elem& e) { return chunk_pos_cache(e); }
  static PosCache sum_children(std::span<const Child<PosCache>> children) {
    PosCache sum;
    for (const Child<PosCache>& c : children) sum += c.cache;
    return sum;
  }
  static std::uint32_t rle_len(const Elem& e) { return e.len(); }
  static Elem split_at(Elem& e, std::size_t offset) {
    TextChunk* t = e.text();
    if (t == nullptr) throw InternalFault("a style anchor cannot be cut");
    return slice_text_chunk_at_unicode(*t, static_cast<std::uint32_t>(offset));
  }
  static bool is_empty(const Elem& e) { return e.text() != nullptr && e.text()->unicode_len == 0; }
  static PosCache cache_diff(const PosCache& fresh, const PosCache& old) {
    PosCache d = fresh;
    d -= old;
    return d;
  }
  static void apply_diff(PosCache& c, const PosCache& d) { c += d; }
  static void merge_diff(PosCache& into, const PosCache& d) { into += d; }
  static PosCache cache_to_diff(const PosCache& c) { return c; }

  // Text chunks that continue each other in buffer, peer, counter and Lamport time.
  static bool can_join(const Elem& left, const Elem& right) {
    return left.text() != nullptr && right.text() != nullptr && left.text()->can_merge(*right.text());
  }
  static void join_next(Elem& left, Elem&& right) { left.text()->merge(*right.text()); }
  static void join_prev(Elem& e, Elem&& prev) {
    prev.text()->merge(*e.text());
    e = std::move(prev);
  }
  static std::string debug_elem(const Elem& e) { return e.debug_string(); }
};

using RichtextBTree = BTree<RichtextTrait>;

// Descends by one unit's lengths and sums the four lengths of everything it
// passes, so a query also converts. Past the end it keeps the last leaf (not
// found) with the remainder as offset; offsets are in the queried unit.
struct RichtextFinder {
  explicit RichtextFinder(IndexKind kind, std::uint64_t target) : kind(kind), left(target) {}

  IndexKind kind;
  std::uint64_t left;
  PosCache before;  // lengths of every leaf before the one found

  FindResult find_node(std::span<const Child<PosCache>> children) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      const auto m = static_cast<std::uint64_t>(children[i].cache.get(kind));
      if (left < m) return {i, true};
      left -= m;
      before += children[i].cache;
    }
    if (children.empty()) return {0, false};
    const Child<PosCache>& last = children.back();
    left += static_cast<std::uint64_t>(last.cache.get(kind));
    before -= last.cache;
    return {children.size() - 1, false};
  }
  FindResult confirm_cache(const PosCache& cache) const {
    return {static_cast<std::size_t>(left), left < static_cast<std::uint64_t>(cache.get(kind))};
  }
};

}  // namespace velkor::docengine

// The B-tree binding of the delta ropes: item lengths as the cache, the output-position
// finder, and the joins the tree's append and insert offer to items. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "docengine/btree/btree_types.h"
#include "docengine/btree/len_finder.h"
#include "docengine/delta_rope/delta_item.h"
#include "platform/base/arith.h"

namespace velkor::docengine {

namespace delta_rope_detail {

// Cache of a subtree: its output length and its full length (deletes included).
struct Len {
  std::int64_t data_len = 0;
  std::int64_t delta_len = 0;

  friend bool operator==(const Len&, const Len&) = default;
};

inline std::string debug_string(const Len& len) {
  return "Len { data_len: " + std::to_string(len.data_len) + ", delta_len: " + std::to_string(len.delta_len) + " }";
}

// Positions in a delta are output positions.
struct DataLenMetric {
  std::int64_t operator()(const Len& len) const { return len.data_len; }
};

}  // namespace delta_rope_detail

template <class P>
struct DeltaRopeTrait {
  using Elem = DeltaItem<P>;
  using Len = delta_rope_detail::Len;
  using Cache = Len;
  using CacheDiff = Len;
  static constexpr bool uses_diff = true;

  static Len leaf_cache(const Elem& item) {
    return {static_cast<std::int64_t>(item.data_len()), static_cast<std::int64_t>(item.delta_len())};
  }
  static Len sum_children(std::span<const Child<Len>> children) {
    Len sum;
    for (const Child<Len>& c : children) apply_diff(sum, c.cache);
    return sum;
  }
  static std::uint64_t rle_len(const Elem& item) { return item.delta_len(); }
  static Elem split_at(Elem& item, std::size_t offset) { return item.split(offset); }
  static bool is_empty(const Elem& item) { return item.is_empty(); }

  static Len cache_diff(const Len& fresh, const Len& old) {
    return {wrapping_sub(fresh.data_len, old.data_len), wrapping_sub(fresh.delta_len, old.delta_len)};
  }
  static void apply_diff(Len& cache, const Len& diff) {
    cache.data_len = wrapping_add(cache.data_len, diff.data_len);
    cache.delta_len = wrapping_add(cache.delta_len, diff.delta_len);
  }
  static void merge_diff(Len& into, const Len& diff) { apply_diff(into, diff); }
  static Len cache_to_diff(const Len& cache) { return cache; }

  static bool can_join(const Elem& left, const Elem& right) { return Elem::can_merge(left, right); }
  static void join_next(Elem& item, Elem&& next) { item.merge_right(std::move(next)); }
  static void join_prev(Elem& item, Elem&& prev) { item.merge_left(std::move(prev)); }

  // An item inserted at `offset` of a leaf item (an output position of it, so
  // never inside its deletes), tried in order: retains with equal attributes
  // (lists and raw text), an in-place insertion into an insert with equal
  // attributes (lists and text), two pure deletes adding up, a join in front at
  // offset 0, a join behind at the leaf's full end.
  static bool absorb_at(Elem& leaf, std::size_t offset, Elem& incoming) {
    if constexpr (P::kKind != DeltaKind::kText) {
      if (auto* l = leaf.as_retain()) {
        if (const auto* in = incoming.as_retain(); in && P::attrs_eq(l->attr, in->attr)) {
          l->len += in->len;
          return true;
        }
      }
    }
    auto* l = leaf.as_replace();
    auto* in = incoming.as_replace();
    if (l != nullptr && in != nullptr) {
      if (P::attrs_eq(l->attr, in->attr) && offset <= P::value_len(l->value) &&
          P::try_insert_value(l->value, offset, in->value)) {
        l->delete_len += in->delete_len;
        return true;
      }
      if (P::value_len(l->value) == 0 && P::value_len(in->value) == 0) {
        l->delete_len += in->delete_len;
        return true;
      }
    }
    if (offset == 0 && Elem::can_merge(incoming, leaf)) {
      leaf.merge_left(std::move(incoming));
      return true;
    }
    if (offset == leaf.delta_len() && Elem::can_merge(leaf, incoming)) {
      leaf.merge_right(std::move(incoming));
      return true;
    }
    return false;
  }

  static std::string debug_elem(const Elem& item) { return item.debug_string(); }
};

// Finds an output position: a position on an item boundary belongs to the next
// item with a positive output length.
template <class P>
using DeltaRopeFinder = LengthFinder<DeltaRopeTrait<P>, delta_rope_detail::DataLenMetric>;

}  // namespace velkor::docengine

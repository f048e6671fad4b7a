// The contract a tree type supplies to BTree (element, cache, joins), with defaults.
// Stateless; safe from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <utility>

#include "docengine/btree/btree_types.h"

namespace velkor::docengine {

// A tree type provides, as static members:
//   Elem, Cache (default-constructed = the empty cache), CacheDiff, uses_diff
//   leaf_cache(const Elem&) -> Cache
//   sum_children(span<const Child<Cache>>) -> Cache
//   rle_len(const Elem&) -> size_t           length in the unit of cursor offsets
//   split_at(Elem&, size_t) -> Elem          REQUIRES: 0 < offset < rle_len; keeps the left part
//   is_empty(const Elem&) -> bool
// When uses_diff:
//   cache_diff(const Cache& new, const Cache& old) -> CacheDiff, apply_diff(Cache&, const CacheDiff&),
//   merge_diff(CacheDiff& into, const CacheDiff&), cache_to_diff(const Cache&) -> CacheDiff
// Optional joins (types without them never join):
//   can_join(const Elem& left, const Elem& right) -> bool
//   join_next(Elem&, Elem&& next), join_prev(Elem&, Elem&& prev)   REQUIRES: can_join said yes
//   absorb_at(Elem& leaf, size_t offset, Elem& incoming) -> bool   true when it took `incoming`
// Optional width: max_children (size_t, even, 4..254; default kMaxChildren). Wider
// nodes make large trees searched at random positions shallower: fewer nodes,
// each a fetch from memory, on the way down and on the way up.
template <class T>
concept BTreeTrait = requires(const typename T::Elem& ce, typename T::Elem& e,
                              std::span<const Child<typename T::Cache>> children) {
  typename T::CacheDiff;
  { T::uses_diff } -> std::convertible_to<bool>;
  { T::leaf_cache(ce) } -> std::same_as<typename T::Cache>;
  { T::sum_children(children) } -> std::same_as<typename T::Cache>;
  { T::rle_len(ce) } -> std::convertible_to<std::size_t>;
  { T::split_at(e, std::size_t{1}) } -> std::same_as<typename T::Elem>;
  { T::is_empty(ce) } -> std::convertible_to<bool>;
};

namespace btree_detail {

template <class T>
concept Joinable = requires(const typename T::Elem& a, typename T::Elem& b) {
  { T::can_join(a, a) } -> std::convertible_to<bool>;
  T::join_next(b, std::move(b));
  T::join_prev(b, std::move(b));
};

template <class T>
consteval std::size_t max_children() {
  if constexpr (requires { { T::max_children } -> std::convertible_to<std::size_t>; }) {
    static_assert(T::max_children % 2 == 0 && T::max_children >= 4 && T::max_children < 255);
    return T::max_children;
  } else {
    return kMaxChildren;
  }
}

// The tree type's own rule, else: join in front at offset 0, behind at the end.
template <class T>
bool absorb_at(typename T::Elem& leaf, std::size_t offset, typename T::Elem& incoming) {
  if constexpr (requires { { T::absorb_at(leaf, offset, incoming) } -> std::convertible_to<bool>; }) {
    return T::absorb_at(leaf, offset, incoming);
  } else if constexpr (Joinable<T>) {
    if (offset == 0 && T::can_join(incoming, leaf)) {
      T::join_prev(leaf, std::move(incoming));
      return true;
    }
    if (offset == static_cast<std::size_t>(T::rle_len(leaf)) && T::can_join(leaf, incoming)) {
      T::join_next(leaf, std::move(incoming));
      return true;
    }
    return false;
  } else {
    return false;
  }
}

// False when the caches differ or cannot be compared.
template <class Cache>
bool caches_equal(const Cache& a, const Cache& b) {
  if constexpr (std::equality_comparable<Cache>) {
    return a == b;
  } else {
    return false;
  }
}

}  // namespace btree_detail
}  // namespace velkor::docengine

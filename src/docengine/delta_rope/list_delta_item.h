// The list instance of delta items: up to 8 list values per insert, a `from_move` flag.
// Plain values; not thread-safe (shared payloads inside are counted atomically).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "docengine/btree/static_vec.h"
#include "docengine/delta_rope/delta_item.h"
#include "docengine/handler/value_or_handler.h"

namespace velkor::docengine {

// Values per list insert item: a run of up to this many inserted values costs one leaf.
inline constexpr std::size_t kArrayVecCapacity = 8;

// The in-place value array of a list insert. Adding a ninth value is refused
// with a capacity fault; every user checks the count first.
using ArrayVec = StaticVec<ValueOrHandler, kArrayVecCapacity>;

// "ArrayVec { vec: [Value(I64(1)), …] }".
std::string debug_string(const ArrayVec& values);

struct ListDeltaMeta {
  bool from_move = false;

  friend bool operator==(const ListDeltaMeta&, const ListDeltaMeta&) = default;
  // "ListDeltaMeta { from_move: false }".
  std::string debug_string() const;
};

struct ListDeltaPolicy {
  using Value = ArrayVec;
  using Attr = ListDeltaMeta;
  static constexpr DeltaKind kKind = DeltaKind::kList;

  static std::uint64_t value_len(const ArrayVec& v) { return v.size(); }
  static ArrayVec empty_value() { return {}; }
  static ArrayVec split_value(ArrayVec& v, std::uint64_t p);
  static bool attrs_eq(const ListDeltaMeta& a, const ListDeltaMeta& b) { return a.from_move == b.from_move; }
  static bool values_join(const ArrayVec& left, const ArrayVec& right) {
    return left.size() + right.size() <= kArrayVecCapacity;
  }
  static void append_value(ArrayVec& left, ArrayVec&& right);
  static void prepend_value(ArrayVec& right, ArrayVec&& left);
  // Inserts all of `v` at `at` when both fit in one array.
  static bool try_insert_value(ArrayVec& into, std::uint64_t at, ArrayVec& v);
  static bool attrs_nonempty(const ListDeltaMeta& a) { return a.from_move; }
  // A retain moved from elsewhere marks what it covers; it never clears the mark.
  static void merge_attrs(ListDeltaMeta& into, const ListDeltaMeta& from) {
    if (from.from_move) into.from_move = true;
  }
  static std::string debug_value(const ArrayVec& v) { return debug_string(v); }
  static std::string debug_attr(const ListDeltaMeta& a) { return a.debug_string(); }
};

using ListDeltaItem = DeltaItem<ListDeltaPolicy>;

}  // namespace velkor::docengine

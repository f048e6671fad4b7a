// The B-trees of the two list containers: one element per leaf, never cut or
// joined, counting elements (lists) or positions and occupied positions
// (movable lists). Stateless contracts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "docengine/btree/btree.h"
#include "docengine/btree/len_finder.h"
#include "docengine/common/ids.h"
#include "docengine/common/sorv_value.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

// One list element: its value and the insert that created it.
struct ListElem {
  SorvValue v;
  IdFull id;
};

struct ListTreeTrait {
  using Elem = ListElem;
  using Cache = std::int64_t;
  using CacheDiff = std::int64_t;
  static constexpr bool uses_diff = true;

  static Cache leaf_cache(const Elem&) { return 1; }
  static Cache sum_children(std::span<const Child<Cache>> children) {
    Cache sum = 0;
    for (const Child<Cache>& c : children) sum += c.cache;
    return sum;
  }
  static std::size_t rle_len(const Elem&) { return 1; }
  static Elem split_at(Elem&, std::size_t) { throw InternalFault("a list element cannot be cut"); }
  static bool is_empty(const Elem&) { return false; }
  static CacheDiff cache_diff(Cache fresh, Cache old) { return fresh - old; }
  static void apply_diff(Cache& c, CacheDiff d) { c += d; }
  static void merge_diff(CacheDiff& into, CacheDiff d) { into += d; }
  static CacheDiff cache_to_diff(Cache c) { return c; }
};

using ListTree = BTree<ListTreeTrait>;
// The length finder: offset = what is left of the target, found when it is 0.
using ListLengthFinder = LengthFinder<ListTreeTrait>;

// One position of a movable list: the element standing there, if any, and
// the insert or move that created the position.
struct ListItem {
  std::optional<CompactIdLp> pointed_by;
  IdFull id;
};

struct MovableListCache {
  std::int32_t include_dead_len = 0;
  std::int32_t user_len = 0;

  MovableListCache& operator+=(const MovableListCache& o) {
    include_dead_len = wrapping_add(include_dead_len, o.include_dead_len);
    user_len = wrapping_add(user_len, o.user_len);
    return *this;
  }
  friend bool operator==(const MovableListCache&, const MovableListCache&) = default;
};

struct MovableListTreeTrait {
  using Elem = ListItem;
  using Cache = MovableListCache;
  using CacheDiff = MovableListCache;
  static constexpr bool uses_diff = true;

  static Cache leaf_cache(const Elem& e) { return {1, e.pointed_by ? 1 : 0}; }
  static Cache sum_children(std::span<const Child<Cache>> children) {
    return sum_counter_pair<&Cache::include_dead_len, &Cache::user_len>(children);
  }
  static std::size_t rle_len(const Elem&) { return 1; }
  static Elem split_at(Elem&, std::size_t) { throw InternalFault("a list item cannot be cut"); }
  static bool is_empty(const Elem&) { return false; }
  static CacheDiff cache_diff(const Cache& fresh, const Cache& old) {
    return {wrapping_sub(fresh.include_dead_len, old.include_dead_len), wrapping_sub(fresh.user_len, old.user_len)};
  }
  static void apply_diff(Cache& c, const CacheDiff& d) { c += d; }
  static void merge_diff(CacheDiff& into, const CacheDiff& d) { into += d; }
  static CacheDiff cache_to_diff(const Cache& c) { return c; }
};

using MovableListTree = BTree<MovableListTreeTrait>;

// Finds a position among all positions (kUser false) or among the occupied
// ones (kUser true). Offset 0 stands before the leaf found, 1 after it.
template <bool kUser>
struct MovableListFinder {
  explicit MovableListFinder(std::uint64_t target) : left(target) {}

  std::uint64_t left;

  FindResult find_node(std::span<const Child<MovableListCache>> children) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      const std::uint64_t m = metric(children[i].cache);
      if (left < m) return {i, true};
      left -= m;
    }
    if (children.empty()) return {0, false};
    left += metric(children.back().cache);
    return {children.size() - 1, false};
  }
  FindResult confirm_cache(const MovableListCache& cache) const {
    const bool here = left == 0 && (!kUser || cache.user_len == 1);
    return {here ? 0U : 1U, here};
  }
  FindResult confirm_elem(const ListItem& item) const { return confirm_cache(MovableListTreeTrait::leaf_cache(item)); }

 private:
  static std::uint64_t metric(const MovableListCache& c) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(kUser ? c.user_len : c.include_dead_len));
  }
};

using FullIndexFinder = MovableListFinder<false>;
using UserIndexFinder = MovableListFinder<true>;

}  // namespace velkor::docengine

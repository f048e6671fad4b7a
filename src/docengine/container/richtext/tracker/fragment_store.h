// The rope leaves holding one run of inserted ids: a short list of (leaf, length)
// fragments, or a B-tree of them once the list grows long. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "docengine/btree/btree.h"

namespace velkor::docengine {

// `Insert`: `len` consecutive ids whose atoms lie in the rope leaf `leaf`.
struct InsertFragment {
  LeafIndex leaf;
  std::uint32_t len = 0;
  friend bool operator==(const InsertFragment&, const InsertFragment&) = default;
};

struct IdToCursorTrait {
  using Elem = InsertFragment;
  using Cache = std::int32_t;
  using CacheDiff = std::int32_t;
  static constexpr bool uses_diff = true;

  static Cache leaf_cache(const Elem& e) { return static_cast<Cache>(e.len); }
  static Cache sum_children(std::span<const Child<Cache>> children) {
    Cache sum = 0;
    for (const Child<Cache>& c : children) sum = wrapping_add(sum, c.cache);
    return sum;
  }
  static std::uint32_t rle_len(const Elem& e) { return e.len; }
  static Elem split_at(Elem& e, std::size_t offset) {
    Elem right{e.leaf, e.len - static_cast<std::uint32_t>(offset)};
    e.len = static_cast<std::uint32_t>(offset);
    return right;
  }
  static bool is_empty(const Elem& e) { return e.len == 0; }
  static Cache cache_diff(Cache fresh, Cache old) { return wrapping_sub(fresh, old); }
  static void apply_diff(Cache& c, Cache d) { c = wrapping_add(c, d); }
  static void merge_diff(Cache& into, Cache d) { into = wrapping_add(into, d); }
  static Cache cache_to_diff(Cache c) { return c; }
  static bool can_join(const Elem& left, const Elem& right) { return left.leaf == right.leaf; }
  static void join_next(Elem& left, Elem&& right) { left.len += right.len; }
  static void join_prev(Elem& e, Elem&& prev) { e.len += prev.len; }
};

using IdToCursorTree = BTree<IdToCursorTrait>;

class FragmentStore {
 public:
  // A list of this many fragments or more becomes a tree at its next update.
  static constexpr std::size_t kTreeThreshold = 32;

  FragmentStore() = default;
  explicit FragmentStore(InsertFragment only) { list_.push_back(only); }
  FragmentStore(FragmentStore&&) noexcept = default;
  FragmentStore& operator=(FragmentStore&&) noexcept = default;
  FragmentStore clone() const;

  bool is_tree() const { return tree_ != nullptr; }
  // The fragments of the list form (empty in the tree form).
  const std::vector<InsertFragment>& list() const { return list_; }
  const IdToCursorTree* tree() const { return tree_.get(); }
  std::uint32_t len() const;
  // Every fragment in order, in either form.
  std::vector<InsertFragment> fragments() const;

  // The leaf holding position `offset`; none past the end.
  std::optional<LeafIndex> leaf_at(std::uint32_t offset) const;
  // Appends a fragment at the end (the list form joins nothing).
  void push(InsertFragment f);
  // The last list fragment, to grow it in place. REQUIRES: list form, not empty.
  InsertFragment& last_mut() { return list_.back(); }

  // `IdToCursorTree::update`: positions [a, b) now lie in `leaf`.
  void update(std::uint32_t a, std::uint32_t b, LeafIndex leaf);
  // `IdToCursor::iter_fragments`: f(lo, hi, leaf) for the fragments over counters
  // [span_start, span_end), the store's positions starting at counter run_start.
  void iter_fragments(std::int64_t run_start, std::int64_t span_start, std::int64_t span_end,
                      const std::function<void(std::int64_t, std::int64_t, LeafIndex)>& f) const;

 private:
  void to_tree();

  std::vector<InsertFragment> list_;
  std::unique_ptr<IdToCursorTree> tree_;
};

}  // namespace velkor::docengine

// Test tree type: runs of consecutive integers with an i64 length, joinable when
// they continue each other. Not thread-safe (fresh tags come from a global counter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "docengine/btree/btree.h"
#include "docengine/btree/len_finder.h"

namespace velkor::docengine::btree_test {

// The values start, start + 1, ..., start + len - 1. `tag` names the element
// (a cut gives the right part a fresh tag), so tests can follow leaf handles.
struct RunElem {
  std::int64_t start = 0;
  std::int64_t len = 0;
  std::uint64_t tag = 0;
};

// `len` is the length; `pieces` counts non-empty elements, like a count of
// changed spans: cutting an element in two raises it, joining two lowers it.
struct RunCache {
  std::int64_t len = 0;
  std::int64_t pieces = 0;
  friend bool operator==(const RunCache&, const RunCache&) = default;
};

inline std::string debug_string(const RunCache& c) {
  return "RunCache { len: " + std::to_string(c.len) + ", pieces: " + std::to_string(c.pieces) + " }";
}

inline std::uint64_t& run_tag_counter() {
  static std::uint64_t counter = 0;
  return counter;
}
inline RunElem make_run(std::int64_t start, std::int64_t len) { return RunElem{start, len, ++run_tag_counter()}; }

template <bool kUsesDiff>
struct RunTraitsT {
  using Elem = RunElem;
  using Cache = RunCache;
  using CacheDiff = RunCache;
  static constexpr bool uses_diff = kUsesDiff;

  static RunCache leaf_cache(const RunElem& r) { return {r.len, r.len > 0 ? 1 : 0}; }
  static RunCache sum_children(std::span<const Child<RunCache>> children) {
    RunCache sum;
    for (const Child<RunCache>& c : children) apply_diff(sum, c.cache);
    return sum;
  }
  static RunCache cache_diff(const RunCache& fresh, const RunCache& old) {
    return {wrapping_sub(fresh.len, old.len), wrapping_sub(fresh.pieces, old.pieces)};
  }
  static void apply_diff(RunCache& cache, const RunCache& diff) {
    cache.len = wrapping_add(cache.len, diff.len);
    cache.pieces = wrapping_add(cache.pieces, diff.pieces);
  }
  static void merge_diff(RunCache& into, const RunCache& diff) { apply_diff(into, diff); }
  static RunCache cache_to_diff(const RunCache& cache) { return cache; }

  static std::size_t rle_len(const RunElem& r) { return static_cast<std::size_t>(r.len); }
  static RunElem split_at(RunElem& r, std::size_t offset) {
    const auto k = static_cast<std::int64_t>(offset);
    RunElem right = make_run(r.start + k, r.len - k);
    r.len = k;
    return right;
  }
  static bool can_join(const RunElem& left, const RunElem& right) { return left.start + left.len == right.start; }
  static void join_next(RunElem& r, RunElem&& next) { r.len += next.len; }
  static void join_prev(RunElem& r, RunElem&& prev) {
    r.start = prev.start;
    r.len += prev.len;
  }
  static bool is_empty(const RunElem& r) { return r.len == 0; }
  static std::string debug_elem(const RunElem& r) {
    return "RunElem { start: " + std::to_string(r.start) + ", len: " + std::to_string(r.len) + " }";
  }
};

using RunTraits = RunTraitsT<true>;
using RecomputeRunTraits = RunTraitsT<false>;
using RunTree = BTree<RunTraits>;

struct RunLen {
  std::int64_t operator()(const RunCache& c) const { return c.len; }
};
template <class Traits>
using RunFinderT = LengthFinder<Traits, RunLen>;
using RunFinder = RunFinderT<RunTraits>;

// The values of the whole tree, in order.
template <class Tree>
std::vector<std::int64_t> flatten(const Tree& tree) {
  std::vector<std::int64_t> out;
  BTreeIter it = tree.iter();
  while (const RunElem* r = tree.iter_next(it)) {
    for (std::int64_t i = 0; i < r->len; ++i) out.push_back(r->start + i);
  }
  return out;
}

// Child counts of every node, level by level from the root.
template <class Tree>
std::vector<std::vector<std::size_t>> shape(const Tree& tree) {
  std::vector<std::vector<std::size_t>> levels;
  std::vector<GenIndex> current{tree.root().index};
  while (!current.empty()) {
    std::vector<std::size_t> counts;
    std::vector<GenIndex> below;
    for (const GenIndex n : current) {
      const auto& node = *tree.internal_arena().get(n);
      counts.push_back(node.children.size());
      for (const auto& c : node.children) {
        if (c.index.is_internal()) below.push_back(c.index.index());
      }
    }
    levels.push_back(std::move(counts));
    current = std::move(below);
  }
  return levels;
}

// Every leaf, in order.
inline std::vector<LeafIndex> leaves_of(const RunTree& tree) {
  std::vector<LeafIndex> out;
  if (tree.is_empty()) return out;
  RangeIter it = tree.iter_range(std::nullopt, std::nullopt);
  while (auto slice = tree.range_iter_next(it)) out.push_back(slice->cursor.leaf);
  return out;
}

inline GenIndex parent_of(const RunTree& tree, LeafIndex leaf) { return tree.leaf_arena().get(leaf.index)->parent; }

inline std::size_t height(const RunTree& tree) { return shape(tree).size(); }

// A tree of `count` runs of length 1 with values 0, 10, 20, ... (never joined).
template <class Tree = RunTree>
Tree pushed_tree(std::size_t count) {
  Tree tree;
  for (std::size_t i = 0; i < count; ++i) tree.push(make_run(static_cast<std::int64_t>(i) * 10, 1));
  return tree;
}

inline std::vector<RunElem> spaced_runs(std::size_t count) {
  std::vector<RunElem> runs;
  for (std::size_t i = 0; i < count; ++i) runs.push_back(make_run(static_cast<std::int64_t>(i) * 10, 1));
  return runs;
}

}  // namespace velkor::docengine::btree_test

// Compiled once, in run_tree.cpp, instead of in every test file.
extern template class velkor::docengine::BTree<velkor::docengine::btree_test::RunTraits>;
extern template class velkor::docengine::BTree<velkor::docengine::btree_test::RecomputeRunTraits>;

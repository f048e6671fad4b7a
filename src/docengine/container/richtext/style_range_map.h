// The style marks in force over each stretch of a text's entity positions, kept beside
// the text in a cached B-tree. Not thread-safe: used under the lock of its text state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "docengine/btree/btree.h"
#include "docengine/container/richtext/styles.h"
#include "docengine/richtext/richtext_state_chunk.h"

namespace velkor::docengine {

// One stretch of entity positions with its marks.
struct StyleRangeElem {
  std::uint64_t len = 0;
  Styles styles;
};

// `StyleRangeTree`'s element contract: cache = summed length.
struct StyleRangeTrait {
  using Elem = StyleRangeElem;
  using Cache = std::int64_t;
  using CacheDiff = std::int64_t;
  static constexpr bool uses_diff = true;

  static Cache leaf_cache(const Elem& e) { return static_cast<Cache>(e.len); }
  static Cache sum_children(std::span<const Child<Cache>> children) {
    Cache sum = 0;
    for (const Child<Cache>& c : children) sum += c.cache;
    return sum;
  }
  static std::uint64_t rle_len(const Elem& e) { return e.len; }
  static Elem split_at(Elem& e, std::size_t offset) {
    Elem right{e.len - offset, e.styles};
    e.len = offset;
    return right;
  }
  static bool is_empty(const Elem& e) { return e.len == 0; }
  static Cache cache_diff(Cache fresh, Cache old) { return fresh - old; }
  static void apply_diff(Cache& c, Cache d) { c += d; }
  static void merge_diff(Cache& into, Cache d) { into += d; }
  static Cache cache_to_diff(Cache c) { return c; }

  // Only appending joins (a zero-length range vanishes into its predecessor);
  // the map itself never merges stretches.
  static bool can_join(const Elem& left, const Elem& right) {
    return right.len == 0 || style_map_eq(left.styles, right.styles);
  }
  static void join_next(Elem& left, Elem&& right) { left.len += right.len; }
  static void join_prev(Elem& e, Elem&& prev) {
    prev.len += e.len;
    e = std::move(prev);
  }
  static bool absorb_at(Elem&, std::size_t, Elem&) { return false; }
};

using StyleRangeTree = BTree<StyleRangeTrait>;

// What an annotation reports per stretch it covered: the new marks and [start, end).
struct StyleRecordEntry {
  Styles styles;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The running position and the entries of an annotation that records.
struct StyleRecord {
  std::uint64_t pos = 0;
  std::vector<StyleRecordEntry> entries;
};

class StyleRangeMap {
 public:
  // The unstyled tail every new map starts with, reaching far past any text.
  static constexpr std::uint64_t kInitialLen = 4611686018427387903ull;  // 2^62 - 1

  StyleRangeMap();
  StyleRangeMap(StyleRangeMap&&) noexcept = default;
  StyleRangeMap& operator=(StyleRangeMap&&) noexcept = default;

  bool has_style() const { return has_style_; }
  const StyleRangeTree& tree() const { return tree_; }

  // `len` entities arrive at `pos`; returns the marks now covering them.
  Styles insert(std::uint64_t pos, std::uint64_t len);
  // The mark comes into force over [start, end); with a record, every covered
  // stretch is reported in order.
  void annotate(std::uint64_t start, std::uint64_t end, const SharedStyleOp& style, StyleRecord* record = nullptr);
  // [start, start + len) is removed; what follows moves back.
  void remove(std::uint64_t start, std::uint64_t len);
  // The marks of the stretch holding entity `pos`.
  const Styles& styles_at(std::uint64_t pos) const;
  // Takes the mark out of the stretches from the one holding `pos` back
  // towards the start, while they hold it; returns the start of the last
  // stretch it was taken from (`pos` when none held it).
  std::uint64_t remove_mark_backward(std::uint64_t pos, const StyleOp& style);
  // The stretches overlapping [start, end), the first and last cut to the range:
  // f(styles, piece_start, piece_end).
  void iter_range(std::uint64_t start, std::uint64_t end,
                  const std::function<void(const Styles&, std::uint64_t, std::uint64_t)>& f) const;

 private:
  BTreeCursor locate(std::uint64_t pos) const;

  StyleRangeTree tree_;
  bool has_style_ = false;
};

// `StyleRangeTree::update`: `StyleRangeMap::annotate` under its tree-level name.
void style_range_tree_update(StyleRangeMap& map, std::uint64_t start, std::uint64_t end, SharedStyleOp style,
                             StyleRecord* record);

// Sees every chunk a text removal takes out, in order, and keeps the map in step
// with removed End anchors: their marks leave the stretches they covered.
class StyleRemovalCollector {
 public:
  StyleRemovalCollector(StyleRangeMap* map, std::uint64_t pos) : map_(map), pos_(pos) {}

  void on_removed(const RichtextStateChunk& chunk);
  // [lowest, highest]; none when no End anchor was removed.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> changed() const;

 private:
  StyleRangeMap* map_;
  std::uint64_t pos_;
  std::optional<std::uint64_t> lowest_;
  std::optional<std::uint64_t> highest_;
};

}  // namespace velkor::docengine

// The tracker's sequence: every atom ever inserted into one text or list, ordered by
// the Fugue rule, with visible lengths cached per subtree. Not thread-safe: owned by a tracker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "docengine/btree/btree.h"
#include "docengine/btree/len_finder.h"
#include "docengine/container/richtext/tracker/fugue_span.h"
#include "platform/base/arith.h"

namespace velkor::docengine {

// Visible atoms below a node, and spans below it that carry a diff status.
struct CrdtRopeCache {
  std::int32_t len = 0;
  std::int32_t changed_num = 0;

  friend bool operator==(const CrdtRopeCache&, const CrdtRopeCache&) = default;
};

inline std::string debug_string(const CrdtRopeCache& c) {
  return "Cache { len: " + std::to_string(c.len) + ", changed_num: " + std::to_string(c.changed_num) + " }";
}

struct CrdtRopeTrait {
  using Elem = FugueSpan;
  using Cache = CrdtRopeCache;
  using CacheDiff = CrdtRopeCache;
  static constexpr bool uses_diff = true;
  // A replay's rope holds an element per atom or so and is searched at random
  // places: twice the default width takes a level off every descent and carry.
  static constexpr std::size_t max_children = 24;

  static Cache leaf_cache(const Elem& e) {
    return {static_cast<std::int32_t>(e.active_len()), e.diff_status ? 1 : 0};
  }
  static Cache sum_children(std::span<const Child<Cache>> children) {
    return sum_counter_pair<&Cache::len, &Cache::changed_num>(children);
  }
  static std::uint32_t rle_len(const Elem& e) { return e.rle_len(); }
  static Elem split_at(Elem& e, std::size_t offset) {
    const auto at = static_cast<std::uint32_t>(offset);
    Elem right = e.slice(at, e.rle_len());
    e = e.slice(0, at);
    return right;
  }
  static bool is_empty(const Elem& e) { return e.rle_len() == 0; }
  static Cache cache_diff(const Cache& fresh, const Cache& old) {
    return {wrapping_sub(fresh.len, old.len), wrapping_sub(fresh.changed_num, old.changed_num)};
  }
  static void apply_diff(Cache& c, const Cache& d) {
    c.len = wrapping_add(c.len, d.len);
    c.changed_num = wrapping_add(c.changed_num, d.changed_num);
  }
  static void merge_diff(Cache& into, const Cache& d) { apply_diff(into, d); }
  static Cache cache_to_diff(const Cache& c) { return c; }

  static bool can_join(const Elem& left, const Elem& right) { return FugueSpan::can_merge(left, right); }
  static void join_next(Elem& left, Elem&& right) { left.merge_right(right); }
  static void join_prev(Elem& e, Elem&& prev) { e.merge_left(prev); }
  static std::string debug_elem(const Elem& e) { return e.debug_string(); }
};

using CrdtRopeTree = BTree<CrdtRopeTrait>;

struct ActiveLenMetric {
  std::int64_t operator()(const CrdtRopeCache& c) const { return static_cast<std::uint32_t>(c.len); }
};
// Visible positions; a position at the end of a span goes to the next one.
using RopeFinder = LengthFinder<CrdtRopeTrait, ActiveLenMetric, false>;
// The same with ties kept left: the cursor lands right after the visible atom before it.
using RopeFinderTieLeft = LengthFinder<CrdtRopeTrait, ActiveLenMetric, true>;

// One requested status change of the atoms `id_span` held by `leaf`.
struct RopeLeafUpdate {
  LeafIndex leaf;
  IdSpan id_span;
  std::int16_t delete_times_diff = 0;
  std::optional<bool> set_future;
};

// One item of the diff walk, over the shown (from) version.
struct SeqDiffItem {
  enum class Kind : std::uint8_t { Retain, Insert, Delete };
  Kind kind = Kind::Retain;
  std::uint32_t len = 0;
  RichtextChunk content = RichtextChunk::unknown(0);  // Insert
  std::optional<IdFull> id;                            // Insert; none for the reserved peer
};

// Where an insertion put its atoms, and the leaf a cut created.
struct RopeInsert {
  LeafIndex leaf;
  std::optional<LeafIndex> split;
};

class CrdtRope {
 public:
  // The leaf holding the atom with the given id (the id-to-cursor lookup).
  using LeafLookup = std::function<LeafIndex(ID)>;

  const CrdtRopeTree& tree() const { return tree_; }
  CrdtRopeTree& tree_mut() {
    typing_.reset();
    return tree_;
  }
  std::uint32_t visible_len() const { return static_cast<std::uint32_t>(tree_.root_cache().len); }

  // Fugue insertion of `span` (ids and content set; no status, origins) at
  // visible position `pos`. REQUIRES: pos <= visible_len() (else InternalFault).
  RopeInsert insert(std::uint32_t pos, FugueSpan&& span, const LeafLookup& lookup);
  // The span at a cursor, merging with the neighbour it continues.
  RopeInsert insert_at_cursor(BTreeCursor cursor, FugueSpan span);
  LeafIndex push(FugueSpan span);

  // Deletes `len` visible atoms at `pos`, whose targets start at `start_id`.
  // Appends the ids of every piece that becomes deleted, in the order they go,
  // to `deleted` and the leaves the cuts created to `created`.
  // REQUIRES: pos + len <= visible_len() (else InternalFault).
  void remove(ID start_id, std::uint32_t pos, std::uint32_t len, bool reversed, std::vector<IdSpan>& deleted,
              std::vector<LeafIndex>& created);
  // Applies a batch of status changes (to `diff_status` in diff mode); returns
  // the leaves created by cutting spans.
  std::vector<LeafIndex> update_and_diff(std::span<const RopeLeafUpdate> updates, bool diff_mode);
  // clear_diff_status() then update_and_diff(updates, true), with one cache
  // pass for both.
  std::vector<LeafIndex> replace_diff(std::span<const RopeLeafUpdate> updates);
  // Drops every diff status.
  void clear_diff_status();
  // Retain / Insert / Delete items turning the shown version into the diff target.
  std::vector<SeqDiffItem> diff() const;

 private:
  // Where the last insertion ended, while nothing else changed the rope.
  struct TypingCursor {
    std::uint64_t pos = 0;  // visible position right after the inserted atoms
    BTreeCursor cursor;     // right after the last of them
  };

  // Working room of a status batch, kept between batches: a replay checks out
  // before nearly every op, and fresh buffers each time cost more than the work.
  struct StatusScratch {
    std::vector<RopeLeafUpdate> sorted;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> slot_starts;
    std::vector<LeafIndex> touched;
    std::vector<FugueSpan> cut_off;
    std::vector<std::pair<LeafIndex, std::uint32_t>> cut_leaves;  // leaf, pieces cut off it
    std::vector<std::int64_t> cuts;
    std::vector<Status> statuses;
  };

  // update_and_diff; the caches of the leaves already in scratch_.touched are
  // refreshed along with those of the updated leaves.
  std::vector<LeafIndex> apply_updates(std::span<const RopeLeafUpdate> updates, bool diff_mode);
  // The updates grouped per leaf into scratch_.sorted, in request order within a leaf.
  void group_by_leaf(std::span<const RopeLeafUpdate> updates);
  // Drops every diff status, leaving the caches of the leaves it lists in
  // scratch_.touched (in place of what it held) stale.
  void clear_diff_marks();
  // Where an insertion's atoms begin, and the leaf a cut created.
  struct Placed {
    BTreeCursor at;
    std::optional<LeafIndex> split;
  };
  Placed place(BTreeCursor cursor, FugueSpan&& span);
  Placed insert_fugue(std::uint32_t pos, FugueSpan&& span, const LeafLookup& lookup, std::optional<BTreeCursor> known);

  CrdtRopeTree tree_;
  std::optional<TypingCursor> typing_;
  StatusScratch scratch_;
};

}  // namespace velkor::docengine

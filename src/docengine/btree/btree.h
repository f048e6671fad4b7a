// Generic arena-backed B-tree with cached subtree summaries: the engine's ordered sequences.
// Not thread-safe: one thread at a time, under the lock of the tree's owner.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "docengine/btree/btree_trait.h"
#include "docengine/btree/btree_types.h"
#include "docengine/btree/gen_arena.h"
#include "platform/base/arith.h"

namespace velkor::docengine {

template <BTreeTrait Traits>
class BTree;

// Walks every element in order (BTree::iter, BTree::iter_next).
struct BTreeIter {
  NodePath path;  // ends at the lowest-level node whose leaves are being handed out
  std::size_t next_child = 0;
};

// Walks the leaves from `path` to `end_path` (empty: to the last leaf).
struct LeafPathIter {
  NodePath end_path;
  NodePath path;
  bool done = false;
};

// Walks the elements between two cursors (BTree::iter_range).
struct RangeIter {
  LeafPathIter leaves;
  BTreeCursor end;
  BTreeCursor start;
  bool to_tree_end = false;
};

// One element of a range; the part in range runs from `start` (0 when absent)
// to `end` (the element's length when absent).
template <class Elem>
struct ElemSlice {
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
  BTreeCursor cursor;
  const Elem* elem = nullptr;
};

// Breadth-first walk into the subtrees whose cache the filter accepts.
template <class Filter, class Pos>
struct FilterIter {
  Filter filter;
  std::deque<std::pair<ArenaIndex, Pos>> queue;
};

// The two borders of a drain, kept for the repair at its end.
struct DrainEnds {
  NodePath start_path;
  NodePath end_path;
  std::optional<ArenaIndex> start_prev;
  std::optional<ArenaIndex> end_next;
};

// Draining iterator: hands out the elements of a range and repairs the tree
// when released. The tree is inconsistent, and must not be used, meanwhile.
template <BTreeTrait Traits>
class BTreeDrain {
 public:
  BTreeDrain(BTreeDrain&& other) noexcept;
  BTreeDrain& operator=(BTreeDrain&&) = delete;
  // Repairs the tree unless an exception is already unwinding (the tree is then
  // left inconsistent; its lookups fault rather than misbehave).
  ~BTreeDrain() noexcept(false);

 private:
  friend class BTree<Traits>;
  explicit BTreeDrain(BTree<Traits>* tree) : tree_(tree) {}

  BTree<Traits>* tree_;
  NodePath path_;
  std::optional<LeafIndex> end_leaf_;
  std::optional<DrainEnds> ends_;
  bool done_ = true;
  int uncaught_ = std::uncaught_exceptions();
};

// The finder protocol (BTreeQuery), used by query, insert and drain:
//   FindResult find_node(std::span<const Child<Cache>> children)   child to descend into,
//                                                                  found=false past the end
//   FindResult confirm_elem(const Elem&)                           offset in the element
//   optional: FindResult confirm_cache(const Cache&)               the same from the leaf's
//                                                                  cache; used instead when present
//   optional: void enter_node(std::optional<GenIndex> node)        none for the root
template <BTreeTrait Traits>
class BTree {
 public:
  using Elem = typename Traits::Elem;
  using Cache = typename Traits::Cache;
  using CacheDiff = typename Traits::CacheDiff;
  using DiffMap = std::unordered_map<ArenaIndex, CacheDiff, ArenaIndexHash>;

  // Node width and the limits derived from it.
  // A node that reaches kFanout children splits in halves.
  static constexpr std::size_t kFanout = btree_detail::max_children<Traits>();
  static constexpr std::size_t kLackBelow = kFanout / 2;    // fewer children than this after a removal lacks
  static constexpr std::size_t kMergeAtMost = kFanout - 1;  // two siblings merge when they hold at most this
  static constexpr std::size_t kCutSplitAt = kFanout - 1;   // a cut splits a parent holding this many first
  using Children = ChildVec<Cache, kFanout>;

  // The parent link comes first: it shares the cache line of the arena's
  // header and of the first entries, so a walk up reads two lines per node.
  struct InternalNode {
    std::optional<GenIndex> parent;  // always an internal node; none for the root
    std::uint8_t parent_slot = kUnplacedSlot;
    Children children;
  };
  struct LeafNode {
    Elem elem;
    GenIndex parent;
  };

  BTree();
  BTree(BTree&&) noexcept = default;
  BTree& operator=(BTree&&) noexcept = default;
  // Deep copy: both arenas slot for slot (generations and free lists kept), so
  // every LeafIndex of this tree names the matching leaf of the copy.
  BTree clone() const { return BTree(*this); }

  ArenaIndex root() const { return ArenaIndex::internal(root_); }
  const Cache& root_cache() const { return root_cache_; }
  bool is_empty() const { return internal(root_).children.empty(); }
  // None for a stale handle. After changing an element through get_elem_mut,
  // bring caches up to date with recursive_update_cache on its leaf.
  const Elem* get_elem(LeafIndex leaf) const;
  Elem* get_elem_mut(LeafIndex leaf);
  const GenArena<InternalNode>& internal_arena() const { return internal_arena_; }
  const GenArena<LeafNode, true>& leaf_arena() const { return leaf_arena_; }

  // --- node model
  NodePath get_path(ArenaIndex node) const;
  // Renumbers parent_slot of the internal children of `node` from `start` on.
  void update_children_parent_slot(GenIndex node, std::size_t start);
  static void truncate_children(Children& children, std::size_t n) { children.truncate(n); }
  static void remove_children_front(Children& children, std::size_t n) { children.remove_front(n); }

  // --- caches
  // Brings the entry of `node` and every ancestor up to date: with the given
  // difference, with a computed one, or (allow_diff false) from scratch.
  void recursive_update_cache(ArenaIndex node, bool allow_diff, std::optional<CacheDiff> diff);
  // Adds `diff` to the entry of internal `node` in its parent, every ancestor and the root cache.
  void recursive_update_cache_with_diff(GenIndex node, const CacheDiff& diff)
    requires Traits::uses_diff;
  // Refreshes the entries of `leaves` (elements changed in place) and of their
  // ancestors: by each leaf's difference where the tree takes differences, else
  // level by level, each ancestor summed once however many leaves below it
  // changed. REQUIRES: live leaves.
  void update_leaf_caches(std::span<const LeafIndex> leaves);
  // Applies per-node differences level by level, merging those that meet at one parent.
  void update_caches_by_diff_map(DiffMap map)
    requires Traits::uses_diff;

  // --- positions
  template <class Finder>
  std::optional<QueryResult> query(Finder& finder) const;
  std::optional<BTreeCursor> last_cursor() const;
  // None stands for the position after the last leaf.
  std::strong_ordering compare_pos(std::optional<LeafIndex> left, std::optional<LeafIndex> right) const;
  // Sum of metric(cache) over everything before the cursor's leaf, plus
  // elem_part(element, offset) for the part of its own element.
  template <class Sum, class Metric, class ElemPart>
  Sum visit_previous_caches(BTreeCursor cursor, Metric metric, ElemPart elem_part) const;

  // --- insertion
  LeafSplit split_leaf_if_needed(BTreeCursor cursor);
  // Returns the cursor where the element's content begins and, when the
  // cursor's element had to be cut, the leaf of its right part.
  std::pair<BTreeCursor, std::optional<LeafIndex>> insert_by_cursor(BTreeCursor cursor, Elem elem);
  template <class Finder>
  BTreeCursor insert(Finder finder, Elem elem);
  BTreeCursor push(Elem elem);
  void split_node(ArenaIndex node);

  // --- navigation
  std::optional<ArenaIndex> next_same_level_node(ArenaIndex node) const;
  std::optional<ArenaIndex> prev_same_level_node(ArenaIndex node) const;
  bool path_next_sibling(NodePath& path, std::size_t depth) const;

  // --- iteration (the tree must not change while an iterator is in use)
  BTreeIter iter() const;
  const Elem* iter_next(BTreeIter& it) const;
  std::optional<std::pair<NodePath, const Elem*>> leaf_path_iter_next(LeafPathIter& it) const;
  // None for `start` is the first element, none for `end` the end of the tree.
  RangeIter iter_range(std::optional<BTreeCursor> start, std::optional<BTreeCursor> end) const;
  std::optional<ElemSlice<Elem>> range_iter_next(RangeIter& it) const;
  // filter(cache) -> pair<bool enter, Pos advance>.
  template <class Filter>
  auto iter_with_filter(Filter filter) const;
  template <class Filter, class Pos>
  std::optional<std::pair<const Elem*, Pos>> filter_iter_next(FilterIter<Filter, Pos>& it) const;

  // --- removal and repair
  // None (and no change) when the handle names no live leaf.
  std::optional<Elem> remove_leaf(LeafIndex leaf);
  void remove_internal_node(GenIndex node);
  // Repairs a node short of children; returns the parent when it may need the same.
  std::optional<ArenaIndex> handle_lack(ArenaIndex node);
  void purge(ArenaIndex node);
  void try_reduce_levels();

  // --- ranges
  template <class Finder>
  BTreeDrain<Traits> drain(Finder start, Finder end);
  std::optional<Elem> drain_next(BTreeDrain<Traits>& drain);
  void drain_drop(BTreeDrain<Traits>& drain);
  void retain_live_children(ArenaIndex node);
  void drain_fix_lacks(ArenaIndex leaf);
  // f(Elem&) -> optional<CacheDiff>, reporting every change of the element's cache.
  // REQUIRES: start at or before end. Returns the leaves the two cuts made.
  template <class F>
  StaticVec<LeafIndex, 2> update(BTreeCursor start, BTreeCursor end, F&& f);
  // f(Elem&) -> tuple<bool changed, optional<Elem>, optional<Elem>> (pieces that follow it).
  template <class F>
  LeafUpdate update_leaf(LeafIndex leaf, F&& f);

  // --- bulk building (elements kept in order, one per leaf, never joined)
  // Builds into this empty tree with kFanout children per node and installs the top
  // node as the root; returns it.
  ArenaIndex from_elems(std::vector<Elem> elems);
  static BTree build_from_elems(std::vector<Elem> elems);

  // Throws InternalFault describing the first broken invariant: links, slots,
  // caches recomputed from scratch, equal leaf depth, no unreachable nodes.
  void check_invariants() const;

 private:
  BTree(const BTree&) = default;

  const InternalNode& internal(GenIndex i) const;
  InternalNode& internal_mut(GenIndex i);
  const LeafNode& leaf(GenIndex i) const;
  LeafNode& leaf_mut(GenIndex i);
  std::size_t leaf_position(const InternalNode& parent, GenIndex leaf) const;
  LeafIndex first_leaf() const { return edge_leaf(false); }
  LeafIndex last_leaf() const { return edge_leaf(true); }
  // The first or the last leaf, walking down the front or back entries.
  LeafIndex edge_leaf(bool last) const;
  // Sets parent (and slot) of children [from, end) of `node` to `node`.
  void relink_children(GenIndex node, std::size_t from);
  void split_root(Cache left, Child<Cache> right);
  // A cut and the node that holds the cursor's leaf after it.
  struct Cut {
    LeafSplit split;
    InternalNode* parent_node;
  };
  // split_leaf_if_needed on the cursor's leaf node `target`; without
  // find_next, `next` stays none for a cut at the end of an element. With
  // make_room a full parent is split first, so that an insertion can place a
  // child beside the leaf.
  Cut cut_at(BTreeCursor cursor, LeafNode& target, bool find_next, bool make_room);
  // recursive_update_cache_with_diff from a node already at hand.
  void carry_diff_up(const InternalNode& node, const CacheDiff& diff)
    requires Traits::uses_diff;
  void repair_loop(ArenaIndex node);
  // Recomputes every entry below `node` from the elements; returns its sum.
  Cache refresh_subtree_caches(GenIndex node);
  ArenaIndex build_levels(std::vector<Elem> elems, std::size_t group);
  Cache check_subtree(GenIndex node, std::size_t depth, std::optional<std::size_t>& leaf_depth,
                      std::size_t& internals, std::size_t& leaves) const;

  GenArena<InternalNode> internal_arena_;
  GenArena<LeafNode, true> leaf_arena_;  // a leaf ends in its parent link
  GenIndex root_;
  Cache root_cache_{};
};

}  // namespace velkor::docengine

#include "docengine/btree/btree_node_impl.h"
#include "docengine/btree/btree_cache_impl.h"
#include "docengine/btree/btree_query_impl.h"
#include "docengine/btree/btree_insert_impl.h"
#include "docengine/btree/btree_iter_impl.h"
#include "docengine/btree/btree_remove_impl.h"
#include "docengine/btree/btree_drain_impl.h"
#include "docengine/btree/btree_update_impl.h"
#include "docengine/btree/btree_build_impl.h"
#include "docengine/btree/btree_check_impl.h"

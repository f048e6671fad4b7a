// BTree in-place changes: a closure over a cursor range, and one leaf cut into pieces.
// Part of btree.h; not thread-safe.
#pragma once

namespace velkor::docengine {

// Changes stored elements in place while keeping the cached sums and the node sizes in step.
// update cuts the tree at both cursors so that the closure sees whole elements, walks the leaves
// between the cuts, then settles the caches and removes the leaves left empty. It returns the
// leaves the cuts made, the end's before the start's. update_leaf works on one leaf: its closure
// edits the element and may return up to two pieces, which belong right after it, in order.
template <BTreeTrait Traits>
template <class F>
StaticVec<LeafIndex, 2> BTree<Traits>::update(BTreeCursor start, BTreeCursor end, F&& f) {
  StaticVec<LeafIndex, 2> split_leaves;
  // The end is cut first: a cut keeps the left part, so a start cursor in the
  // same element stays valid.
  const LeafSplit e = split_leaf_if_needed(end);
  if (e.new_leaf) split_leaves.push_back(*e.new_leaf);
  const LeafSplit s = split_leaf_if_needed(start);
  if (s.new_leaf) split_leaves.push_back(*s.new_leaf);
  // No element begins at the start cut, so there is nothing to visit; the cuts stay and are still
  // reported.
  if (!s.next) return split_leaves;
  // A reversed range would otherwise run to the end of the tree.
  if (e.next && compare_pos(s.next->leaf, e.next->leaf) == std::strong_ordering::greater) return split_leaves;

  NodePath path = get_path(s.next->leaf.arena());
  DiffMap diffs;
  // Removal waits until the walk is over, because taking a leaf out can reshape the nodes that
  // path runs through.
  std::vector<LeafIndex> emptied;
  for (;;) {
    const LeafIndex l{path.back().node.unwrap_leaf()};
    if (e.next && e.next->leaf == l) break;
    Elem& elem = leaf_mut(l.index).elem;
    std::optional<CacheDiff> d = f(elem);
    if (Traits::is_empty(elem)) emptied.push_back(l);
    if (d) {
      if constexpr (Traits::uses_diff) {
        diffs.emplace(l.arena(), std::move(*d));
      } else {
        recursive_update_cache(l.arena(), false, std::nullopt);
      }
    }
    if (!path_next_sibling(path, path.size())) break;
  }
  if constexpr (Traits::uses_diff) {
    if (!diffs.empty()) {
      update_caches_by_diff_map(std::move(diffs));
    } else {
      root_cache_ = Traits::sum_children(internal(root_).children.span());
    }
  }
  for (const LeafIndex l : emptied) remove_leaf(l);
  return split_leaves;
}

template <BTreeTrait Traits>
template <class F>
LeafUpdate BTree<Traits>::update_leaf(LeafIndex l, F&& f) {
  auto [changed, a, b] = f(leaf_mut(l.index).elem);
  // Empty pieces are dropped and the rest moved up, so from here on b is set only when a is.
  if (a && Traits::is_empty(*a)) {
    a = std::move(b);
    b.reset();
    if (a && Traits::is_empty(*a)) a.reset();
  }
  if (b && Traits::is_empty(*b)) b.reset();
  if (!a && b) {
    a = std::move(b);
    b.reset();
  }
  // The first piece fills an emptied leaf, so l keeps naming a live element.
  if (Traits::is_empty(leaf(l.index).elem) && a) {
    leaf_mut(l.index).elem = std::move(*a);
    a = std::move(b);
    b.reset();
  }
  if (changed) recursive_update_cache(l.arena(), true, std::nullopt);

  LeafUpdate out;
  if (Traits::is_empty(leaf(l.index).elem)) {
    // The parent link is read before the removal, which destroys the leaf node holding it.
    const GenIndex parent = leaf(l.index).parent;
    leaf_arena_.remove(l.index);
    InternalNode& p = internal_mut(parent);
    p.children.erase(leaf_position(p, l.index));
    if (p.children.size() < kLackBelow) repair_loop(ArenaIndex::internal(parent));
    out.leaf_kept = false;
    return out;
  }
  if (!a) return out;

  GenIndex parent = leaf(l.index).parent;
  if constexpr (btree_detail::Joinable<Traits>) {
    const InternalNode& p = internal(parent);
    const std::size_t i = leaf_position(p, l.index);
    // A lone piece is first offered to the next sibling under the same parent; if it joins, no
    // entry is added and that sibling is reported as the piece's leaf.
    if (!b && i + 1 < p.children.size()) {
      const GenIndex following = p.children[i + 1].index.unwrap_leaf();
      Elem& next = leaf_mut(following).elem;
      if (Traits::can_join(*a, next)) {
        Traits::join_prev(next, std::move(*a));
        recursive_update_cache(ArenaIndex::leaf(following), true, std::nullopt);
        out.piece_leaves.push_back(LeafIndex{following});
        return out;
      }
    }
  }
  const std::size_t k = b ? 2 : 1;
  // Makes room before inserting. With a kFanout of 12, 10 children and two pieces split the node,
  // while 9 and two give 11, the most the check below accepts. The split may move l to another
  // node, hence the second read of its parent.
  if (internal(parent).children.size() + k >= kFanout) {
    split_node(ArenaIndex::internal(parent));
    parent = leaf(l.index).parent;
  }
  Cache a_cache = Traits::leaf_cache(*a);
  const GenIndex a_leaf = leaf_arena_.insert(LeafNode{std::move(*a), parent});
  std::optional<GenIndex> b_leaf;
  std::optional<Cache> b_cache;
  if (b) {
    b_cache = Traits::leaf_cache(*b);
    b_leaf = leaf_arena_.insert(LeafNode{std::move(*b), parent});
  }
  InternalNode& p = internal_mut(parent);
  const std::size_t i = leaf_position(p, l.index);
  p.children.insert(i + 1, Child<Cache>{ArenaIndex::leaf(a_leaf), std::move(a_cache)});
  if (b_leaf) p.children.insert(i + 2, Child<Cache>{ArenaIndex::leaf(*b_leaf), std::move(*b_cache)});
  if (p.children.size() > kFanout - 1) throw InternalFault("assertion failed: !parent.is_full()");
  recursive_update_cache(ArenaIndex::internal(parent), true, std::nullopt);
  out.piece_leaves.push_back(LeafIndex{a_leaf});
  if (b_leaf) out.piece_leaves.push_back(LeafIndex{*b_leaf});
  return out;
}

}  // namespace velkor::docengine

// BTree range drain: hands out a range's elements, then repairs the tree once.
// Part of btree.h; not thread-safe.
#pragma once

namespace velkor::docengine {

// Removes a range in two phases. First, drain cuts the elements at both borders and records the
// paths to them, and drain_next takes leaves out of their arena one by one, leaving the internal
// nodes as they are so that the recorded slots stay good. Then drain_drop, run on release, removes
// what is left of the range, erases the dead children between the two border paths, and refreshes
// caches and node sizes. Moving a drain clears the source's tree pointer, so the repair runs once.
template <BTreeTrait Traits>
BTreeDrain<Traits>::BTreeDrain(BTreeDrain&& other) noexcept
    : tree_(other.tree_),
      path_(std::move(other.path_)),
      end_leaf_(other.end_leaf_),
      ends_(std::move(other.ends_)),
      done_(other.done_),
      uncaught_(other.uncaught_) {
  other.tree_ = nullptr;
}

template <BTreeTrait Traits>
BTreeDrain<Traits>::~BTreeDrain() noexcept(false) {
  // Compared with the count at construction, not with zero, so a drain made and released while an
  // earlier exception is in flight still repairs.
  if (tree_ == nullptr || std::uncaught_exceptions() > uncaught_) return;
  BTree<Traits>* tree = tree_;
  tree_ = nullptr;
  tree->drain_drop(*this);
}

template <BTreeTrait Traits>
template <class Finder>
BTreeDrain<Traits> BTree<Traits>::drain(Finder start, Finder end) {
  BTreeDrain<Traits> d(this);
  const std::optional<QueryResult> qs = query(start);
  const std::optional<QueryResult> qe = query(end);
  // A drain returned early keeps done_ set and has no borders, so it yields nothing and its
  // release changes nothing.
  if (!qs || !qe) return d;
  // The end is cut first, as both cursors may lie in one element. For a range from 3 to 7 in an
  // element of length 10, cutting at 3 first would leave the end offset 7 beyond what remains in
  // that leaf.
  const LeafSplit e = split_leaf_if_needed(qe->cursor);
  const LeafSplit s = split_leaf_if_needed(qs->cursor);
  if (!s.next) return d;
  const LeafIndex first = s.next->leaf;
  // A reversed range would otherwise drain everything from its start to the
  // end of the tree; it drains nothing instead.
  if (e.next && compare_pos(first, e.next->leaf) == std::strong_ordering::greater) return d;
  DrainEnds ends;
  // The cuts can split nodes, so the paths are taken after both.
  ends.start_path = get_path(first.arena());
  // Without an end leaf the range runs to the end of the tree, and the last leaf, itself drained,
  // marks the border.
  const LeafIndex end_leaf = e.next ? e.next->leaf : last_leaf();
  ends.end_path = get_path(end_leaf.arena());
  ends.start_prev = prev_same_level_node(first.arena());
  // The end leaf itself lies on the end border; its caches are recomputed from it.
  if (e.next) ends.end_next = end_leaf.arena();
  d.path_ = ends.start_path;
  if (e.next) d.end_leaf_ = e.next->leaf;
  d.ends_ = std::move(ends);
  d.done_ = false;
  return d;
}

template <BTreeTrait Traits>
auto BTree<Traits>::drain_next(BTreeDrain<Traits>& d) -> std::optional<Elem> {
  if (d.done_) return std::nullopt;
  if (d.path_.empty()) btree_fault::index_out_of_bounds(0, 0);
  const GenIndex l = d.path_.back().node.unwrap_leaf();
  if (d.end_leaf_ && d.end_leaf_->index == l) return std::nullopt;
  // The path moves on before its leaf is removed. When no leaf follows, the drain is done, but
  // this element is still returned.
  if (!path_next_sibling(d.path_, d.path_.size())) d.done_ = true;
  std::optional<LeafNode> removed = leaf_arena_.remove(l);
  if (!removed) btree_fault::stale_index();
  return std::move(removed->elem);
}

template <BTreeTrait Traits>
void BTree<Traits>::drain_drop(BTreeDrain<Traits>& d) {
  d.tree_ = nullptr;
  // Elements the caller did not take are removed too, so an early release still drops the whole
  // range.
  while (drain_next(d)) {
  }
  if (!d.ends_) return;
  const DrainEnds ends = std::move(*d.ends_);
  d.ends_.reset();
  const NodePath& sp = ends.start_path;
  const NodePath& ep = ends.end_path;
  const std::size_t n = sp.size();
  if (n < 2 || ep.size() < n) btree_fault::index_out_of_bounds(ep.size(), n);
  // Paths run from the root at 0 to the leaf at n - 1, so n - 2 is the leaf's parent. Only these
  // two nodes can mix drained and live leaves; those between them are dropped whole.
  retain_live_children(sp[n - 2].node);
  retain_live_children(ep[n - 2].node);

  std::vector<ArenaIndex> discard;
  const auto take_out = [&](GenIndex node, std::size_t from, std::size_t to) {
    InternalNode& p = internal_mut(node);
    if (from > to || to > p.children.size()) btree_fault::index_out_of_bounds(p.children.size(), to);
    for (std::size_t i = from; i < to; ++i) discard.push_back(p.children[i].index);
    p.children.erase(from, to);
  };
  std::size_t level = n - 2;
  while (sp[level].node != ep[level].node) {
    const GenIndex s = sp[level].node.unwrap_internal();
    const GenIndex e = ep[level].node.unwrap_internal();
    // A border node stays if it still has children and goes if it was emptied. With borders in
    // slots 2 and 5 of one parent, [3, 5) is removed when both stay and [2, 6) when both are
    // empty.
    const std::size_t from = sp[level].slot + (internal(s).children.empty() ? 0 : 1);
    const std::size_t to = ep[level].slot + (internal(e).children.empty() ? 1 : 0);
    const GenIndex s_parent = sp[level - 1].node.unwrap_internal();
    const GenIndex e_parent = ep[level - 1].node.unwrap_internal();
    if (s_parent == e_parent) {
      take_out(s_parent, from, to);
      update_children_parent_slot(s_parent, from);
    } else {
      take_out(s_parent, from, internal(s_parent).children.size());
      take_out(e_parent, 0, to);
      // Only the removal at the front shifts children that stay; cutting off the tail of s_parent
      // moves none.
      update_children_parent_slot(e_parent, 0);
    }
    --level;
  }
  for (; level > 0; --level) {
    const GenIndex node = sp[level].node.unwrap_internal();
    const GenIndex parent = sp[level - 1].node.unwrap_internal();
    // From here up both borders share one path. Emptied nodes are taken out of their parents up to
    // the first that still has children; the root stays even when empty.
    if (!internal(node).children.empty()) break;
    const std::size_t slot = sp[level].slot;
    if (internal(parent).children[slot].index != sp[level].node) btree_fault::not_a_child();
    take_out(parent, slot, slot + 1);
    update_children_parent_slot(parent, slot);
  }
  for (const ArenaIndex node : discard) purge(node);

  // Summed from scratch because children were erased at several levels, which a difference taken
  // at the lowest node would not include.
  if (ends.end_next) recursive_update_cache(*ends.end_next, false, std::nullopt);
  if (!ends.start_prev) {
    root_cache_ = Traits::sum_children(internal(root_).children.span());
    try_reduce_levels();
    return;
  }
  // Runs after the end border, so the ancestors shared by both borders are summed last with both
  // sides fresh.
  recursive_update_cache(*ends.start_prev, false, std::nullopt);
  drain_fix_lacks(*ends.start_prev);
  // Looked up only now, since the first repair may have rearranged nodes; this leaf stands on the
  // far side of the gap.
  if (const std::optional<ArenaIndex> next = next_same_level_node(*ends.start_prev)) drain_fix_lacks(*next);
  try_reduce_levels();
}

// Keeps the children still alive in their arena, in order: leaves a, b, c, d with c and d drained
// become a, b. It does not renumber slots; drain_drop passes parents of leaves, and leaves store
// no slot.
template <BTreeTrait Traits>
void BTree<Traits>::retain_live_children(ArenaIndex node) {
  Children children = std::move(internal_mut(node.unwrap_internal()).children);
  Children kept;
  for (const Child<Cache>& c : children) {
    const GenIndex child = c.index.index();
    const bool live = c.index.is_leaf() ? leaf_arena_.contains(child) : internal_arena_.contains(child);
    if (live) kept.push_back(c);
  }
  internal_mut(node.unwrap_internal()).children = std::move(kept);
}

template <BTreeTrait Traits>
void BTree<Traits>::drain_fix_lacks(ArenaIndex l) {
  std::size_t prev = 0;
  for (;;) {
    // Read again each round, since a repair can change the path. A path of two is just the root
    // and the leaf, with no node between them to repair.
    const NodePath path = get_path(l);
    if (path.size() <= 2) return;
    std::size_t count = 0;
    for (std::size_t i = 1; i + 1 < path.size(); ++i) {
      const InternalNode* node = internal_arena_.get(path[i].node.unwrap_internal());
      if (node == nullptr) btree_fault::unreachable();
      if (node->children.size() < kLackBelow && handle_lack(path[i].node)) ++count;
    }
    // A round that reports as many nodes as the one before also ends the loop: 2 then 1 goes on, 1
    // then 1 stops.
    if (count == 0 || count == prev) return;
    prev = count;
  }
}

}  // namespace velkor::docengine

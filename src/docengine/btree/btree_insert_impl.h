// BTree write path: cutting at a cursor, inserting, appending and node splitting.
// Part of btree.h; not thread-safe.
#pragma once

#include <string>

namespace velkor::docengine {

template <BTreeTrait Traits>
void BTree<Traits>::split_node(ArenaIndex node) {
  const GenIndex n = node.unwrap_internal();
  // A full parent (only bulk building makes them) is split first, so that it has
  // room for the new sibling; the node may move to the parent's right half.
  if (const auto& parent = internal(n).parent; parent && internal(*parent).children.full()) {
    split_node(ArenaIndex::internal(*parent));
  }
  InternalNode& cur = internal_mut(n);
  const std::optional<GenIndex> parent = cur.parent;
  const std::uint8_t parent_slot = cur.parent_slot;
  const std::size_t keep = cur.children.size() / 2;
  Children moved;
  for (std::size_t i = keep; i < cur.children.size(); ++i) moved.push_back(cur.children[i]);
  cur.children.truncate(keep);
  Cache left = Traits::sum_children(cur.children.span());
  Cache right = Traits::sum_children(moved.span());
  const GenIndex r = internal_arena_.insert(InternalNode{parent, kUnplacedSlot, std::move(moved)});
  relink_children(r, 0);
  if (!parent) {
    split_root(std::move(left), Child<Cache>{ArenaIndex::internal(r), std::move(right)});
    return;
  }
  InternalNode& p = internal_mut(*parent);
  p.children[parent_slot].cache = std::move(left);
  p.children.insert(std::size_t{parent_slot} + 1, Child<Cache>{ArenaIndex::internal(r), std::move(right)});
  update_children_parent_slot(*parent, std::size_t{parent_slot} + 1);
  if (internal(*parent).children.full()) split_node(ArenaIndex::internal(*parent));
}

template <BTreeTrait Traits>
void BTree<Traits>::split_root(Cache left, Child<Cache> right) {
  InternalNode& r = internal_mut(right.index.unwrap_internal());
  r.parent = root_;
  r.parent_slot = 1;
  Children kept = std::move(internal_mut(root_).children);
  internal_mut(root_).children.clear();
  const GenIndex l = internal_arena_.insert(InternalNode{root_, 0, std::move(kept)});
  InternalNode& root_node = internal_mut(root_);
  root_node.children.push_back(Child<Cache>{ArenaIndex::internal(l), std::move(left)});
  root_node.children.push_back(std::move(right));
  root_cache_ = Traits::sum_children(root_node.children.span());
  relink_children(l, 0);
}

template <BTreeTrait Traits>
LeafSplit BTree<Traits>::split_leaf_if_needed(BTreeCursor cursor) {
  return cut_at(cursor, leaf_mut(cursor.leaf.index), true, false).split;
}

template <BTreeTrait Traits>
auto BTree<Traits>::cut_at(BTreeCursor cursor, LeafNode& target, bool find_next, bool make_room) -> Cut {
  for (;;) {
    // Arena values never move: the leaf stays at hand, and its parent is
    // looked up once a pass (a split may move the leaf to a new parent).
    const GenIndex parent = target.parent;
    InternalNode& p = internal_mut(parent);
    // Only bulk building leaves full nodes.
    if (make_room && p.children.full()) {
      split_node(ArenaIndex::internal(parent));
      continue;
    }
    const std::size_t i = leaf_position(p, cursor.leaf.index);
    LeafSplit out;
    out.parent = parent;
    if (i > 0) out.prev = LeafIndex{p.children[i - 1].index.unwrap_leaf()};
    if (cursor.offset == 0) {
      out.next = BTreeCursor{cursor.leaf, 0};
      out.insert_slot = i;
      return {out, &p};
    }
    const auto len = static_cast<std::size_t>(Traits::rle_len(target.elem));
    if (cursor.offset == len) {
      out.insert_slot = i + 1;
      if (!find_next) return {out, &p};
      if (i + 1 < p.children.size()) {
        out.next = BTreeCursor{LeafIndex{p.children[i + 1].index.unwrap_leaf()}, 0};
      } else if (auto next = next_same_level_node(cursor.leaf.arena())) {
        out.next = BTreeCursor{LeafIndex{next->unwrap_leaf()}, 0};
      }
      return {out, &p};
    }
    if (cursor.offset > len) {
      std::string text = "elem.rle_len=" + std::to_string(len) + " but pos.offset=" + std::to_string(cursor.offset) +
                         " Elem:";
      if constexpr (requires { Traits::debug_elem(target.elem); }) {
        text += Traits::debug_elem(target.elem);
      }
      throw InternalFault(text);
    }
    if (p.children.size() >= kCutSplitAt) {
      split_node(ArenaIndex::internal(parent));
      continue;
    }
    Elem right = Traits::split_at(target.elem, cursor.offset);
    Cache right_cache = Traits::leaf_cache(right);
    const GenIndex new_leaf = leaf_arena_.insert(LeafNode{std::move(right), parent});
    const Cache old = p.children[i].cache;
    p.children[i].cache = Traits::leaf_cache(target.elem);
    p.children.insert(i + 1, Child<Cache>{ArenaIndex::leaf(new_leaf), std::move(right_cache)});
    // A cache that counts elements (a changed-span count) grows when one is cut
    // in two; carry any such drift to the ancestors so their totals stay exact.
    if (!btree_detail::caches_equal(Traits::sum_children(p.children.span().subspan(i, 2)), old)) {
      recursive_update_cache(ArenaIndex::internal(parent), true, std::nullopt);
    }
    out.next = BTreeCursor{LeafIndex{new_leaf}, 0};
    out.insert_slot = i + 1;
    out.new_leaf = LeafIndex{new_leaf};
    return {out, &p};
  }
}

template <BTreeTrait Traits>
std::pair<BTreeCursor, std::optional<LeafIndex>> BTree<Traits>::insert_by_cursor(BTreeCursor cursor, Elem elem) {
  LeafNode& target = leaf_mut(cursor.leaf.index);
  const Cache before = Traits::leaf_cache(target.elem);
  if (btree_detail::absorb_at<Traits>(target.elem, cursor.offset, elem)) {
    // The exact change of the leaf's cache, which differs from the new element's
    // own cache for caches that count elements.
    std::optional<CacheDiff> diff;
    if constexpr (Traits::uses_diff) diff = Traits::cache_diff(Traits::leaf_cache(target.elem), before);
    recursive_update_cache(cursor.leaf.arena(), true, std::move(diff));
    return {cursor, std::nullopt};
  }
  // An insertion needs no element after the cut: the search for it is skipped.
  const Cut cut = cut_at(cursor, target, false, true);
  const LeafSplit& s = cut.split;
  Cache cache = Traits::leaf_cache(elem);
  std::optional<CacheDiff> diff;
  if constexpr (Traits::uses_diff) diff = Traits::cache_to_diff(cache);
  const GenIndex new_leaf = leaf_arena_.insert(LeafNode{std::move(elem), s.parent});
  InternalNode& p = *cut.parent_node;
  p.children.insert(s.insert_slot, Child<Cache>{ArenaIndex::leaf(new_leaf), std::move(cache)});
  const bool full = p.children.full();
  // The cursor's leaf has its entry right already (a cut set it): the change
  // starts at the parent, without reading the leaf again.
  if constexpr (Traits::uses_diff) {
    carry_diff_up(p, *diff);
  } else {
    recursive_update_cache(ArenaIndex::internal(s.parent), true, std::move(diff));
  }
  if (full) split_node(ArenaIndex::internal(s.parent));
  return {BTreeCursor{LeafIndex{new_leaf}, 0}, s.new_leaf};
}

template <BTreeTrait Traits>
template <class Finder>
BTreeCursor BTree<Traits>::insert(Finder finder, Elem elem) {
  const std::optional<QueryResult> q = query(finder);
  if (!q) return push(std::move(elem));
  return insert_by_cursor(q->cursor, std::move(elem)).first;
}

template <BTreeTrait Traits>
BTreeCursor BTree<Traits>::push(Elem elem) {
  Cache cache = Traits::leaf_cache(elem);
  std::optional<CacheDiff> diff;
  if constexpr (Traits::uses_diff) diff = Traits::cache_to_diff(cache);
  if (is_empty()) {
    const GenIndex new_leaf = leaf_arena_.insert(LeafNode{std::move(elem), root_});
    internal_mut(root_).children.push_back(Child<Cache>{ArenaIndex::leaf(new_leaf), std::move(cache)});
    recursive_update_cache(root(), true, std::move(diff));
    return {LeafIndex{new_leaf}, 0};
  }
  const LeafIndex last = last_leaf();
  LeafNode& l = leaf_mut(last.index);
  if constexpr (btree_detail::Joinable<Traits>) {
    if (Traits::can_join(l.elem, elem)) {
      const auto old_len = static_cast<std::size_t>(Traits::rle_len(l.elem));
      const Cache before = Traits::leaf_cache(l.elem);
      Traits::join_next(l.elem, std::move(elem));
      if constexpr (Traits::uses_diff) diff = Traits::cache_diff(Traits::leaf_cache(l.elem), before);
      recursive_update_cache(last.arena(), true, std::move(diff));
      return {last, old_len};
    }
  }
  // Only bulk building leaves full nodes; make room before placing a child.
  if (internal(l.parent).children.full()) split_node(ArenaIndex::internal(l.parent));
  const GenIndex parent = leaf(last.index).parent;
  const GenIndex new_leaf = leaf_arena_.insert(LeafNode{std::move(elem), parent});
  InternalNode& p = internal_mut(parent);
  p.children.push_back(Child<Cache>{ArenaIndex::leaf(new_leaf), std::move(cache)});
  const bool full = p.children.full();
  recursive_update_cache(ArenaIndex::internal(parent), true, std::move(diff));
  if (full) split_node(ArenaIndex::internal(parent));
  return {LeafIndex{new_leaf}, 0};
}

}  // namespace velkor::docengine

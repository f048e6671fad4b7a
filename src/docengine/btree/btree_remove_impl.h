// BTree removal of leaves and emptied nodes, and rebalancing of short nodes.
// Part of btree.h; not thread-safe.
#pragma once

namespace velkor::docengine {

// Takes leaves out and repairs nodes that become too short. A removal first refreshes the caches,
// then either deletes the emptied parent, along with ancestors emptied in turn, or starts the
// repair here. Each handle_lack call settles one node by merging it with a sibling or evening out
// their children, and returns the parent when that needs a look too. The repair thus climbs until
// nothing is returned, at the latest at the root, which may then lose levels.
template <BTreeTrait Traits>
void BTree<Traits>::repair_loop(ArenaIndex node) {
  std::optional<ArenaIndex> r = handle_lack(node);
  while (r) r = handle_lack(*r);
}

template <BTreeTrait Traits>
auto BTree<Traits>::remove_leaf(LeafIndex l) -> std::optional<Elem> {
  if (!leaf_arena_.contains(l.index)) return std::nullopt;
  const GenIndex parent = leaf(l.index).parent;
  InternalNode& p = internal_mut(parent);
  // Counted before the erase: 1 means the parent is now empty, and n <= kLackBelow means it now
  // has fewer than kLackBelow children.
  const std::size_t n = p.children.size();
  p.children.erase(leaf_position(p, l.index));
  std::optional<LeafNode> removed = leaf_arena_.remove(l.index);
  if (!removed) btree_fault::stale_index();
  // Must run before remove_internal_node, which frees the parent this update starts from.
  recursive_update_cache(ArenaIndex::internal(parent), true, std::nullopt);
  if (n == 1) {
    remove_internal_node(parent);
  } else if (n <= kLackBelow) {
    repair_loop(ArenaIndex::internal(parent));
  }
  return std::move(removed->elem);
}

template <BTreeTrait Traits>
void BTree<Traits>::remove_internal_node(GenIndex node) {
  GenIndex n = node;
  for (;;) {
    // The root is never freed; left without children, it is the empty tree.
    if (n == root_) return;
    std::optional<InternalNode> removed = internal_arena_.remove(n);
    if (!removed) btree_fault::stale_index();
    if (!removed->parent) btree_fault::unreachable();
    const GenIndex parent = *removed->parent;
    InternalNode& p = internal_mut(parent);
    const std::size_t count = p.children.size();
    p.children.erase(removed->parent_slot);
    // Later siblings moved down by one: after erasing slot 1 of 4, the nodes at 2 and 3 now sit at
    // 1 and 2.
    update_children_parent_slot(parent, removed->parent_slot);
    if (count == 1) {
      n = parent;
      continue;
    }
    if (count <= kLackBelow) repair_loop(ArenaIndex::internal(parent));
    return;
  }
}

template <BTreeTrait Traits>
std::optional<ArenaIndex> BTree<Traits>::handle_lack(ArenaIndex node) {
  const GenIndex n = node.unwrap_internal();
  if (n == root_) {
    try_reduce_levels();
    return std::nullopt;
  }
  const InternalNode& cur = internal(n);
  if (!cur.parent) btree_fault::unreachable();
  // Parent and slot are copied, as cur is gone once the node is removed below.
  const GenIndex parent = *cur.parent;
  const std::size_t s = cur.parent_slot;
  const std::size_t count = internal(parent).children.size();
  if (cur.children.empty()) {
    internal_mut(parent).children.erase(s);
    internal_arena_.remove(n);
    update_children_parent_slot(parent, s);
    return ArenaIndex::internal(parent);
  }
  // Slot of the left node of the pair. The left sibling is preferred, so l equals s only when the
  // node is the first child.
  std::size_t l = 0;
  if (s > 0) {
    if (s - 1 >= count) return ArenaIndex::internal(parent);
    if (s >= count) btree_fault::index_out_of_bounds(count, s);
    l = s - 1;
  } else if (count < 2) {
    // An only child has no sibling to work with, so the repair moves up to the parent.
    return ArenaIndex::internal(parent);
  }
  const bool n_is_left = l == s;
  InternalNode& p = internal_mut(parent);
  const GenIndex left = p.children[l].index.unwrap_internal();
  const GenIndex right = p.children[l + 1].index.unwrap_internal();
  if ((n_is_left ? left : right) != n) btree_fault::not_a_child();
  // Moving children between the two siblings keeps the parent's total.
  p.children[l].cache = Cache{};
  p.children[l + 1].cache = Cache{};
  auto [a, b] = internal_arena_.get2_mut(left, right);
  if (a == nullptr || b == nullptr) btree_fault::stale_index();
  const std::size_t lc = a->children.size();
  const std::size_t rc = b->children.size();
  if (lc + rc <= kMergeAtMost) {
    if (n_is_left) {
      for (const Child<Cache>& c : b->children) a->children.push_back(c);
      // The emptied list matters: purge frees everything still listed under the node that goes,
      // which would include the children just moved.
      b->children.clear();
    } else {
      Children merged = a->children;
      for (const Child<Cache>& c : b->children) merged.push_back(c);
      b->children = std::move(merged);
      a->children.clear();
    }
    // The survivor is the node being repaired, on whichever side it stands.
    const GenIndex survivor = n_is_left ? left : right;
    const GenIndex gone = n_is_left ? right : left;
    const std::size_t gone_pos = n_is_left ? l + 1 : l;
    Cache sum = Traits::sum_children(internal(survivor).children.span());
    InternalNode& pp = internal_mut(parent);
    pp.children[n_is_left ? l : l + 1].cache = std::move(sum);
    pp.children.erase(gone_pos);
    purge(ArenaIndex::internal(gone));
    update_children_parent_slot(parent, gone_pos);
    relink_children(survivor, 0);
  } else {
    if (lc < rc) {
      // Moves half the difference: 2 and 9 children, if too many to merge, give k = 3 and end as 5
      // and 6.
      const std::size_t k = (rc - lc) / 2;
      for (std::size_t j = 0; j < k; ++j) a->children.push_back(b->children[j]);
      remove_children_front(b->children, k);
      // Only the children appended from position lc on are new to the left node.
      relink_children(left, lc);
    } else {
      const std::size_t k = (lc - rc) / 2;
      Children shifted;
      for (std::size_t j = lc - k; j < lc; ++j) shifted.push_back(a->children[j]);
      for (const Child<Cache>& c : b->children) shifted.push_back(c);
      b->children = std::move(shifted);
      truncate_children(a->children, lc - k);
    }
    // The right node gained or lost children at its front, so the slots of all its children are
    // set again.
    relink_children(right, 0);
    Cache left_sum = Traits::sum_children(a->children.span());
    Cache right_sum = Traits::sum_children(b->children.span());
    InternalNode& pp = internal_mut(parent);
    pp.children[l].cache = std::move(left_sum);
    pp.children[l + 1].cache = std::move(right_sum);
  }
  // A merge took one child from the parent, which may now be short itself.
  if (internal(parent).children.size() < kLackBelow) return ArenaIndex::internal(parent);
  return std::nullopt;
}

}  // namespace velkor::docengine

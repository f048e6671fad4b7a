// BTree bulk building: levels built bottom-up in one pass over the elements.
// Part of btree.h; not thread-safe.
#pragma once

namespace velkor::docengine {

// Fills an empty tree bottom-up: elements are packed in order into nodes of at most `group`
// leaves, then each level is packed the same way until a single node is left, which replaces the
// initial root. Parent links, slots and caches are set as each child is placed, so no repair pass
// follows. With 25 elements and a group of 10, the nodes hold 10, 10 and 5 leaves under one root
// with 3 children.
template <BTreeTrait Traits>
ArenaIndex BTree<Traits>::build_levels(std::vector<Elem> elems, std::size_t group) {
  if (!is_empty()) throw InternalFault("btree: bulk building needs an empty tree");
  if (elems.empty()) return root();
  std::vector<GenIndex> level;
  level.reserve(elems.size() / group + 1);
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i % group == 0) level.push_back(internal_arena_.insert(InternalNode{}));
    // Computed before the element is moved into its leaf.
    Cache cache = Traits::leaf_cache(elems[i]);
    const GenIndex l = leaf_arena_.insert(LeafNode{std::move(elems[i]), level.back()});
    internal_mut(level.back()).children.push_back(Child<Cache>{ArenaIndex::leaf(l), std::move(cache)});
  }
  while (level.size() > 1) {
    std::vector<GenIndex> above;
    above.reserve(level.size() / group + 1);
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (i % group == 0) above.push_back(internal_arena_.insert(InternalNode{}));
      auto [parent, child] = internal_arena_.get2_mut(above.back(), level[i]);
      if (parent == nullptr || child == nullptr) btree_fault::stale_index();
      child->parent = above.back();
      // The size before the push is the slot the child is about to take.
      child->parent_slot = static_cast<std::uint8_t>(parent->children.size());
      parent->children.push_back(
          Child<Cache>{ArenaIndex::internal(level[i]), Traits::sum_children(child->children.span())});
    }
    level = std::move(above);
  }
  const GenIndex top = level.front();
  // Left in the arena, the unused initial root would count as an unreachable node in
  // check_invariants.
  if (!internal_arena_.remove(root_)) btree_fault::stale_index();
  root_ = top;
  root_cache_ = Traits::sum_children(internal(top).children.span());
  return root();
}

template <BTreeTrait Traits>
ArenaIndex BTree<Traits>::from_elems(std::vector<Elem> elems) {
  return build_levels(std::move(elems), kFanout);
}

template <BTreeTrait Traits>
BTree<Traits> BTree<Traits>::build_from_elems(std::vector<Elem> elems) {
  BTree tree;
  tree.build_levels(std::move(elems), 10);
  return tree;
}

}  // namespace velkor::docengine

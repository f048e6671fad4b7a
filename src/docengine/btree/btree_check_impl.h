// BTree invariant checker for debugging and tests: walks the whole tree.
// Part of btree.h; not thread-safe.
#pragma once

namespace velkor::docengine {

namespace btree_detail {
// Walks the tree from the root and throws at the first mismatch. The descent checks the links,
// slots and depth of each child, recomputes its cache from below and compares that with the stored
// entry, while counting the nodes and leaves it meets. The counts are then held against the arena
// sizes, which reveals nodes that no path from the root reaches. Cache comparisons are compiled in
// only when Cache is equality comparable.
[[noreturn, gnu::cold]] inline void broken(const std::string& what) {
  throw InternalFault("btree invariant broken: " + what);
}
}  // namespace btree_detail

template <BTreeTrait Traits>
void BTree<Traits>::check_invariants() const {
  const InternalNode& r = internal(root_);
  if (r.parent) btree_detail::broken("the root has a parent");
  std::optional<std::size_t> leaf_depth;
  std::size_t internals = 0;
  std::size_t leaves = 0;
  const Cache total = check_subtree(root_, 0, leaf_depth, internals, leaves);
  if constexpr (std::equality_comparable<Cache>) {
    if (!(total == root_cache_)) btree_detail::broken("root_cache differs from its children's sum");
  }
  if (internals != internal_arena_.len()) btree_detail::broken("internal arena holds unreachable nodes");
  // The counters are complete only after the walk. A leaf listed twice by its parent raises the
  // count and can show up here too.
  if (leaves != leaf_arena_.len()) btree_detail::broken("leaf arena holds unreachable leaves");
}

template <BTreeTrait Traits>
auto BTree<Traits>::check_subtree(GenIndex node, std::size_t depth, std::optional<std::size_t>& leaf_depth,
                                  std::size_t& internals, std::size_t& leaves) const -> Cache {
  ++internals;
  const InternalNode& n = internal(node);
  const auto at = [node] { return debug_string(ArenaIndex::internal(node)); };
  // Only the root may be empty, as in a tree without elements.
  if (node != root_ && n.children.empty()) btree_detail::broken(at() + " is a non-root node without children");
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    const Child<Cache>& child = n.children[i];
    if (child.index.is_leaf() != n.children.front().index.is_leaf()) {
      btree_detail::broken(at() + " mixes leaves and internal nodes");
    }
    Cache actual;
    if (child.index.is_leaf()) {
      const LeafNode* l = leaf_arena_.get(child.index.index());
      if (l == nullptr) btree_detail::broken(at() + " lists a dead leaf");
      if (l->parent != node) btree_detail::broken(debug_string(child.index) + " names another parent");
      // The first leaf met sets the depth for the rest. Under a child of the root that is 2; a
      // leaf one level further down would give 3 and fail.
      if (leaf_depth && *leaf_depth != depth + 1) btree_detail::broken("leaves at different depths");
      leaf_depth = depth + 1;
      ++leaves;
      actual = Traits::leaf_cache(l->elem);
    } else {
      const InternalNode* c = internal_arena_.get(child.index.index());
      if (c == nullptr) btree_detail::broken(at() + " lists a dead node");
      // Checked before the descent, so a node listed in two slots is never walked twice: its
      // single parent_slot cannot match both.
      if (!c->parent || *c->parent != node || c->parent_slot != i) {
        btree_detail::broken(debug_string(child.index) + " has a wrong parent link or slot");
      }
      actual = check_subtree(child.index.index(), depth + 1, leaf_depth, internals, leaves);
    }
    if constexpr (std::equality_comparable<Cache>) {
      if (!(actual == child.cache)) btree_detail::broken("stale cache in the entry of " + debug_string(child.index));
    }
  }
  // Sums the stored entries, which the loop has just compared with recomputed values where caches
  // can be compared.
  return Traits::sum_children(n.children.span());
}

}  // namespace velkor::docengine

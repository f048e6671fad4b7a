// BTree node model: lookups, paths, parent slots, freeing subtrees, lowering the tree.
// Part of btree.h; not thread-safe.
#pragma once

namespace velkor::docengine {

// Keeps the nodes in two arenas and links them by index: child entries point down, and each node
// names its parent. An internal node also stores its slot in the parent, while a leaf does not and
// is found by a scan. Code that shifts or moves children must therefore refresh these back links
// before anything climbs through them. The root is created here and keeps its index when levels
// are dropped; its initialiser uses internal_arena_, so that member must be constructed first.
template <BTreeTrait Traits>
BTree<Traits>::BTree() : root_(internal_arena_.insert(InternalNode{})) {}

template <BTreeTrait Traits>
auto BTree<Traits>::internal(GenIndex i) const -> const InternalNode& {
  const InternalNode* node = internal_arena_.get(i);
  if (node == nullptr) btree_fault::stale_index();
  return *node;
}

template <BTreeTrait Traits>
auto BTree<Traits>::internal_mut(GenIndex i) -> InternalNode& {
  InternalNode* node = internal_arena_.get_mut(i);
  if (node == nullptr) btree_fault::stale_index();
  return *node;
}

template <BTreeTrait Traits>
auto BTree<Traits>::leaf(GenIndex i) const -> const LeafNode& {
  const LeafNode* node = leaf_arena_.get(i);
  if (node == nullptr) btree_fault::stale_index();
  return *node;
}

template <BTreeTrait Traits>
auto BTree<Traits>::leaf_mut(GenIndex i) -> LeafNode& {
  LeafNode* node = leaf_arena_.get_mut(i);
  if (node == nullptr) btree_fault::stale_index();
  return *node;
}

// Returns null for an index with no live leaf, where leaf() throws; callers can use it to probe an
// index they have kept.
template <BTreeTrait Traits>
auto BTree<Traits>::get_elem(LeafIndex leaf) const -> const Elem* {
  const LeafNode* node = leaf_arena_.get(leaf.index);
  return node == nullptr ? nullptr : &node->elem;
}

template <BTreeTrait Traits>
auto BTree<Traits>::get_elem_mut(LeafIndex leaf) -> Elem* {
  LeafNode* node = leaf_arena_.get_mut(leaf.index);
  return node == nullptr ? nullptr : &node->elem;
}

template <BTreeTrait Traits>
std::size_t BTree<Traits>::leaf_position(const InternalNode& parent, GenIndex leaf) const {
  const std::span<const Child<Cache>> children = parent.children.span();
  // The children of a node are all of one kind: the first one tells.
  if (!children.empty()) static_cast<void>(children.front().index.unwrap_leaf());
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].index.is_leaf_at(leaf)) return i;
  }
  btree_fault::not_a_child();
}

// Follows the first or last child down to a leaf. A node without children, as in an empty tree,
// throws, so callers check is_empty first.
template <BTreeTrait Traits>
LeafIndex BTree<Traits>::edge_leaf(bool last) const {
  const InternalNode* node = &internal(root_);
  for (;;) {
    if (node->children.empty()) btree_fault::index_out_of_bounds(0, 0);
    const PackedArenaIndex child = (last ? node->children.back() : node->children.front()).index;
    if (child.is_leaf()) return LeafIndex{child.index()};
    node = &internal(child.index());
  }
}

template <BTreeTrait Traits>
NodePath BTree<Traits>::get_path(ArenaIndex node) const {
  NodePath path;
  ArenaIndex cur = node;
  // Climbs from the node to the root, then reverses. Each slot is the position in the entry before
  // it: the third leaf of the root's second child gives slots 0, 1, 2.
  while (!(cur.is_internal() && cur.index == root_)) {
    if (cur.is_leaf()) {
      const GenIndex parent = leaf(cur.index).parent;
      path.push_back({cur, static_cast<std::uint8_t>(leaf_position(internal(parent), cur.index))});
      cur = ArenaIndex::internal(parent);
    } else {
      const InternalNode& n = internal(cur.index);
      if (!n.parent) btree_fault::stale_index();
      path.push_back({cur, n.parent_slot});
      cur = ArenaIndex::internal(*n.parent);
    }
  }
  path.push_back({root(), 0});
  path.reverse();
  return path;
}

template <BTreeTrait Traits>
void BTree<Traits>::update_children_parent_slot(GenIndex node, std::size_t start) {
  // Arena values never move: the node is looked up once for all its children.
  const Children& children = internal(node).children;
  // The size test comes first so that front() is not read on an empty list. Leaves store no slot,
  // so there is nothing to update for them.
  if (start >= children.size() || children.front().index.is_leaf()) return;
  for (std::size_t i = start; i < children.size(); ++i) {
    internal_mut(children[i].index.unwrap_internal()).parent_slot = static_cast<std::uint8_t>(i);
  }
}

// Needed when children have come from another node, since it sets the parent link as well as the
// slot; update_children_parent_slot suits children that only shifted within their node.
template <BTreeTrait Traits>
void BTree<Traits>::relink_children(GenIndex node, std::size_t from) {
  const Children& children = internal(node).children;
  for (std::size_t i = from; i < children.size(); ++i) {
    const PackedArenaIndex child = children[i].index;
    if (child.is_leaf()) {
      leaf_mut(child.index()).parent = node;
    } else {
      InternalNode& c = internal_mut(child.index());
      c.parent = node;
      c.parent_slot = static_cast<std::uint8_t>(i);
    }
  }
}

// Frees the node and all below it, but leaves the entry in its parent's child list, which the
// caller must erase.
template <BTreeTrait Traits>
void BTree<Traits>::purge(ArenaIndex node) {
  std::vector<ArenaIndex> stack;
  stack.reserve(1);
  stack.push_back(node);
  while (!stack.empty()) {
    const ArenaIndex cur = stack.back();
    stack.pop_back();
    if (cur.is_leaf()) {
      leaf_arena_.remove(cur.index);
      continue;
    }
    // The node is moved out of the arena, so its child list can still be read after its removal.
    std::optional<InternalNode> removed = internal_arena_.remove(cur.index);
    if (!removed) continue;
    for (const Child<Cache>& child : removed->children) stack.push_back(child.index);
  }
}

// Pulls the children of a sole internal child up into the root, once per pass: root, A, B with two
// leaves under B takes two passes. A root with a single leaf stays as it is.
template <BTreeTrait Traits>
void BTree<Traits>::try_reduce_levels() {
  bool reduced = false;
  for (;;) {
    const InternalNode& r = internal(root_);
    if (r.children.size() != 1 || r.children.front().index.is_leaf()) break;
    std::optional<InternalNode> child = internal_arena_.remove(r.children.front().index.index());
    if (!child) btree_fault::stale_index();
    internal_mut(root_).children = std::move(child->children);
    reduced = true;
  }
  // The children keep their positions; only the parent link changes.
  if (reduced) relink_children(root_, 0);
}

}  // namespace velkor::docengine

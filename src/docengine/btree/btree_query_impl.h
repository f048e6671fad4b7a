// BTree searches, position utilities and same-level navigation.
// Part of btree.h; not thread-safe.
#pragma once

namespace velkor::docengine {

// Finds a leaf by letting a finder choose one child per level, and moves between leaves through
// parent links and slots. A finder must name a child even when it reports a miss, because the
// descent goes on there; the result counts as found only if every level and the final element
// check agree. An empty tree gives no result, which insert answers with push. The comparison and
// neighbour steps climb level by level and rely on all leaves lying at the same depth.
template <BTreeTrait Traits>
template <class Finder>
std::optional<QueryResult> BTree<Traits>::query(Finder& finder) const {
  // Each node on the way down, the root included, is looked up once.
  const InternalNode* at = &internal(root_);
  if (at->children.empty()) return std::nullopt;
  bool found = true;
  GenIndex cur = root_;
  for (;;) {
    const InternalNode& node = *at;
    if constexpr (requires { finder.enter_node(std::optional<GenIndex>{}); }) {
      finder.enter_node(cur == root_ ? std::nullopt : std::optional<GenIndex>(cur));
    }
    const FindResult choice = finder.find_node(node.children.span());
    const Child<Cache>& entry = node.children[choice.index];
    found = found && choice.found;
    if (entry.index.is_leaf()) {
      const GenIndex l = entry.index.index();
      FindResult in_elem;
      if constexpr (requires { finder.confirm_cache(std::declval<const Cache&>()); }) {
        // The entry holds the element's cache; the leaf itself need not be read.
        in_elem = finder.confirm_cache(entry.cache);
      } else {
        in_elem = finder.confirm_elem(leaf(l).elem);
      }
      return QueryResult{BTreeCursor{LeafIndex{l}, in_elem.index}, found && in_elem.found};
    }
    cur = entry.index.index();
    at = &internal(cur);
  }
}

// The offset is the full length of the last element, so the cursor stands behind its last unit.
template <BTreeTrait Traits>
std::optional<BTreeCursor> BTree<Traits>::last_cursor() const {
  if (is_empty()) return std::nullopt;
  const LeafIndex last = last_leaf();
  return BTreeCursor{last, static_cast<std::size_t>(Traits::rle_len(leaf(last.index).elem))};
}

// A missing leaf stands for the end of the tree: it sorts after every leaf, and two missing ones
// are equal.
template <BTreeTrait Traits>
std::strong_ordering BTree<Traits>::compare_pos(std::optional<LeafIndex> left, std::optional<LeafIndex> right) const {
  if (!left) return right ? std::strong_ordering::greater : std::strong_ordering::equal;
  if (!right) return std::strong_ordering::less;
  if (*left == *right) return std::strong_ordering::equal;
  const GenIndex left_parent = leaf(left->index).parent;
  const GenIndex right_parent = leaf(right->index).parent;
  // Leaves store no slot, so the shared parent is scanned; whichever leaf turns up first is the
  // earlier one.
  if (left_parent == right_parent) {
    for (const Child<Cache>& child : internal(left_parent).children) {
      if (child.index.is_leaf_at(left->index)) return std::strong_ordering::less;
      if (child.index.is_leaf_at(right->index)) return std::strong_ordering::greater;
    }
    btree_fault::not_a_child();
  }
  GenIndex a = left_parent;
  GenIndex b = right_parent;
  // Both sides climb one level per pass, so they reach their common ancestor together and the
  // slots below it decide: slots 1 and 3 give less. Reaching the root without meeting is a fault.
  for (;;) {
    const InternalNode& na = internal(a);
    const InternalNode& nb = internal(b);
    if (!na.parent || !nb.parent) btree_fault::stale_index();
    if (*na.parent == *nb.parent) return na.parent_slot <=> nb.parent_slot;
    a = *na.parent;
    b = *nb.parent;
  }
}

// Sums all that lies before the cursor without visiting the earlier leaves. For path slots 0, 2, 1
// it adds the caches of the root's children 0 and 1, then child 0 of the next node, then the part
// of the leaf before the offset.
template <BTreeTrait Traits>
template <class Sum, class Metric, class ElemPart>
Sum BTree<Traits>::visit_previous_caches(BTreeCursor cursor, Metric metric, ElemPart elem_part) const {
  const NodePath path = get_path(cursor.leaf.arena());
  Sum sum{};
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const InternalNode& node = internal(path[i].node.unwrap_internal());
    for (std::size_t j = 0; j < path[i + 1].slot; ++j) sum += metric(node.children[j].cache);
  }
  sum += elem_part(leaf(cursor.leaf.index).elem, cursor.offset);
  return sum;
}

// Looks right within the parent first; at the parent's last child it finds the parent's own right
// neighbour by recursion and takes that node's first child. The right edge of the tree gives
// nullopt.
template <BTreeTrait Traits>
std::optional<ArenaIndex> BTree<Traits>::next_same_level_node(ArenaIndex node) const {
  if (node.is_leaf()) {
    const GenIndex parent = leaf(node.index).parent;
    const InternalNode& p = internal(parent);
    const std::size_t i = leaf_position(p, node.index);
    if (i + 1 < p.children.size()) return p.children[i + 1].index;
    const std::optional<ArenaIndex> next = next_same_level_node(ArenaIndex::internal(parent));
    if (!next) return std::nullopt;
    return internal(next->unwrap_internal()).children.front().index;
  }
  const InternalNode& n = internal(node.index);
  if (!n.parent) return std::nullopt;
  const InternalNode& p = internal(*n.parent);
  if (std::size_t{n.parent_slot} + 1 < p.children.size()) return p.children[n.parent_slot + 1].index;
  const std::optional<ArenaIndex> next = next_same_level_node(ArenaIndex::internal(*n.parent));
  if (!next) return std::nullopt;
  const InternalNode& nn = internal(next->unwrap_internal());
  if (nn.children.empty()) return std::nullopt;
  return nn.children.front().index;
}

// Mirror of next_same_level_node: on crossing into the left neighbour it takes the last child, the
// one adjacent to the node.
template <BTreeTrait Traits>
std::optional<ArenaIndex> BTree<Traits>::prev_same_level_node(ArenaIndex node) const {
  if (node.is_leaf()) {
    const GenIndex parent = leaf(node.index).parent;
    const InternalNode& p = internal(parent);
    const std::size_t i = leaf_position(p, node.index);
    if (i > 0) return p.children[i - 1].index;
    const std::optional<ArenaIndex> prev = prev_same_level_node(ArenaIndex::internal(parent));
    if (!prev) return std::nullopt;
    return internal(prev->unwrap_internal()).children.back().index;
  }
  const InternalNode& n = internal(node.index);
  if (!n.parent) return std::nullopt;
  const InternalNode& p = internal(*n.parent);
  if (n.parent_slot > 0) {
    // A slot past the end of the parent's list means the stored slot was not kept up to date.
    if (std::size_t{n.parent_slot} - 1 >= p.children.size()) btree_fault::unreachable();
    return p.children[n.parent_slot - 1].index;
  }
  const std::optional<ArenaIndex> prev = prev_same_level_node(ArenaIndex::internal(*n.parent));
  if (!prev) return std::nullopt;
  const InternalNode& pn = internal(prev->unwrap_internal());
  if (pn.children.empty()) return std::nullopt;
  return pn.children.back().index;
}

// Moves the entry at depth - 1 one place right, carrying into the levels above like a counter: if
// slot 3 is the last in its node, slots 0, 1, 3 become 0, 2, 0. Depth 1 is the root, which has no
// sibling. When it returns false, the path is unchanged.
template <BTreeTrait Traits>
bool BTree<Traits>::path_next_sibling(NodePath& path, std::size_t depth) const {
  if (depth < 2) return false;
  const InternalNode& parent = internal(path[depth - 2].node.unwrap_internal());
  PathEntry& entry = path[depth - 1];
  if (std::size_t{entry.slot} + 1 < parent.children.size()) {
    entry.slot = static_cast<std::uint8_t>(entry.slot + 1);
    entry.node = parent.children[entry.slot].index;
    return true;
  }
  if (!path_next_sibling(path, depth - 1)) return false;
  // The recursion has replaced the entry above, so the parent must be looked up again.
  const InternalNode& next_parent = internal(path[depth - 2].node.unwrap_internal());
  path[depth - 1] = PathEntry{next_parent.children[0].index, 0};
  return true;
}

}  // namespace velkor::docengine

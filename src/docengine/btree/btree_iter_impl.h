// BTree read-only walks: all elements, leaves between paths, cursor ranges, filtered.
// Part of btree.h; not thread-safe.
#pragma once

namespace velkor::docengine {

// Walks the tree without changing it, with the state of a walk kept in an iterator the caller
// passes back in. The plain walk holds the path to a lowest internal node and counts through its
// leaves; the range walk steps a whole root-to-leaf path and cuts the first and last element to
// the cursors; the filtered walk keeps a queue of nodes still to open. These states hold copied
// indices and slots, so the tree must not be restructured between steps.
template <BTreeTrait Traits>
BTreeIter BTree<Traits>::iter() const {
  BTreeIter it;
  if (is_empty()) return it;
  it.path.push_back({root(), 0});
  while (it.path.back().node.is_internal()) {
    const InternalNode& node = internal(it.path.back().node.index);
    it.path.push_back({node.children[0].index, 0});
  }
  // The descent ends with a leaf on top; iter_next expects a lowest internal node there.
  it.path.pop_back();
  return it;
}

template <BTreeTrait Traits>
auto BTree<Traits>::iter_next(BTreeIter& it) const -> const Elem* {
  while (!it.path.empty()) {
    const InternalNode& node = internal(it.path.back().node.unwrap_internal());
    if (it.next_child < node.children.size()) {
      const ArenaIndex child = node.children[it.next_child++].index;
      return &leaf(child.unwrap_leaf()).elem;
    }
    // The step keeps the depth, so the top entry is again a node whose children are leaves.
    if (!path_next_sibling(it.path, it.path.size())) {
      it.path.clear();
      return nullptr;
    }
    it.next_child = 0;
  }
  return nullptr;
}

template <BTreeTrait Traits>
auto BTree<Traits>::leaf_path_iter_next(LeafPathIter& it) const -> std::optional<std::pair<NodePath, const Elem*>> {
  if (it.done) return std::nullopt;
  if (it.path.empty()) {
    it.done = true;
    btree_fault::index_out_of_bounds(0, 0);
  }
  // Tested before the leaf is returned, so the end leaf itself is still yielded and the next call
  // stops.
  if (!it.end_path.empty() && it.path.back() == it.end_path.back()) it.done = true;
  // Copied first because path_next_sibling changes the path in place.
  NodePath current = it.path;
  const GenIndex noted = current.back().node.unwrap_leaf();
  if (!path_next_sibling(it.path, it.path.size())) it.done = true;
  return std::pair<NodePath, const Elem*>{std::move(current), &leaf(noted).elem};
}

template <BTreeTrait Traits>
RangeIter BTree<Traits>::iter_range(std::optional<BTreeCursor> start, std::optional<BTreeCursor> end) const {
  if (is_empty()) btree_fault::index_out_of_bounds(0, 0);
  RangeIter it;
  it.start = start ? *start : BTreeCursor{first_leaf(), 0};
  // Without a given end, a last element of length 0 also gives end offset 0; this flag keeps
  // range_iter_next from skipping it.
  it.to_tree_end = !end;
  it.end = end ? *end : *last_cursor();
  it.leaves.path = get_path(it.start.leaf.arena());
  it.leaves.end_path = get_path(it.end.leaf.arena());
  return it;
}

template <BTreeTrait Traits>
auto BTree<Traits>::range_iter_next(RangeIter& it) const -> std::optional<ElemSlice<Elem>> {
  for (;;) {
    auto next = leaf_path_iter_next(it.leaves);
    if (!next) return std::nullopt;
    const LeafIndex l{next->first.back().node.unwrap_leaf()};
    // An end cursor at offset 0 covers nothing of its leaf, so no empty slice is produced for it.
    if (it.end.offset == 0 && !it.to_tree_end && l == it.end.leaf) continue;
    ElemSlice<Elem> slice;
    if (l == it.start.leaf) slice.start = it.start.offset;
    if (l == it.end.leaf) slice.end = it.end.offset;
    slice.cursor = BTreeCursor{l, 0};
    slice.elem = next->second;
    return slice;
  }
}

template <BTreeTrait Traits>
template <class Filter>
auto BTree<Traits>::iter_with_filter(Filter filter) const {
  using Pos = decltype(filter(std::declval<const Cache&>()).second);
  FilterIter<Filter, Pos> it{std::move(filter), {}};
  it.queue.emplace_back(root(), Pos{});
  return it;
}

template <BTreeTrait Traits>
template <class Filter, class Pos>
auto BTree<Traits>::filter_iter_next(FilterIter<Filter, Pos>& it) const -> std::optional<std::pair<const Elem*, Pos>> {
  while (!it.queue.empty()) {
    const auto [node, start] = it.queue.front();
    it.queue.pop_front();
    if (node.is_leaf()) return std::pair<const Elem*, Pos>{&leaf(node.index).elem, start};
    Pos pos = start;
    for (const Child<Cache>& child : internal(node.index).children) {
      // The position advances past rejected children too: with advances 3, 4 and 5 and the second
      // rejected, the third still starts at start + 7.
      const auto [enter, advance] = it.filter(child.cache);
      if (enter) it.queue.emplace_back(child.index, pos);
      if constexpr (std::is_integral_v<Pos>) {
        pos = wrapping_add(pos, advance);
      } else {
        pos += advance;
      }
    }
  }
  return std::nullopt;
}

}  // namespace velkor::docengine

// BTree cache maintenance: single-path updates and the batched difference pass.
// Part of btree.h; not thread-safe.
#pragma once

#include <algorithm>
#include <span>
#include <unordered_set>

namespace velkor::docengine {

// Keeps the summaries stored in parent entries, and the root cache above them, in step with the
// elements. A change starts at a leaf or node and climbs the parent links, either as a difference
// added to each ancestor's entry or by summing children again. Where a batch goes level by level,
// changes under one ancestor meet there before going on. A sum reads the children's entries, so
// lower entries must be written before higher ones. The root has no entry in a parent; root_cache_
// takes that place.
template <BTreeTrait Traits>
void BTree<Traits>::recursive_update_cache(ArenaIndex node, bool allow_diff, std::optional<CacheDiff> diff) {
  GenIndex cur;
  if (node.is_leaf()) {
    const LeafNode& l = leaf(node.index);
    Cache cache = Traits::leaf_cache(l.elem);
    InternalNode& parent = internal_mut(l.parent);
    parent.children[leaf_position(parent, node.index)].cache = std::move(cache);
    if constexpr (Traits::uses_diff) {
      // The leaf's own entry is already fresh, so the given difference starts one step higher, at
      // the entry of its parent node.
      if (allow_diff && diff) {
        carry_diff_up(parent, *diff);
        return;
      }
    }
    cur = l.parent;
  } else {
    cur = node.unwrap_internal();
  }
  if constexpr (Traits::uses_diff) {
    if (allow_diff && diff) {
      recursive_update_cache_with_diff(cur, *diff);
      return;
    }
  }
  // From scratch, each node on the way up is summed into its parent's entry. This also covers
  // changes at several levels, which a difference taken at one node would miss.
  if (!allow_diff || !Traits::uses_diff) {
    for (;;) {
      const InternalNode& n = internal(cur);
      if (!n.parent) break;
      const GenIndex parent = *n.parent;
      const std::uint8_t slot = n.parent_slot;
      Cache sum = Traits::sum_children(n.children.span());
      internal_mut(parent).children[slot].cache = std::move(sum);
      cur = parent;
    }
    root_cache_ = Traits::sum_children(internal(cur).children.span());
    return;
  }
  if constexpr (Traits::uses_diff) {
    const InternalNode& n = internal(cur);
    if (!n.parent) {
      root_cache_ = Traits::sum_children(n.children.span());
      return;
    }
    const GenIndex parent = *n.parent;
    Cache fresh = Traits::sum_children(n.children.span());
    Cache& entry = internal_mut(parent).children[n.parent_slot].cache;
    // Needs the old entry, so it is taken before the fresh sum overwrites it. The ancestors
    // further up then get the difference without being summed.
    const CacheDiff d = Traits::cache_diff(fresh, entry);
    entry = std::move(fresh);
    recursive_update_cache_with_diff(parent, d);
  }
}

template <BTreeTrait Traits>
void BTree<Traits>::recursive_update_cache_with_diff(GenIndex node, const CacheDiff& diff)
  requires Traits::uses_diff
{
  carry_diff_up(internal(node), diff);
}

template <BTreeTrait Traits>
void BTree<Traits>::carry_diff_up(const InternalNode& node, const CacheDiff& diff)
  requires Traits::uses_diff
{
  // Each node on the way up is looked up once.
  const InternalNode* n = &node;
  while (n->parent) {
    InternalNode& parent = internal_mut(*n->parent);
    Traits::apply_diff(parent.children[n->parent_slot].cache, diff);
    n = &parent;
  }
  Traits::apply_diff(root_cache_, diff);
}

template <BTreeTrait Traits>
auto BTree<Traits>::refresh_subtree_caches(GenIndex node) -> Cache {
  InternalNode& n = internal_mut(node);
  for (Child<Cache>& c : n.children) {
    const GenIndex child = c.index.index();
    c.cache = c.index.is_leaf() ? Traits::leaf_cache(leaf(child).elem) : refresh_subtree_caches(child);
  }
  // Summed only after the loop, because it reads the entries written there.
  return Traits::sum_children(internal(node).children.span());
}

template <BTreeTrait Traits>
void BTree<Traits>::update_leaf_caches(std::span<const LeafIndex> leaves) {
  if (leaves.empty()) return;
  // Most leaves changed: one walk over the whole tree reads each node once.
  if (leaves.size() * 2 >= leaf_arena_.len()) {
    // With 10 leaves in the tree, 5 changed ones take this way and 4 do not.
    root_cache_ = refresh_subtree_caches(root_);
    return;
  }
  if constexpr (Traits::uses_diff) {
    // A few leaves: each carries its own change up, one entry per ancestor,
    // instead of every ancestor summing all its children again.
    for (const LeafIndex l : leaves) {
      const LeafNode& node = leaf(l.index);
      InternalNode& parent = internal_mut(node.parent);
      Cache& entry = parent.children[leaf_position(parent, l.index)].cache;
      Cache fresh = Traits::leaf_cache(node.elem);
      // An entry that already matches has nothing to carry up, as on the second visit to a leaf
      // listed twice.
      if (btree_detail::caches_equal(fresh, entry)) continue;
      const CacheDiff d = Traits::cache_diff(fresh, entry);
      entry = std::move(fresh);
      carry_diff_up(parent, d);
    }
    return;
  }
  // Every leaf lies at the same depth, so each pass holds the nodes of one
  // level; a node is listed once per pass, marked by its slot.
  std::vector<bool> listed(internal_arena_.storage_len(), false);
  std::vector<GenIndex> level;
  level.reserve(leaves.size());
  const auto list = [&](std::vector<GenIndex>& pass, GenIndex node) {
    if (listed[node.slot]) return;
    listed[node.slot] = true;
    pass.push_back(node);
  };
  for (const LeafIndex l : leaves) {
    const LeafNode& node = leaf(l.index);
    InternalNode& parent = internal_mut(node.parent);
    parent.children[leaf_position(parent, l.index)].cache = Traits::leaf_cache(node.elem);
    // Changed siblings queue their parent once: four changed leaves under two nodes give two nodes
    // to sum, and one in the next pass if those two share a parent.
    list(level, node.parent);
  }
  std::vector<GenIndex> next;
  for (;;) {
    next.clear();
    for (const GenIndex n : level) {
      listed[n.slot] = false;
      const InternalNode& node = internal(n);
      // With all leaves at one depth, the root is alone in its pass, so returning here leaves no
      // queued node behind.
      if (!node.parent) {
        root_cache_ = Traits::sum_children(node.children.span());
        return;
      }
      // All entries of this pass are written before the next pass sums the parents that hold them.
      internal_mut(*node.parent).children[node.parent_slot].cache = Traits::sum_children(node.children.span());
      list(next, *node.parent);
    }
    level.swap(next);
  }
}

// The first pass holds the map's keys, later ones the parents reached from the pass before. A node
// takes its merged difference out of the map, applies it to its entry and hands it to its parent.
// If two children report +2 and +3 in some count, the parent's entry gets one +5.
template <BTreeTrait Traits>
void BTree<Traits>::update_caches_by_diff_map(DiffMap map)
  requires Traits::uses_diff
{
  std::vector<ArenaIndex> pass;
  pass.reserve(map.size());
  for (const auto& [index, d] : map) pass.push_back(index);
  std::vector<ArenaIndex> next;
  std::unordered_set<ArenaIndex, ArenaIndexHash> pending;
  const auto propagate = [&](GenIndex parent, const CacheDiff& d) {
    const ArenaIndex p = ArenaIndex::internal(parent);
    // `pending` lets a parent into the next pass once, however many of its children report.
    if (pending.insert(p).second) next.push_back(p);
    auto it = map.find(p);
    if (it == map.end()) {
      map.emplace(p, d);
    } else {
      Traits::merge_diff(it->second, d);
    }
  };
  while (!pass.empty()) {
    next.clear();
    pending.clear();
    for (const ArenaIndex n : pass) {
      if (n.is_leaf()) {
        auto it = map.find(n);
        // Only parents are queued later on, so a leaf is visited once, while its difference is
        // still in the map.
        if (it == map.end()) btree_fault::stale_index();
        const CacheDiff d = std::move(it->second);
        map.erase(it);
        const GenIndex parent = leaf(n.index).parent;
        InternalNode& p = internal_mut(parent);
        Traits::apply_diff(p.children[leaf_position(p, n.index)].cache, d);
        propagate(parent, d);
        continue;
      }
      const InternalNode& node = internal(n.unwrap_internal());
      // The root has no entry to adjust; its cache is summed after the last pass.
      if (!node.parent) continue;
      const GenIndex parent = *node.parent;
      Cache& entry = internal_mut(parent).children[node.parent_slot].cache;
      CacheDiff d{};
      // The difference can be gone already: a node that was itself a key may use it up in the same
      // pass in which a child queued it again. Its entry is then recomputed from its children.
      if (auto it = map.find(n); it != map.end()) {
        d = std::move(it->second);
        map.erase(it);
        Traits::apply_diff(entry, d);
      } else {
        Cache fresh = Traits::sum_children(node.children.span());
        d = Traits::cache_diff(fresh, entry);
        entry = std::move(fresh);
      }
      propagate(parent, d);
    }
    pass.swap(next);
  }
  root_cache_ = Traits::sum_children(internal(root_).children.span());
}

}  // namespace velkor::docengine

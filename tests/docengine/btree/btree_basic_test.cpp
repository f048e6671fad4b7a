// Node model, caches, searches, navigation and iterators.
#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <limits>
#include <vector>

#include "docengine/btree/run_tree.h"

namespace velkor::docengine::btree_test {
namespace {

// Runs the action and compares the whole fault message, not a part of it. An action that returns
// normally is reported as a failure too, so a check that stops faulting cannot pass unnoticed.
void expect_fault(const auto& action, const std::string& text) {
  try {
    action();
    ADD_FAILURE() << "expected the fault: " << text;
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.what(), text);
  }
}

// Every leaf in order.
QueryResult query_at(const RunTree& tree, std::uint64_t pos) {
  // The tree must hold an element: on an empty tree query returns nothing, and the result is
  // dereferenced here without a check.
  RunFinder finder(pos);
  return *tree.query(finder);
}

TEST(BTreeNodeTest, EmptyTree) {
  RunTree tree;
  EXPECT_TRUE(tree.is_empty());
  // An empty tree still owns one internal node, its root, so the first push finds a parent ready.
  // The root has no parent and carries the unplaced slot value.
  EXPECT_EQ(tree.internal_arena().len(), 1u);
  EXPECT_EQ(tree.leaf_arena().len(), 0u);
  const auto& root = *tree.internal_arena().get(tree.root().index);
  EXPECT_EQ(root.parent_slot, kUnplacedSlot);
  EXPECT_FALSE(root.parent.has_value());
  EXPECT_EQ(tree.root_cache(), RunCache{});
  const NodePath path = tree.get_path(tree.root());
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0], (PathEntry{tree.root(), 0}));
  RunFinder finder(5);
  EXPECT_FALSE(tree.query(finder).has_value());
  // With nothing to descend into, the search leaves the finder's remaining distance as it was.
  EXPECT_EQ(finder.left, 5u);
  EXPECT_FALSE(tree.last_cursor().has_value());
  BTreeIter it = tree.iter();
  EXPECT_EQ(tree.iter_next(it), nullptr);
  auto filter = tree.iter_with_filter([](const RunCache& c) { return std::pair{true, c.len}; });
  EXPECT_FALSE(tree.filter_iter_next(filter).has_value());
  tree.check_invariants();
}

TEST(BTreeNodeTest, PathsFollowSlots) {
  RunTree small = pushed_tree(3);
  const NodePath p = small.get_path(leaves_of(small)[2].arena());
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], (PathEntry{small.root(), 0}));
  // A path runs from the root down to the node itself, and an entry's slot is the position within
  // its parent. The third leaf under the root therefore has slot 2, while the root's own entry
  // uses 0.
  EXPECT_EQ(p[1].slot, 2);

  RunTree tree;
  tree.from_elems(spaced_runs(1000));
  // With 12 children per node, 1000 leaves need 84 parents, 7 nodes above them and a root. Leaf
  // 517 = 3 * 144 + 7 * 12 + 1, so its path has the slots 0, 3, 7 and 1.
  for (const LeafIndex leaf : {leaves_of(tree)[0], leaves_of(tree)[517], leaves_of(tree)[999]}) {
    const NodePath path = tree.get_path(leaf.arena());
    ArenaIndex cur = tree.root();
    for (std::size_t i = 1; i < path.size(); ++i) {
      // Follows the slots alone from the root, starting at entry 1 because entry 0 is the root. If
      // a slot were out of date, the walk would reach a different node than the path names.
      cur = tree.internal_arena().get(cur.index)->children[path[i].slot].index;
      EXPECT_EQ(cur, path[i].node);
    }
    EXPECT_EQ(cur, leaf.arena());
  }
}

TEST(BTreeNodeTest, ChildVectorOperations) {
  struct Case {
    std::size_t len;
    std::size_t truncate_to;
    std::size_t remove_front;
    std::vector<std::int64_t> after_truncate;
    std::vector<std::int64_t> after_remove_front;
  };
  const std::vector<Case> cases = {
      {4, 4, 0, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {4, 3, 1, {0, 1, 2}, {1, 2, 3}},
      {4, 0, 4, {}, {}},
      {12, 6, 6, {0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    ChildVec<RunCache> v;
    // The cache length serves as a label for the original position, so the checks below show which
    // children remain and in what order.
    for (std::size_t i = 0; i < c.len; ++i) v.push_back({ArenaIndex{}, RunCache{static_cast<std::int64_t>(i), 0}});
    // Both operations change the vector in place, so they work on separate copies of the same
    // input.
    ChildVec<RunCache> t = v;
    RunTree::truncate_children(t, c.truncate_to);
    ChildVec<RunCache> r = v;
    RunTree::remove_children_front(r, c.remove_front);
    std::vector<std::int64_t> got_t, got_r;
    for (const auto& e : t) got_t.push_back(e.cache.len);
    for (const auto& e : r) got_r.push_back(e.cache.len);
    EXPECT_EQ(got_t, c.after_truncate);
    EXPECT_EQ(got_r, c.after_remove_front);
  }
  ChildVec<RunCache> full;
  for (int i = 0; i < 12; ++i) full.push_back({});
  // Twelve children fill the vector. A thirteenth is refused, and so is reading slot 12, one past
  // the last.
  EXPECT_THROW(full.push_back({}), InternalFault);
  EXPECT_THROW(full[12], InternalFault);
}

TEST(BTreeNodeTest, KindChecksAndDebugForms) {
  const ArenaIndex leaf = ArenaIndex::leaf(GenIndex{2, 3});
  const ArenaIndex node = ArenaIndex::internal(GenIndex{0, 1});
  expect_fault([&] { (void)node.unwrap_leaf(); }, "unwrap_leaf on internal node");
  expect_fault([&] { (void)leaf.unwrap_internal(); }, "unwrap_internal on leaf node");
  EXPECT_EQ(debug_string(leaf), "Leaf(Index { slot: 2, generation: Generation(3) })");
  EXPECT_EQ(debug_string(node), "Internal(Index { slot: 0, generation: Generation(1) })");
  EXPECT_EQ(debug_string(LeafIndex{GenIndex{2, 3}}), "LeafIndex(Index { slot: 2, generation: Generation(3) })");
  EXPECT_EQ(debug_string(Child<std::int64_t>{leaf, 5}),
            "Child { index: Leaf(Index { slot: 2, generation: Generation(3) }), cache: 5 }");
}

TEST(BTreeNodeTest, PackedIndexKeepsKindAndIndexAtTheExtremes) {
  // The largest slot the packed form accepts, 2147483647. Slots stay within 31 bits while
  // generations may use the full 32, so both ends of the two ranges are combined below.
  constexpr std::uint32_t kTopSlot = (std::uint32_t{1} << 31) - 1;
  constexpr std::uint32_t kTopGeneration = std::numeric_limits<std::uint32_t>::max();
  for (const GenIndex g : {GenIndex{0, 1}, GenIndex{kTopSlot, kTopGeneration}, GenIndex{kTopSlot, 1},
                           GenIndex{0, kTopGeneration}}) {
    for (const ArenaIndex a : {ArenaIndex::leaf(g), ArenaIndex::internal(g)}) {
      const PackedArenaIndex p(a);
      EXPECT_EQ(ArenaIndex(p), a);
      EXPECT_EQ(p.is_leaf(), a.is_leaf());
      EXPECT_EQ(p.index(), g);
      // Asking for a leaf at this index must fail for an internal node even though slot and
      // generation agree, because leaves and internal nodes are numbered in separate arenas.
      EXPECT_EQ(p.is_leaf_at(g), a.is_leaf());
      expect_fault([&] { (void)(a.is_leaf() ? p.unwrap_internal() : p.unwrap_leaf()); },
                   a.is_leaf() ? "unwrap_internal on leaf node" : "unwrap_leaf on internal node");
    }
  }
  EXPECT_EQ(ArenaIndex(PackedArenaIndex{}), ArenaIndex{});
  expect_fault([] { (void)PackedArenaIndex(ArenaIndex::leaf(GenIndex{kTopSlot + 1, 1})); },
               "btree: node slot 2147483648 exceeds the packed index range");
}
TEST(BTreeNodeTest, StaleHandleDoesNotReachANewLeaf) {
  RunTree tree = pushed_tree(3);
  const LeafIndex old = leaves_of(tree)[1];
  EXPECT_TRUE(tree.remove_leaf(old).has_value());
  const BTreeCursor fresh = tree.push(make_run(1000, 4));
  // The new leaf must really take the freed slot; otherwise the next two checks would not show
  // that the generation tells the old handle from the new leaf.
  EXPECT_EQ(fresh.leaf.index.slot, old.index.slot);
  EXPECT_EQ(tree.get_elem(old), nullptr);
  EXPECT_FALSE(tree.remove_leaf(old).has_value());
  tree.check_invariants();
}

TEST(BTreeCacheTest, ModesKeepEveryAncestorExact) {
  RunTree tree;
  tree.push(make_run(0, 5));
  EXPECT_EQ(tree.root_cache(), (RunCache{5, 1}));

  tree = RunTree();
  tree.from_elems(spaced_runs(500));
  const LeafIndex target = leaves_of(tree)[321];
  // Changed by an amount the caller does not compute.
  tree.get_elem_mut(target)->len = 9;
  // With true and no amount, the update works out the difference itself: the run grew from 1 to 9,
  // so the total goes from 500 to 508 while the count stays at 500.
  tree.recursive_update_cache(target.arena(), true, std::nullopt);
  tree.check_invariants();
  EXPECT_EQ(tree.root_cache(), (RunCache{508, 500}));
  // Shortened by a known (negative) amount.
  tree.get_elem_mut(target)->len = 2;
  // Here the caller supplies the difference, 2 - 9 = -7, and the total falls to 501. A wrong
  // amount would be carried into the ancestors.
  tree.recursive_update_cache(target.arena(), true, RunCache{-7, 0});
  tree.check_invariants();
  EXPECT_EQ(tree.root_cache(), (RunCache{501, 500}));
  // From scratch, without differences.
  tree.get_elem_mut(target)->len = 0;
  tree.recursive_update_cache(target.arena(), false, std::nullopt);
  tree.check_invariants();
  // A run of length 0 adds nothing to the piece count, so both numbers drop to 499 although the
  // tree still has 500 leaves.
  EXPECT_EQ(tree.root_cache(), (RunCache{499, 499}));
  // The root in the computed-difference mode recomputes the root cache.
  tree.recursive_update_cache(tree.root(), true, std::nullopt);
  EXPECT_EQ(tree.root_cache(), (RunCache{499, 499}));
}

TEST(BTreeCacheTest, BatchedDifferencesMergeAtParents) {
  RunTree tree;
  tree.from_elems(spaced_runs(300));
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  RunTree::DiffMap map;
  // Leaves 0, 1 and 2 share a parent, so their differences have to be added together there before
  // they move up; 150 and 299 lie under other parents and meet the rest higher in the tree.
  for (const std::size_t i : {0u, 1u, 2u, 150u, 299u}) {
    tree.get_elem_mut(leaves[i])->len += 3;
    map.emplace(leaves[i].arena(), RunCache{3, 0});
  }
  // A parent in the map besides its leaf: its difference is applied once.
  const GenIndex parent = tree.leaf_arena().get(leaves[150].index)->parent;
  tree.get_elem_mut(leaves[151])->len += 4;
  // This change goes up to the root at once and is therefore left out of the map; listing it there
  // as well would count its 4 twice.
  tree.recursive_update_cache(leaves[151].arena(), false, std::nullopt);
  tree.get_elem_mut(leaves[152])->len += 5;
  map.emplace(ArenaIndex::internal(parent), RunCache{0, 0});
  // Leaves 150 and 152 both lie under the parent entered above, as leaves 144 to 155 form one
  // node. Its own zero difference must merge with their 3 and 5 and not replace them.
  map.emplace(leaves[152].arena(), RunCache{5, 0});
  tree.update_caches_by_diff_map(std::move(map));
  tree.check_invariants();
  // Five leaves grew by 3, which makes 15; the 4 came from the direct update and the 5 from leaf
  // 152, so the length is 324. The number of pieces does not change.
  EXPECT_EQ(tree.root_cache(), (RunCache{300 + 15 + 4 + 5, 300}));
}

TEST(BTreeCacheTest, LeafBatchSumsEachAncestorOnce) {
  // Leaves under one parent, under siblings and far apart, listed out of order
  // and some twice; also a tree whose leaves hang under the root (where they
  // are most of the leaves, refreshed by a walk over the whole tree).
  for (const std::size_t n : {5u, 300u}) {
    RunTree tree;
    tree.from_elems(spaced_runs(n));
    const std::vector<LeafIndex> leaves = leaves_of(tree);
    std::vector<LeafIndex> changed;
    std::int64_t added = 0;
    // For n = 5 this lists leaves 4, 0, 1, 2, 1 and 3, which is the whole tree; for n = 300 it
    // lists 299, 0, 1, 150, 1 and 151. Leaf 1 grows twice and is named twice.
    for (const std::size_t i : {n - 1, std::size_t{0}, std::size_t{1}, n / 2, std::size_t{1}, n / 2 + 1}) {
      tree.get_elem_mut(leaves[i])->len += 2;
      added += 2;
      changed.push_back(leaves[i]);
    }
    // No amounts are passed, so the new sums must come from the elements themselves. Naming a leaf
    // twice must not add its change twice.
    tree.update_leaf_caches(changed);
    tree.check_invariants();
    EXPECT_EQ(tree.root_cache(), (RunCache{static_cast<std::int64_t>(n) + added, static_cast<std::int64_t>(n)}));
  }
}

TEST(BTreeQueryTest, FinderRules) {
  RunTree tree;
  tree.push(make_run(0, 3));
  tree.push(make_run(100, 4));
  const std::vector<LeafIndex> leaves = leaves_of(tree);

  struct Case {
    std::uint64_t target;
    std::size_t leaf;
    std::size_t offset;
    bool found;
  };
  // The runs cover positions 0 to 2 and 3 to 6. Position 3 belongs to the start of the second run.
  // From 7 on nothing is found, and the offset is not cut back to the run's length: 9 gives 9 - 3
  // = 6.
  for (const Case& c : std::vector<Case>{{0, 0, 0, true}, {2, 0, 2, true}, {3, 1, 0, true}, {6, 1, 3, true},
                                         {7, 1, 4, false}, {9, 1, 6, false}}) {
    const QueryResult q = query_at(tree, c.target);
    EXPECT_EQ(q.cursor, (BTreeCursor{leaves[c.leaf], c.offset})) << c.target;
    EXPECT_EQ(q.found, c.found) << c.target;
  }
  LengthFinder<RunTraits, RunLen, true> tie_left(3);
  const QueryResult q = *tree.query(tie_left);
  // With the last template argument true, a position on a boundary stays at the end of the left
  // run, offset 3, instead of moving to offset 0 of the next. An end does not count as found.
  EXPECT_EQ(q.cursor, (BTreeCursor{leaves[0], 3}));
  EXPECT_FALSE(q.found);
  EXPECT_EQ(tie_left.slot, 0u);
  EXPECT_FALSE(tie_left.parent.has_value());

  // Elements of length 0 are skipped by the strict rule.
  tree.push(make_run(500, 0));
  tree.push(make_run(600, 2));
  // The first two runs end at 7. The empty third run cannot contain that position, so the search
  // goes on to the fourth.
  EXPECT_EQ(query_at(tree, 7).cursor.leaf, leaves_of(tree)[3]);
  EXPECT_EQ(*tree.last_cursor(), (BTreeCursor{leaves_of(tree)[3], 2}));
}

TEST(BTreeQueryTest, ComparePosAndPrefixSums) {
  RunTree tree;
  std::vector<RunElem> runs;
  for (int i = 0; i < 400; ++i) runs.push_back(make_run(i * 100, 1 + i % 5));
  tree.from_elems(runs);
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  EXPECT_EQ(tree.compare_pos(leaves[7], leaves[7]), std::strong_ordering::equal);
  // A missing leaf stands for the end of the tree: it sorts behind a real leaf and equals another
  // missing one.
  EXPECT_EQ(tree.compare_pos(leaves[7], std::nullopt), std::strong_ordering::less);
  EXPECT_EQ(tree.compare_pos(std::nullopt, leaves[7]), std::strong_ordering::greater);
  EXPECT_EQ(tree.compare_pos(std::nullopt, std::nullopt), std::strong_ordering::equal);
  EXPECT_EQ(tree.compare_pos(leaves[3], leaves[4]), std::strong_ordering::less);
  EXPECT_EQ(tree.compare_pos(leaves[399], leaves[0]), std::strong_ordering::greater);
  EXPECT_EQ(tree.compare_pos(leaves[150], leaves[151]), std::strong_ordering::less);

  // Measures the content before a cursor: the first callback supplies the length of subtrees
  // passed over as a whole, the second the part of the cursor's own run in front of it.
  const auto prefix = [&](BTreeCursor c) {
    return tree.visit_previous_caches<std::int64_t>(
        c, [](const RunCache& cache) { return cache.len; },
        [](const RunElem&, std::size_t offset) { return static_cast<std::int64_t>(offset); });
  };
  EXPECT_EQ(prefix({leaves[0], 0}), 0);
  std::int64_t pos = 0;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    // Offset 1 is valid throughout, as the lengths run from 1 to 5. For leaf 2 the runs before it
    // have lengths 1 and 2, so the expected sum is 3 + 1 = 4.
    EXPECT_EQ(prefix({leaves[i], 1}), pos + 1);
    pos += runs[i].len;
  }
}

TEST(BTreeNavigationTest, SameLevelNeighboursAndPathSteps) {
  RunTree tree;
  tree.from_elems(spaced_runs(1729));  // 12^3 + 1: a full tree plus a single-child chain
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  EXPECT_FALSE(tree.next_same_level_node(tree.root()).has_value());
  EXPECT_FALSE(tree.prev_same_level_node(tree.root()).has_value());
  EXPECT_FALSE(tree.prev_same_level_node(leaves.front().arena()).has_value());
  EXPECT_FALSE(tree.next_same_level_node(leaves.back().arena()).has_value());
  // The step of 11 has no factor in common with 12, so the pairs pass through all slot positions,
  // including the last child of a node, where the neighbour lies under another parent.
  for (std::size_t i = 0; i + 1 < leaves.size(); i += 11) {
    EXPECT_EQ(tree.next_same_level_node(leaves[i].arena()), leaves[i + 1].arena());
    EXPECT_EQ(tree.prev_same_level_node(leaves[i + 1].arena()), leaves[i].arena());
  }
  // Leaf 1728 hangs alone at the bottom of its chain, so this step has to climb to the root and
  // come down on its other side.
  EXPECT_EQ(tree.next_same_level_node(leaves[1727].arena()), leaves[1728].arena());

  NodePath path = tree.get_path(leaves[0].arena());
  const NodePath before = path;
  // The second argument tells how many leading path entries take part. With none, or with the root
  // alone, there is no sibling to move to, and the path must stay unchanged.
  EXPECT_FALSE(tree.path_next_sibling(path, 0));
  EXPECT_FALSE(tree.path_next_sibling(path, 1));
  EXPECT_EQ(path, before);
  // Stepping the full path from leaf 11 to leaf 12 crosses into the next parent.
  path = tree.get_path(leaves[11].arena());
  // Leaf 11 is the last child of its node, so the step changes the parent's entry as well and sets
  // the leaf's slot back to 0.
  ASSERT_TRUE(tree.path_next_sibling(path, path.size()));
  EXPECT_EQ(path, tree.get_path(leaves[12].arena()));
  path = tree.get_path(leaves.back().arena());
  const NodePath end = path;
  EXPECT_FALSE(tree.path_next_sibling(path, path.size()));
  EXPECT_EQ(path, end);
}

TEST(BTreeIterTest, ElementsAndLeafPaths) {
  RunTree flat = pushed_tree(5);
  BTreeIter it = flat.iter();
  // The iterator's path has one entry here, where the leaves hang directly under the root.
  EXPECT_EQ(it.path.size(), 1u);
  std::vector<std::int64_t> seen;
  while (const RunElem* r = flat.iter_next(it)) seen.push_back(r->start);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 10, 20, 30, 40}));
  EXPECT_EQ(flat.iter_next(it), nullptr);

  RunTree tree;
  tree.from_elems(spaced_runs(150));
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 150; ++i) expected.push_back(i * 10);
  EXPECT_EQ(flatten(tree), expected);

  const std::vector<LeafIndex> leaves = leaves_of(tree);
  LeafPathIter lp;
  lp.path = tree.get_path(leaves[10].arena());
  // The end path is inclusive: leaves 10 to 40 give 31 items, the last of them the end leaf
  // itself.
  lp.end_path = tree.get_path(leaves[40].arena());
  std::size_t count = 0;
  NodePath last;
  while (auto item = tree.leaf_path_iter_next(lp)) {
    last = item->first;
    EXPECT_EQ(item->second->start, static_cast<std::int64_t>(10 + count) * 10);
    ++count;
  }
  EXPECT_EQ(count, 31u);
  EXPECT_EQ(last, lp.end_path);
  // A finished iterator stays finished when it is asked again.
  EXPECT_FALSE(tree.leaf_path_iter_next(lp).has_value());
}

TEST(BTreeIterTest, RangeSlices) {
  RunTree tree;
  for (int i = 0; i < 30; ++i) tree.push(make_run(i * 100, 4));
  tree.push(make_run(9000, 0));
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  // Gathers the run's start together with the two offsets of its slice. A missing offset means
  // that the range does not begin or end inside that run, so the slice reaches the run's own edge.
  const auto collect = [&](std::optional<BTreeCursor> s, std::optional<BTreeCursor> e) {
    std::vector<std::tuple<std::int64_t, std::optional<std::size_t>, std::optional<std::size_t>>> out;
    RangeIter it = tree.iter_range(s, e);
    while (auto slice = tree.range_iter_next(it)) out.emplace_back(slice->elem->start, slice->start, slice->end);
    return out;
  };
  using Item = std::tuple<std::int64_t, std::optional<std::size_t>, std::optional<std::size_t>>;
  const std::optional<std::size_t> none;
  // An end at offset 0 takes nothing from leaf 4, so that leaf yields no slice and leaf 3 comes
  // whole.
  EXPECT_EQ(collect(BTreeCursor{leaves[2], 1}, BTreeCursor{leaves[4], 0}),
            (std::vector<Item>{{200, 1, none}, {300, none, none}}));
  EXPECT_EQ(collect(BTreeCursor{leaves[5], 1}, BTreeCursor{leaves[5], 3}), (std::vector<Item>{{500, 1, 3}}));
  // A start at a run's end still yields that run, with an empty slice from 4 onwards, unlike an
  // end at offset 0.
  EXPECT_EQ(collect(BTreeCursor{leaves[6], 4}, BTreeCursor{leaves[7], 2}),
            (std::vector<Item>{{600, 4, none}, {700, none, 2}}));
  // Open to the tree's end: the last element, of length 0, comes with end 0.
  const auto tail = collect(BTreeCursor{leaves[29], 0}, std::nullopt);
  EXPECT_EQ(tail, (std::vector<Item>{{2900, 0, none}, {9000, none, 0}}));
  EXPECT_EQ(collect(std::nullopt, std::nullopt).size(), 31u);
}

TEST(BTreeIterTest, FilteredWalkEntersOnlyAcceptedSubtrees) {
  RunTree tree;
  std::vector<RunElem> runs;
  for (int i = 0; i < 300; ++i) runs.push_back(make_run(i * 10, i % 50 == 7 ? 2 : 0));
  for (int i = 0; i < 300; ++i) runs[i].len += 1;  // every run visible, a few longer
  tree.from_elems(runs);
  // The filter returns whether to enter a subtree and how much length it covers. Length exceeds
  // the piece count just where a run longer than 1 lies below, and the length of skipped subtrees
  // still has to advance the position.
  auto it = tree.iter_with_filter([](const RunCache& c) { return std::pair<bool, std::int32_t>{c.len > c.pieces, c.len}; });
  std::vector<std::pair<std::int64_t, std::int32_t>> got;
  while (auto item = tree.filter_iter_next(it)) got.emplace_back(item->first->start, item->second);
  std::vector<std::pair<std::int64_t, std::int32_t>> expected;
  std::int32_t pos = 0;
  for (const RunElem& r : runs) {
    // The position is the one in front of the run. The first match is run 7 at position 7; the
    // second is run 57, behind 56 runs of length 1 and one of length 3, at 59.
    if (r.len > 1) expected.emplace_back(r.start, pos);
    pos += static_cast<std::int32_t>(r.len);
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace velkor::docengine::btree_test

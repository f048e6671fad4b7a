// Draining ranges, range updates and in-place leaf updates.
#include <gtest/gtest.h>

#include <vector>

#include "docengine/btree/run_tree.h"

namespace velkor::docengine::btree_test {
namespace {

using Values = std::vector<std::int64_t>;
using Pieces = std::tuple<bool, std::optional<RunElem>, std::optional<RunElem>>;

BTreeCursor cursor_at(const RunTree& tree, std::uint64_t pos) {
  RunFinder finder(pos);
  return tree.query(finder)->cursor;
}

// 400 runs of length 3, values i * 100 .. i * 100 + 2, appended one by one.
RunTree runs_tree() {
  RunTree tree;
  for (int i = 0; i < 400; ++i) tree.push(make_run(i * 100, 3));
  return tree;
}

Values erased(Values v, std::size_t from, std::size_t to) {
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
  return v;
}

TEST(BTreeDrainTest, RangesOfEveryShape) {
  struct Case {
    const char* what;
    std::size_t from;
    std::size_t to;
  };
  const std::vector<Case> cases = {
      {"inside one lowest node", 4, 10},        {"a whole node and into the next", 0, 40},
      {"across several subtrees", 100, 1000},   {"to the end of the tree", 700, 1200},
      {"the whole tree", 0, 1200},              {"from the first leaf, not to the last", 0, 777},
      {"nothing, inside an element", 301, 301}, {"cutting both end elements", 5, 1190},
  };
  for (const Case& c : cases) {
    RunTree tree = runs_tree();
    const Values before = flatten(tree);
    Values drained;
    {
      auto d = tree.drain(RunFinder(c.from), RunFinder(c.to));
      while (auto e = tree.drain_next(d)) {
        for (std::int64_t i = 0; i < e->len; ++i) drained.push_back(e->start + i);
      }
    }
    EXPECT_EQ(flatten(tree), erased(before, c.from, c.to)) << c.what;
    EXPECT_EQ(drained, Values(before.begin() + c.from, before.begin() + c.to)) << c.what;
    EXPECT_EQ(tree.root_cache().len, static_cast<std::int64_t>(1200 - (c.to - c.from))) << c.what;
    tree.check_invariants();
  }
  RunTree all = runs_tree();
  { auto d = all.drain(RunFinder(0), RunFinder(1200)); }
  EXPECT_TRUE(all.is_empty());
  EXPECT_EQ(all.root_cache(), RunCache{});
  all.push(make_run(1, 1));
  all.check_invariants();
}

TEST(BTreeDrainTest, ReleasedEarlyDrainsTheRest) {
  RunTree tree = runs_tree();
  const Values before = flatten(tree);
  {
    auto d = tree.drain(RunFinder(30), RunFinder(600));
    ASSERT_TRUE(tree.drain_next(d).has_value());
    ASSERT_TRUE(tree.drain_next(d).has_value());
  }
  EXPECT_EQ(flatten(tree), erased(before, 30, 600));
  tree.check_invariants();
}

TEST(BTreeDrainTest, ReversedOrEmptyRangesDrainNothing) {
  RunTree tree = runs_tree();
  const Values before = flatten(tree);
  {
    auto d = tree.drain(RunFinder(900), RunFinder(100));
    EXPECT_FALSE(tree.drain_next(d).has_value());
  }
  EXPECT_EQ(flatten(tree), before);
  tree.check_invariants();
  {
    auto d = tree.drain(RunFinder(1200), RunFinder(1200));
    EXPECT_FALSE(tree.drain_next(d).has_value());
  }
  // A position past the end reaches the cut's offset check before anything changes.
  EXPECT_THROW(tree.drain(RunFinder(1200), RunFinder(1300)), InternalFault);
  RunTree empty;
  { auto d = empty.drain(RunFinder(0), RunFinder(4)); }
  EXPECT_EQ(flatten(tree), before);
  tree.check_invariants();
  // A drain on a leaf directly under the root has nothing to fix.
  RunTree flat = pushed_tree(3);
  flat.drain_fix_lacks(leaves_of(flat)[1].arena());
  flat.check_invariants();
}

// A drain to the end of a tree whose last element has length 0 stops before
// that element; the border leading to it must still get exact caches.
TEST(BTreeDrainTest, ZeroLengthEndElementKeepsCachesExact) {
  RunTree tree;
  for (int i = 0; i < 60; ++i) tree.push(make_run(i * 100, 2));
  tree.push(make_run(99999, 0));
  const Values before = flatten(tree);
  for (const std::size_t start : {3u, 50u, 100u}) {
    RunTree t = tree.clone();
    { auto d = t.drain(RunFinder(start), RunFinder(120)); }
    EXPECT_EQ(flatten(t), erased(before, start, 120));
    EXPECT_EQ(t.get_elem(t.last_cursor()->leaf)->start, 99999);
    t.check_invariants();
  }
}

TEST(BTreeUpdateTest, CutsAndWalks) {
  RunTree tree = runs_tree();
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  int calls = 0;
  const auto count = [&](RunElem&) -> std::optional<RunCache> {
    ++calls;
    return std::nullopt;
  };
  // Start and end at one position inside an element: one cut, no call.
  StaticVec<LeafIndex, 2> split = tree.update({leaves[5], 1}, {leaves[5], 1}, count);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(split.size(), 1u);
  // Strictly inside one element: the end is cut first, the closure sees the middle.
  std::vector<RunElem> seen;
  split = tree.update({leaves[9], 1}, {leaves[9], 2}, [&](RunElem& r) -> std::optional<RunCache> {
    seen.push_back(r);
    return std::nullopt;
  });
  ASSERT_EQ(split.size(), 2u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].start, 901);
  EXPECT_EQ(seen[0].len, 1);
  EXPECT_EQ(tree.get_elem(split[0])->start, 902);
  EXPECT_EQ(tree.get_elem(split[1])->start, 901);
  // Whole elements: no cuts.
  calls = 0;
  split = tree.update({leaves[20], 0}, {leaves[30], 0}, count);
  EXPECT_EQ(split.size(), 0u);
  EXPECT_EQ(calls, 10);
  // To the end of the tree, and from it.
  calls = 0;
  tree.update({leaves[390], 0}, *tree.last_cursor(), count);
  EXPECT_EQ(calls, 10);
  const RunCache total = tree.root_cache();
  calls = 0;
  tree.update(*tree.last_cursor(), *tree.last_cursor(), count);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(tree.root_cache(), total);
  // Reversed: nothing is handed to the closure.
  tree.update({leaves[300], 0}, {leaves[100], 0}, count);
  EXPECT_EQ(calls, 0);
  tree.check_invariants();
}

TEST(BTreeUpdateTest, BatchedDifferencesAndEmptiedElements) {
  RunTree tree = runs_tree();
  const Values before = flatten(tree);
  // Lengthen every element of a range by one value.
  tree.update(cursor_at(tree, 31), cursor_at(tree, 919), [](RunElem& r) -> std::optional<RunCache> {
    r.len += 1;
    return RunCache{1, 0};
  });
  tree.check_invariants();
  EXPECT_EQ(tree.root_cache().len, static_cast<std::int64_t>(before.size()) + 297);
  // Empty a range: its leaves are removed after the walk, the tree repaired.
  RunTree empty = runs_tree();
  empty.update(cursor_at(empty, 100), cursor_at(empty, 1000), [](RunElem& r) -> std::optional<RunCache> {
    const RunCache d{-r.len, r.len > 0 ? -1 : 0};
    r.len = 0;
    return d;
  });
  empty.check_invariants();
  EXPECT_EQ(flatten(empty), erased(before, 100, 1000));
  EXPECT_EQ(empty.root_cache(), (RunCache{300, 101}));
}

TEST(BTreeUpdateLeafTest, PiecesAndRemoval) {
  // No change, no piece.
  RunTree tree = runs_tree();
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  LeafUpdate u = tree.update_leaf(leaves[3], [](RunElem&) { return Pieces{false, {}, {}}; });
  EXPECT_TRUE(u.leaf_kept);
  EXPECT_EQ(u.piece_leaves.size(), 0u);

  // Emptied with one piece: the leaf keeps its handle and holds the piece.
  u = tree.update_leaf(leaves[4], [](RunElem& r) {
    r.len = 0;
    return Pieces{true, make_run(7777, 2), {}};
  });
  EXPECT_TRUE(u.leaf_kept);
  EXPECT_EQ(u.piece_leaves.size(), 0u);
  EXPECT_EQ(tree.get_elem(leaves[4])->start, 7777);

  // An empty first piece: the second is placed as the first.
  u = tree.update_leaf(leaves[6], [](RunElem& r) {
    r.len = 1;
    return Pieces{true, make_run(0, 0), make_run(602, 1)};
  });
  ASSERT_EQ(u.piece_leaves.size(), 1u);
  EXPECT_EQ(tree.get_elem(u.piece_leaves[0])->start, 602);

  // One piece that continues the following leaf of the same parent joins it.
  std::vector<LeafIndex> cur = leaves_of(tree);
  std::size_t k = 10;
  while (tree.leaf_arena().get(cur[k].index)->parent != tree.leaf_arena().get(cur[k + 1].index)->parent) ++k;
  const LeafIndex next = cur[k + 1];
  const std::int64_t next_start = tree.get_elem(next)->start;
  u = tree.update_leaf(cur[k], [&](RunElem& r) {
    r.len = 1;
    return Pieces{true, make_run(next_start - 2, 2), {}};
  });
  ASSERT_EQ(u.piece_leaves.size(), 1u);
  EXPECT_EQ(u.piece_leaves[0], next);
  EXPECT_EQ(tree.get_elem(next)->start, next_start - 2);
  EXPECT_EQ(tree.get_elem(next)->len, 5);
  tree.check_invariants();

  // The last child of its parent: a new leaf, even when the next parent's
  // first leaf could take the piece.
  const std::vector<LeafIndex> now = leaves_of(tree);
  std::size_t last_child = 0;
  while (tree.leaf_arena().get(now[last_child].index)->parent ==
         tree.leaf_arena().get(now[last_child + 1].index)->parent) {
    ++last_child;
  }
  const RunElem following = *tree.get_elem(now[last_child + 1]);
  u = tree.update_leaf(now[last_child], [&](RunElem& r) {
    r.len = 1;
    return Pieces{true, make_run(following.start - 1, 1), {}};
  });
  ASSERT_EQ(u.piece_leaves.size(), 1u);
  EXPECT_NE(u.piece_leaves[0], now[last_child + 1]);
  tree.check_invariants();

  // Emptied without pieces: removed; a parent left with 5 is rebalanced.
  RunTree small = pushed_tree(13);  // [6, 7]
  u = small.update_leaf(leaves_of(small)[0], [](RunElem& r) {
    r.len = 0;
    return Pieces{true, {}, {}};
  });
  EXPECT_FALSE(u.leaf_kept);
  EXPECT_EQ(shape(small), (std::vector<std::vector<std::size_t>>{{2}, {6, 6}}));
  small.check_invariants();
}

TEST(BTreeUpdateLeafTest, TwoPiecesSplitAFillingParent) {
  RunTree tree = runs_tree();
  const LeafIndex target = leaves_of(tree)[0];
  const GenIndex parent = tree.leaf_arena().get(target.index)->parent;
  while (tree.internal_arena().get(parent)->children.size() < 10) {
    tree.insert_by_cursor({target, 3}, make_run(-1000, 1));
  }
  const LeafUpdate u = tree.update_leaf(target, [](RunElem& r) {
    const RunElem middle = make_run(r.start + 1, 1);
    const RunElem rest = make_run(r.start + 2, 1);
    r.len = 1;
    return Pieces{true, middle, rest};
  });
  ASSERT_EQ(u.piece_leaves.size(), 2u);
  const std::vector<LeafIndex> after = leaves_of(tree);
  EXPECT_EQ(after[1], u.piece_leaves[0]);
  EXPECT_EQ(after[2], u.piece_leaves[1]);
  EXPECT_EQ(tree.leaf_arena().get(target.index)->parent, parent);
  EXPECT_EQ(tree.internal_arena().get(parent)->children.size(), 7u);  // split 5 + 5 first
  tree.check_invariants();
}

}  // namespace
}  // namespace velkor::docengine::btree_test

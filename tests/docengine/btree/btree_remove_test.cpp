// Leaf removal, rebalancing, freeing subtrees and lowering the tree.
#include <gtest/gtest.h>

#include <vector>

#include "docengine/btree/run_tree.h"

namespace velkor::docengine::btree_test {
namespace {

using Shape = std::vector<std::vector<std::size_t>>;

ArenaIndex root_child(const RunTree& tree, std::size_t i) {
  return tree.internal_arena().get(tree.root().index)->children[i].index;
}

void drain_positions(RunTree& tree, std::uint64_t start, std::uint64_t end) {
  auto d = tree.drain(RunFinder(start), RunFinder(end));
}

// A root over two nodes holding `left` and `right` leaves of length 1, made
// without any rebalancing: build [12, right], then drain the first 12 - left.
RunTree pair_tree(std::size_t left, std::size_t right) {
  RunTree tree;
  tree.from_elems(spaced_runs(12 + right));
  drain_positions(tree, 0, 12 - left);
  return tree;
}

TEST(BTreeRemoveTest, RemovingLeaves) {
  RunTree tree = pushed_tree(40);
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  const RunCache total = tree.root_cache();
  EXPECT_FALSE(tree.remove_leaf(LeafIndex{GenIndex{999, 1}}).has_value());
  EXPECT_EQ(tree.root_cache(), total);
  const std::optional<RunElem> removed = tree.remove_leaf(leaves[17]);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->start, 170);
  EXPECT_FALSE(tree.remove_leaf(leaves[17]).has_value());
  EXPECT_EQ(tree.root_cache(), (RunCache{39, 39}));
  tree.check_invariants();
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (i != 17) {
      EXPECT_EQ(tree.get_elem(leaves[i])->start, static_cast<std::int64_t>(i) * 10);
    }
  }

  RunTree one = pushed_tree(1);
  const ArenaIndex root = one.root();
  one.remove_leaf(leaves_of(one)[0]);
  EXPECT_TRUE(one.is_empty());
  EXPECT_EQ(one.root_cache(), RunCache{});
  one.push(make_run(5, 1));
  EXPECT_EQ(one.root(), root);
  one.check_invariants();
}

TEST(BTreeRemoveTest, OnlyShortParentsAreRepaired) {
  // 13 pushes: a root over nodes of 6 and 7.
  RunTree seven = pushed_tree(13);
  ASSERT_EQ(shape(seven), (Shape{{2}, {6, 7}}));
  seven.remove_leaf(leaves_of(seven)[12]);
  EXPECT_EQ(shape(seven), (Shape{{2}, {6, 6}}));
  seven.remove_leaf(leaves_of(seven)[11]);  // 6 -> 5: merged with its neighbour, the root lowered
  EXPECT_EQ(shape(seven), (Shape{{11}}));
  seven.check_invariants();
}

TEST(BTreeRemoveTest, EmptiedNodesDisappearUpToTheRoot) {
  RunTree tree;
  tree.from_elems(spaced_runs(1729));  // the last leaf hangs under a chain of single children
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  const std::size_t internals = tree.internal_arena().len();
  ASSERT_EQ(shape(tree)[0], std::vector<std::size_t>{2});
  tree.remove_leaf(leaves.back());
  EXPECT_EQ(tree.internal_arena().len(), internals - 4);  // the chain of three, and the root's child
  EXPECT_EQ(shape(tree)[0], std::vector<std::size_t>{12});  // the root lowered onto its one child
  tree.check_invariants();
  for (std::size_t i = 0; i + 1 < leaves.size(); ++i) EXPECT_NE(tree.get_elem(leaves[i]), nullptr);
}

TEST(BTreeRemoveTest, WorkedRebalancingCounts) {
  struct Case {
    std::size_t left;
    std::size_t right;
    bool hand_in_left;
    Shape after;
  };
  const std::vector<Case> cases = {
      {5, 6, true, {{11}}},          // 5 + 6 merges into 11
      {6, 5, false, {{11}}},         // the same from the right
      {5, 7, true, {{2}, {6, 6}}},   // 5 + 7 moves 1
      {1, 10, true, {{11}}},         // 1 + 10 merges into 11
      {1, 11, true, {{2}, {6, 6}}},  // 1 + 11 moves 5
      {5, 11, true, {{2}, {8, 8}}},  // 5 + 11 moves 3
      {11, 5, false, {{2}, {8, 8}}},
      {2, 3, true, {{5}}},           // 2 + 3 merges into 5; the root is lowered by the caller's loop
      {12, 12, true, {{2}, {12, 12}}},  // nothing to move
  };
  for (const Case& c : cases) {
    RunTree tree = pair_tree(c.left, c.right);
    ASSERT_EQ(shape(tree), (Shape{{2}, {c.left, c.right}}));
    const std::vector<LeafIndex> before = leaves_of(tree);
    std::optional<ArenaIndex> r = tree.handle_lack(root_child(tree, c.hand_in_left ? 0 : 1));
    while (r) r = tree.handle_lack(*r);
    EXPECT_EQ(shape(tree), c.after) << c.left << " + " << c.right;
    EXPECT_EQ(leaves_of(tree), before);
    EXPECT_EQ(tree.root_cache(), (RunCache{static_cast<std::int64_t>(c.left + c.right),
                                           static_cast<std::int64_t>(c.left + c.right)}));
    tree.check_invariants();
  }
}

TEST(BTreeRemoveTest, HandleLackEdgeCases) {
  // The root: only the level reduction runs.
  RunTree flat = pushed_tree(3);
  EXPECT_FALSE(flat.handle_lack(flat.root()).has_value());
  EXPECT_EQ(shape(flat), (Shape{{3}}));

  // A node that is its parent's only child is left alone; the parent is returned.
  RunTree chain;
  chain.from_elems(spaced_runs(1729));
  const LeafIndex last = leaves_of(chain).back();
  const GenIndex lowest = parent_of(chain, last);
  const GenIndex above = *chain.internal_arena().get(lowest)->parent;
  EXPECT_EQ(chain.handle_lack(ArenaIndex::internal(lowest)), ArenaIndex::internal(above));
  chain.check_invariants();

  // A parent left empty by a leaf update is removed; the root then loses a level.
  RunTree tail;
  tail.from_elems(spaced_runs(13));
  ASSERT_EQ(shape(tail), (Shape{{2}, {12, 1}}));
  const LeafUpdate u = tail.update_leaf(leaves_of(tail).back(), [](RunElem& r) {
    r.len = 0;
    return std::tuple{true, std::optional<RunElem>(), std::optional<RunElem>()};
  });
  EXPECT_FALSE(u.leaf_kept);
  EXPECT_EQ(shape(tail), (Shape{{12}}));
  tail.check_invariants();
}

TEST(BTreeRemoveTest, PurgeAndLevelReduction) {
  RunTree tree;
  tree.from_elems(spaced_runs(300));
  const std::uint32_t internals = tree.internal_arena().len();
  const std::uint32_t leaves = tree.leaf_arena().len();
  const ArenaIndex first = root_child(tree, 0);  // 12 bottom nodes of 12 leaves
  tree.purge(first);
  EXPECT_EQ(tree.internal_arena().len(), internals - 13);
  EXPECT_EQ(tree.leaf_arena().len(), leaves - 144);
  EXPECT_EQ(root_child(tree, 0), first);  // the parent's entry is the caller's business
  tree.purge(first);
  EXPECT_EQ(tree.internal_arena().len(), internals - 13);

  // Draining everything but the last leaf leaves a chain of single children,
  // which the end of the drain lowers in one call.
  RunTree chain;
  chain.from_elems(spaced_runs(1729));
  const LeafIndex last = leaves_of(chain).back();
  const RunTree untouched = pushed_tree(3);
  drain_positions(chain, 0, 1728);
  EXPECT_EQ(shape(chain), (Shape{{1}}));
  EXPECT_EQ(chain.get_elem(last)->start, 17280);
  chain.check_invariants();
  RunTree three = untouched.clone();
  three.try_reduce_levels();
  EXPECT_EQ(shape(three), (Shape{{3}}));
}

}  // namespace
}  // namespace velkor::docengine::btree_test

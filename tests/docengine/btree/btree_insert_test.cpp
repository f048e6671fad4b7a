// Cutting, insertion, appending and node splitting.
#include <gtest/gtest.h>

#include <vector>

#include "docengine/btree/run_tree.h"

namespace velkor::docengine::btree_test {
namespace {

// Lists a node's children as leaves in slot order. The node must be a direct parent of leaves,
// because unwrapping an internal child faults.
std::vector<LeafIndex> children_of(const RunTree& tree, GenIndex node) {
  std::vector<LeafIndex> out;
  for (const auto& c : tree.internal_arena().get(node)->children) out.push_back(LeafIndex{c.index.unwrap_leaf()});
  return out;
}

std::size_t child_count(const RunTree& tree, GenIndex node) {
  return tree.internal_arena().get(node)->children.size();
}

// Runs of length 4, each starting far from the others (never joined).
RunTree tree_of_runs(std::size_t count) {
  RunTree tree;
  // Starts are 1000 apart and a run covers 4, so no run begins where the one before it ends and
  // each push adds a leaf.
  for (std::size_t i = 0; i < count; ++i) tree.push(make_run(static_cast<std::int64_t>(i) * 1000, 4));
  return tree;
}

TEST(BTreeInsertTest, CutsReportWhereContentBelongs) {
  RunTree tree = tree_of_runs(40);
  tree.check_invariants();
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  // Find the first leaf of a parent that is not the first node of its level.
  std::size_t first_of_second = 1;
  while (parent_of(tree, leaves[first_of_second]) == parent_of(tree, leaves[0])) ++first_of_second;
  const LeafSplit at_start = tree.split_leaf_if_needed({leaves[first_of_second], 0});
  // No previous leaf is reported although one exists under the parent before, and slot 0 places
  // new content at the front of this parent.
  EXPECT_FALSE(at_start.prev.has_value());
  EXPECT_EQ(at_start.insert_slot, 0u);
  EXPECT_EQ(at_start.next, (BTreeCursor{leaves[first_of_second], 0}));

  const LeafIndex last_of_first = leaves[first_of_second - 1];
  const LeafSplit at_end = tree.split_leaf_if_needed({last_of_first, 4});
  EXPECT_EQ(at_end.parent, parent_of(tree, last_of_first));
  // The next cursor, in contrast, does cross into the following parent, while the insertion place
  // stays in the first one.
  EXPECT_EQ(at_end.next, (BTreeCursor{leaves[first_of_second], 0}));
  // The first parent holds the leaves 0 to first_of_second - 1, so this number is also its child
  // count and the slot behind its last child.
  EXPECT_EQ(at_end.insert_slot, first_of_second);
  EXPECT_FALSE(at_end.new_leaf.has_value());

  const LeafSplit tree_end = tree.split_leaf_if_needed({leaves.back(), 4});
  EXPECT_FALSE(tree_end.next.has_value());

  const LeafSplit inside = tree.split_leaf_if_needed({leaves[3], 1});
  ASSERT_TRUE(inside.new_leaf.has_value());
  // The reported previous leaf is the one before the cut run, not the run's left part, which keeps
  // its old handle.
  EXPECT_EQ(inside.prev, leaves[2]);
  EXPECT_EQ(tree.get_elem(leaves[3])->len, 1);
  // Cutting run 3000 at offset 1 leaves length 1 on the left, and the right part starts at 3001 in
  // a new leaf.
  EXPECT_EQ(tree.get_elem(*inside.new_leaf)->start, 3001);
  tree.check_invariants();
}

TEST(BTreeInsertTest, PlacementAroundTheCursor) {
  RunTree tree = tree_of_runs(40);
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  std::size_t first_of_second = 1;
  while (parent_of(tree, leaves[first_of_second]) == parent_of(tree, leaves[0])) ++first_of_second;

  // Offset 0 of a later parent's first leaf: the new leaf becomes its first child.
  const GenIndex second_parent = parent_of(tree, leaves[first_of_second]);
  const auto [front, no_cut] = tree.insert_by_cursor({leaves[first_of_second], 0}, make_run(-100, 2));
  EXPECT_FALSE(no_cut.has_value());
  // The parent was looked up before the insertion, so this shows that the new leaf did not go to
  // the end of the preceding parent.
  EXPECT_EQ(children_of(tree, second_parent).front(), front.leaf);

  // The end of a parent's last child: appended to that parent, not the next.
  const LeafIndex last_of_first = leaves[first_of_second - 1];
  const auto [behind, _] = tree.insert_by_cursor({last_of_first, 4}, make_run(-200, 2));
  EXPECT_EQ(children_of(tree, parent_of(tree, last_of_first)).back(), behind.leaf);

  // Inside an element: left part, new element, right part.
  const auto [mid, right] = tree.insert_by_cursor({leaves[1], 3}, make_run(-300, 2));
  ASSERT_TRUE(right.has_value());
  const std::vector<LeafIndex> now = leaves_of(tree);
  const auto at = std::find(now.begin(), now.end(), leaves[1]);
  // The next lines read the two leaves behind this one, so the search must have succeeded first.
  ASSERT_NE(at, now.end());
  EXPECT_EQ(*(at + 1), mid.leaf);
  EXPECT_EQ(*(at + 2), *right);
  EXPECT_EQ(tree.get_elem(*right)->start, 1003);
  tree.check_invariants();
  // Forty runs of 4 make 160, and three new runs of 2 add 6. The leaves grow by those three and by
  // the one that the cut created.
  EXPECT_EQ(tree.root_cache(), (RunCache{160 + 6, 40 + 4}));

  // A zero-length element: the new leaf goes before it.
  RunTree z;
  z.push(make_run(0, 4));
  const BTreeCursor empty = z.push(make_run(50, 0));
  // Offset 0 is both the start and the end of an empty run; it is treated as the start, and
  // nothing is cut.
  const auto [before_empty, cut] = z.insert_by_cursor(empty, make_run(70, 1));
  EXPECT_FALSE(cut.has_value());
  EXPECT_EQ(leaves_of(z)[1], before_empty.leaf);
  EXPECT_EQ(leaves_of(z)[2], empty.leaf);
}

TEST(BTreeInsertTest, ParentsSplitAroundCuts) {
  // A parent of 11: a cut splits it 5 + 6 first; the half with the leaf ends with 7 or 8.
  for (const std::size_t target : {2u, 8u}) {
    RunTree tree = tree_of_runs(11);
    const std::vector<LeafIndex> leaves = leaves_of(tree);
    // A cut adds two leaves, the right part and the new run, and 11 + 2 would exceed the 12 a node
    // can hold, so the split has to come first.
    tree.insert_by_cursor({leaves[target], 2}, make_run(-1, 1));
    // Leaf 2 falls into the half of 5, which becomes 7 beside 6; leaf 8 falls into the half of 6,
    // which becomes 8 beside 5.
    EXPECT_EQ(shape(tree), (std::vector<std::vector<std::size_t>>{{2}, {target < 5 ? 7u : 5u, target < 5 ? 6u : 8u}}));
    tree.check_invariants();
  }
  // A parent of 10: the cut makes 11, the insertion 12, which splits 6 + 6.
  RunTree ten = tree_of_runs(10);
  ten.insert_by_cursor({leaves_of(ten)[4], 2}, make_run(-1, 1));
  EXPECT_EQ(shape(ten), (std::vector<std::vector<std::size_t>>{{2}, {6, 6}}));
  ten.check_invariants();
  // A boundary insertion into a parent of 11 reaches 12 and splits 6 + 6.
  RunTree eleven = tree_of_runs(11);
  const LeafIndex keep = leaves_of(eleven)[3];
  eleven.insert_by_cursor({keep, 0}, make_run(-1, 1));
  EXPECT_EQ(shape(eleven), (std::vector<std::vector<std::size_t>>{{2}, {6, 6}}));
  // Eleven runs of 4 plus the new run of 1 make 45, and splitting the parent does not alter the
  // total.
  EXPECT_EQ(eleven.root_cache(), (RunCache{45, 12}));
  EXPECT_EQ(eleven.get_elem(keep)->start, 3000);
  const auto& root = *eleven.internal_arena().get(eleven.root().index);
  // Both halves must record their slot under the root again, because paths and neighbour steps
  // rely on it.
  EXPECT_EQ(eleven.internal_arena().get(root.children[0].index.index())->parent_slot, 0);
  EXPECT_EQ(eleven.internal_arena().get(root.children[1].index.index())->parent_slot, 1);
  eleven.check_invariants();
}

TEST(BTreeInsertTest, SplitsCascadeToTheRoot) {
  RunTree tree;
  tree.from_elems(spaced_runs(132));  // root of 11 nodes of 12 leaves
  ASSERT_TRUE(tree.remove_leaf(leaves_of(tree)[0]).has_value());  // first node: 11 leaves
  const ArenaIndex root = tree.root();
  const std::vector<LeafIndex> before = leaves_of(tree);
  const RunCache total = tree.root_cache();
  const std::size_t h = height(tree);
  // The first node reaches 12 and splits, which gives the root its twelfth child, so the root
  // splits as well.
  tree.insert_by_cursor({before[4], 0}, make_run(-1, 1));
  // The root keeps its index while its children move into two new nodes below it, which adds one
  // level; a handle to the root therefore stays valid.
  EXPECT_EQ(tree.root(), root);
  EXPECT_EQ(height(tree), h + 1);
  EXPECT_EQ(child_count(tree, tree.root().index), 2u);
  EXPECT_EQ(tree.root_cache(), (RunCache{total.len + 1, total.pieces + 1}));
  // Leaves that moved to another parent during the splits must still answer to their old handles.
  for (const LeafIndex l : before) EXPECT_NE(tree.get_elem(l), nullptr);
  tree.check_invariants();
}

TEST(BTreeInsertTest, OffsetPastTheElementStops) {
  RunTree tree = pushed_tree(3);
  const LeafIndex leaf = leaves_of(tree)[1];
  try {
    tree.insert_by_cursor({leaf, 2}, make_run(-1, 1));
    ADD_FAILURE();
  } catch (const InternalFault& fault) {
    // Offset 1 would be the end of this run of length 1 and still allowed; 2 lies behind it and
    // stops the insertion.
    EXPECT_EQ(std::string(fault.what()), "elem.rle_len=1 but pos.offset=2 Elem:RunElem { start: 10, len: 1 }");
  }
}

TEST(BTreeInsertTest, AbsorbingJoinsInsteadOfAddingLeaves) {
  RunTree tree = tree_of_runs(20);
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  // Content that continues the element at its end, and content that precedes it.
  const auto [after, cut1] = tree.insert_by_cursor({leaves[5], 4}, make_run(5004, 3));
  // The run grows in place, and the cursor points at offset 4, where the new content begins inside
  // it.
  EXPECT_EQ(after, (BTreeCursor{leaves[5], 4}));
  const auto [before, cut2] = tree.insert_by_cursor({leaves[6], 0}, make_run(5990, 10));
  // The new content runs from 5990 to 6000, where leaf 6 began. The joined run keeps that leaf and
  // now starts with the new content, hence offset 0.
  EXPECT_EQ(before, (BTreeCursor{leaves[6], 0}));
  EXPECT_FALSE(cut1 || cut2);
  EXPECT_EQ(leaves_of(tree).size(), 20u);
  EXPECT_EQ(tree.get_elem(leaves[5])->len, 7);
  EXPECT_EQ(tree.get_elem(leaves[6])->start, 5990);
  // Twenty runs of 4 make 80, plus 3 and 10 of joined content; the piece count stays at 20.
  EXPECT_EQ(tree.root_cache(), (RunCache{93, 20}));
  tree.check_invariants();

  RunTree empty;
  RunFinder finder(0);
  const BTreeCursor first = empty.insert(finder, make_run(0, 2));
  EXPECT_EQ(leaves_of(empty), std::vector<LeafIndex>{first.leaf});
}

TEST(BTreeInsertTest, CutsKeepCountingCachesExact) {
  // Cutting one counted element into two raises the count of every ancestor.
  RunTree tree;
  tree.from_elems(spaced_runs(500));
  const LeafIndex leaf = leaves_of(tree)[250];
  tree.get_elem_mut(leaf)->len = 10;
  tree.recursive_update_cache(leaf.arena(), true, std::nullopt);
  tree.split_leaf_if_needed({leaf, 4});
  // Length 500 - 1 + 10 = 509 is unchanged by the cut, but the parts of 4 and 6 count as two
  // pieces.
  EXPECT_EQ(tree.root_cache(), (RunCache{509, 501}));
  tree.check_invariants();
  // Joining two counted elements lowers it.
  const BTreeCursor end = *tree.last_cursor();
  // The last run has length 1, so start + 1 is its end and the added content joins it.
  tree.insert_by_cursor(end, make_run(tree.get_elem(end.leaf)->start + 1, 5));
  // The length rises by 5 while the count stays at 501, since no leaf was added.
  EXPECT_EQ(tree.root_cache(), (RunCache{514, 501}));
  tree.check_invariants();
}

TEST(BTreeInsertTest, AppendingJoinsAndSplits) {
  RunTree tree;
  const BTreeCursor a = tree.push(make_run(0, 3));
  EXPECT_EQ(a.offset, 0u);
  EXPECT_EQ(tree.root_cache(), (RunCache{3, 1}));
  const BTreeCursor b = tree.push(make_run(3, 2));
  // When a push joins, the cursor names the existing leaf and the offset at which the pushed
  // content starts, here 3.
  EXPECT_EQ(b, (BTreeCursor{a.leaf, 3}));
  EXPECT_EQ(leaves_of(tree).size(), 1u);
  tree.push(make_run(100, 1));
  EXPECT_EQ(leaves_of(tree).size(), 2u);

  RunTree grow;
  std::vector<BTreeCursor> results;
  for (int i = 0; i < 11; ++i) results.push_back(grow.push(make_run(i * 10, 1)));
  EXPECT_EQ(height(grow), 1u);
  // The twelfth leaf fills the node, which then splits at once into two halves of 6.
  results.push_back(grow.push(make_run(500, 1)));
  EXPECT_EQ(shape(grow), (std::vector<std::vector<std::size_t>>{{2}, {6, 6}}));
  for (int i = 0; i < 500; ++i) results.push_back(grow.push(make_run(1000 + i * 10, 1)));
  // Cursors returned before later splits must still find their leaves.
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_NE(grow.get_elem(results[i].leaf), nullptr);
  for (const auto& level : shape(grow)) {
    // A node that reaches 12 through pushes is split straight away, so 11 is the most that
    // remains.
    for (const std::size_t n : level) EXPECT_LE(n, 11u);
  }
  grow.check_invariants();
}

TEST(BTreeInsertTest, FullBuiltNodesMakeRoomFirst) {
  // from_elems leaves full nodes (12 children) at every level.
  RunTree tree;
  tree.from_elems(spaced_runs(1728));
  ASSERT_EQ(shape(tree)[0], std::vector<std::size_t>{12});
  const std::vector<LeafIndex> leaves = leaves_of(tree);
  // The nodes on the way down already hold 12, and a thirteenth child would fault, so space has to
  // be made before the leaf is added.
  tree.push(make_run(-5, 1));
  tree.check_invariants();
  tree.insert_by_cursor({leaves[100], 0}, make_run(-6, 1));
  tree.check_invariants();
  // Offset 1 is the end of a run of length 1, so this adds one leaf without a cut.
  tree.insert_by_cursor({leaves[1000], 1}, make_run(-7, 1));
  tree.check_invariants();
  // The callback leaves the run itself unchanged and hands back one further run, which needs a
  // leaf of its own next to a full set of siblings.
  const LeafUpdate u = tree.update_leaf(leaves[600], [](RunElem& r) {
    return std::tuple{true, std::optional<RunElem>(make_run(r.start + 1000000, 1)), std::optional<RunElem>()};
  });
  EXPECT_EQ(u.piece_leaves.size(), 1u);
  tree.check_invariants();
  // The push, the two insertions and the handed-back run add four runs of length 1 to the 1728.
  EXPECT_EQ(tree.root_cache(), (RunCache{1732, 1732}));
}

}  // namespace
}  // namespace velkor::docengine::btree_test

/*
 * Checks how a tree state turns internal deltas into the diffs a listener sees. Each test sets up
 * a state with the silent `apply_diff`, then feeds further items through `apply_diff_and_convert`
 * and compares the reported diff with the state afterwards. What is reported depends on visibility
 * before and after the item: leaving view is a delete, coming into view is a create, and changes
 * within the deleted area are silent. Two closing tests cover the diff that builds a whole tree
 * and the debug texts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "docengine/container/tree/tree_state.h"
#include "tree_fixture.h"

namespace velkor::docengine {
namespace {

using tree_test::nth;

TreeState diff_state() { return TreeState(ContainerIdx::from_parts(ContainerType::kTree, 1), 1); }

// One number sets both lamport and counter, and the peer is fixed at 1, so a larger number means a
// later op.
IdFull at_lamport(Lamport l) { return {1, l, static_cast<Counter>(l)}; }

TreeDeltaItem create_item(TreeID t, TreeParentId p, std::uint8_t pos, Lamport l) {
  return {t, TreeDeltaAction::create(p, nth(pos)), at_lamport(l)};
}
TreeDeltaItem move_item(TreeID t, TreeParentId p, std::uint8_t pos, Lamport l) {
  return {t, TreeDeltaAction::move(p, nth(pos)), at_lamport(l)};
}

const TreeID kA{1, 0}, kB{1, 1}, kC{1, 2};

TEST(TreeStateDiff, MoveIntoADeletedSubtreeIsADeleteOnImport) {
  TreeState s = diff_state();
  // B ends up under the deleted root but stays in the state, so it can still be named as a parent.
  s.apply_diff({create_item(kA, TreeParentId::root(), 1, 0), create_item(kB, TreeParentId::root(), 2, 1),
                {kB, TreeDeltaAction::remove(TreeParentId::deleted(), std::nullopt), at_lamport(2)}},
               DiffMode::Import);
  const TreeDiff d = s.apply_diff_and_convert({move_item(kA, TreeParentId::node(kB), 1, 3)}, DiffMode::Import);
  // The delta says move, but the target place is out of sight, so a listener gets a delete. The
  // old index is 0 because B has already left the root.
  EXPECT_EQ(d, (TreeDiff{{{kA, TreeExternalDiff::remove(TreeParentId::root(), 0)}}})) << d.debug_string();
  // A's direct parent is the ordinary node B; it is not alive because B is deleted.
  EXPECT_FALSE(s.is_node_alive(kA));
  s.check_invariants();
}

TEST(TreeStateDiff, CyclicMoveReportsNothingOnImportAndLinear) {
  for (const DiffMode mode : {DiffMode::Import, DiffMode::Linear}) {
    TreeState s = diff_state();
    s.apply_diff({create_item(kA, TreeParentId::root(), 1, 0), create_item(kB, TreeParentId::node(kA), 1, 1)}, mode);
    // B sits under A, so placing A under B would close a loop. The item is dropped: no report, and
    // A stays at the root.
    const TreeDiff d = s.apply_diff_and_convert({move_item(kA, TreeParentId::node(kB), 1, 2)}, mode);
    EXPECT_TRUE(d.diff.empty()) << d.debug_string();
    EXPECT_EQ(s.node(kA)->parent, TreeParentId::root());
    // The silent applier skips it the same way.
    s.apply_diff({move_item(kA, TreeParentId::node(kB), 1, 3)}, mode);
    EXPECT_EQ(s.node(kA)->parent, TreeParentId::root());
    s.check_invariants();
  }
}

TEST(TreeStateDiff, DeletedAreaIsInvisible) {
  TreeState s = diff_state();
  s.apply_diff({create_item(kA, TreeParentId::root(), 1, 0),
                {kA, TreeDeltaAction::remove(TreeParentId::deleted(), std::nullopt), at_lamport(1)}},
               DiffMode::Checkout);
  // A node created under a deleted node is silent; moved to the root it is created.
  TreeDiff d = s.apply_diff_and_convert({create_item(kB, TreeParentId::node(kA), 1, 2)}, DiffMode::Checkout);
  EXPECT_TRUE(d.diff.empty()) << d.debug_string();
  // B was in the state all along but out of sight, so its move to the root is reported as a
  // create, at index 0 of an empty root.
  d = s.apply_diff_and_convert({move_item(kB, TreeParentId::root(), 5, 3)}, DiffMode::Checkout);
  EXPECT_EQ(d, (TreeDiff{{{kB, TreeExternalDiff::create(TreeParentId::root(), 0, nth(5))}}})) << d.debug_string();
  // Moving inside the deleted area reports nothing; deleting a visible node reports its old place.
  d = s.apply_diff_and_convert(
      {{kA, TreeDeltaAction::move_in_delete(TreeParentId::deleted(), std::nullopt), at_lamport(4)},
       {kB, TreeDeltaAction::remove(TreeParentId::node(kA), nth(1)), at_lamport(5)}},
      DiffMode::Checkout);
  // Two items went in and one comes out. B counts as deleted although its new parent is the
  // deleted node A and not the deleted root itself.
  EXPECT_EQ(d, (TreeDiff{{{kB, TreeExternalDiff::remove(TreeParentId::root(), 0)}}})) << d.debug_string();
  s.check_invariants();
}

TEST(TreeStateDiff, UnCreateReportsADeleteAndForgetsTheNode) {
  TreeState s = diff_state();
  s.apply_diff({create_item(kA, TreeParentId::root(), 1, 0), create_item(kB, TreeParentId::root(), 2, 1)},
               DiffMode::Checkout);
  TreeDiff d = s.apply_diff_and_convert({{kB, TreeDeltaAction::uncreate(), {kPeerIdMax, 0, 0}}}, DiffMode::Checkout);
  // The index is 1 because A stands before B at the time of removal.
  EXPECT_EQ(d, (TreeDiff{{{kB, TreeExternalDiff::remove(TreeParentId::root(), 1)}}}));
  // A delete keeps the node's record under the deleted root, whereas an uncreate removes the
  // record altogether.
  EXPECT_FALSE(s.contains(kB));
  // Under the deleted root the entry goes too, so the record names existing nodes only.
  s.apply_diff({{kA, TreeDeltaAction::remove(TreeParentId::deleted(), std::nullopt), at_lamport(2)}},
               DiffMode::Checkout);
  d = s.apply_diff_and_convert({{kA, TreeDeltaAction::uncreate(), {kPeerIdMax, 0, 0}}}, DiffMode::Checkout);
  // A was already out of sight, so the listener has nothing to remove.
  EXPECT_TRUE(d.diff.empty());
  EXPECT_EQ(s.node_count(), 0u);
  // The record and the entry in the parent's child list must go together; a leftover entry would
  // name a node that is no longer there.
  EXPECT_TRUE(s.children(TreeParentId::deleted())->empty());
  s.check_invariants();
  // And the node can be created again at the same placement.
  s.apply_diff({create_item(kA, TreeParentId::root(), 1, 0)}, DiffMode::Checkout);
  s.check_invariants();
}

TEST(TreeStateDiff, MovesReportOldAndNewPlaces) {
  TreeState s = diff_state();
  s.apply_diff({create_item(kA, TreeParentId::root(), 1, 0), create_item(kB, TreeParentId::root(), 2, 1),
                create_item(kC, TreeParentId::root(), 3, 2)},
               DiffMode::Checkout);
  const TreeDiff d = s.apply_diff_and_convert({move_item(kC, TreeParentId::node(kA), 1, 3)}, DiffMode::Import);
  // The old index 2 is C's place behind A and B before the move, and the new index 0 its place
  // among A's children, which were none.
  EXPECT_EQ(d, (TreeDiff{{{kC, TreeExternalDiff::move(TreeParentId::node(kA), 0, nth(1), TreeParentId::root(), 2)}}}));
}

TEST(TreeStateDiff, ToDiffCreatesParentsFirst) {
  TreeState s = diff_state();
  s.apply_diff({create_item(kA, TreeParentId::root(), 1, 0), create_item(kC, TreeParentId::node(kA), 2, 1),
                create_item(kB, TreeParentId::node(kA), 1, 2), create_item(TreeID{1, 9}, TreeParentId::root(), 9, 3),
                {TreeID{1, 9}, TreeDeltaAction::remove(TreeParentId::deleted(), std::nullopt), at_lamport(4)}},
               DiffMode::Checkout);
  // C was created before B, but siblings come out by position, so B has index 0 and C index 1. The
  // items can be applied in order: each parent exists by then and each index is at most the
  // current child count. The deleted node is left out.
  EXPECT_EQ(s.to_diff(), (TreeDiff{{{kA, TreeExternalDiff::create(TreeParentId::root(), 0, nth(1))},
                                    {kB, TreeExternalDiff::create(TreeParentId::node(kA), 0, nth(1))},
                                    {kC, TreeExternalDiff::create(TreeParentId::node(kA), 1, nth(2))}}}));
}

TEST(TreeStateDiff, DebugForms) {
  const TreeDelta delta{{create_item(kA, TreeParentId::root(), 1, 0)}};
  EXPECT_EQ(delta.debug_string(),
            "TreeDelta{ diff: [\n\tTreeDeltaItem { target: TreeID { peer: 1, counter: 0 }, action: Create { parent: "
            "Root, position: FractionalIndex(8001) }, last_effective_move_op_id: IdFull { peer: 1, lamport: 0, "
            "counter: 0 } }, \n]}");
  // An empty delta keeps the same frame, including the line break after the opening bracket.
  EXPECT_EQ(TreeDelta{}.debug_string(), "TreeDelta{ diff: [\n]}");
  EXPECT_EQ(TreeParentId::node(kB).debug_string(), "Node(TreeID { peer: 1, counter: 1 })");
  EXPECT_EQ(TreeExternalDiff::remove(TreeParentId::deleted(), 3).debug_string(),
            "Delete { old_parent: Deleted, old_index: 3 }");
}

}  // namespace
}  // namespace velkor::docengine

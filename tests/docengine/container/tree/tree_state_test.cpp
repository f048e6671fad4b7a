/*
 * Exercises the in-memory tree state directly: moves and their checks, local deletes, sibling
 * order, index lookups, walks and the nested value. Most trees are built by `place`, which sends a
 * create op through the local path, while tests that need particular op ids or errors call
 * `move_node`. The results are read back through records, child lists, walks or the value, and
 * many tests end with `check_invariants`, which covers the state as a whole.
 */
#include <gtest/gtest.h>

#include <vector>

#include "docengine/container/tree/tree_state.h"
#include "support/fault_text.h"
#include "tree_fixture.h"

namespace velkor::docengine {
namespace {

using tree_test::fi;
using tree_test::nth;

constexpr PeerID kPeer = 1;

IdFull op_id(Lamport lamport, PeerID peer = kPeer) { return {peer, lamport, static_cast<Counter>(lamport)}; }

TreeState new_state() { return TreeState(ContainerIdx::from_parts(ContainerType::kTree, 0), kPeer); }

// Places `target` under `parent` (none: root) with a checked move.
void place(TreeState& s, TreeID target, std::optional<TreeID> parent, FractionalIndex pos, Lamport lamport) {
  ASSERT_TRUE(s.apply_local_op(TreeOp{TreeOp::Create{target, parent, std::move(pos)}}, op_id(lamport)));
}

// A parent without a child list yields null and so an empty result. Otherwise the ids come in
// stored order, by position first.
std::vector<TreeID> children_ids(const TreeState& s, const TreeParentId& p) {
  std::vector<TreeID> out;
  if (const NodeChildren* c = s.children(p)) {
    for (const auto& [pos, id] : c->entries()) out.push_back(id);
  }
  return out;
}

// Neither helper checks the kind of the value, so call them on a value known to be a map or a
// list. Keep that value alive while the reference is in use.
const SorvMap& map_of(const SorvValue& v) { return v.get<SorvMapValue>()->entries(); }
const std::vector<SorvValue>& list_of(const SorvValue& v) { return v.get<SorvListValue>()->values(); }

TEST(TreeState, FailedChecksChangeNothing) {
  TreeState s = new_state();
  const TreeID a{kPeer, 0}, b{kPeer, 1}, c{kPeer, 2};
  place(s, a, std::nullopt, nth(1), 0);
  place(s, b, a, nth(1), 1);
  place(s, c, b, nth(1), 2);
  // Snapshot of the chain a, b, c, which each refused move below must leave intact.
  const SorvValue before = s.get_value();

  struct Case {
    const char* name;
    TreeID target;
    TreeParentId parent;
    SorvTreeError expected;
  };
  const std::vector<Case> cases{
      {"under itself", a, TreeParentId::node(a), SorvTreeError(SorvTreeError::Kind::CyclicMoveError)},
      {"under its child", a, TreeParentId::node(b), SorvTreeError(SorvTreeError::Kind::CyclicMoveError)},
      {"under a grandchild", a, TreeParentId::node(c), SorvTreeError(SorvTreeError::Kind::CyclicMoveError)},
      {"missing parent", b, TreeParentId::node(TreeID{9, 9}), SorvTreeError::tree_node_parent_not_found(TreeID{9, 9})},
  };
  for (const Case& k : cases) {
    // The position nth(5) differs from the ones in use, so a move that was applied halfway would
    // show in the value.
    const auto r = s.move_node(k.target, k.parent, op_id(10), nth(5), true);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.expected) << k.name;
    EXPECT_EQ(s.get_value(), before) << k.name;
    s.check_invariants();
  }
  // Moving a node under its own sibling's subtree is fine.
  EXPECT_TRUE(s.move_node(c, TreeParentId::root(), op_id(11), nth(2), true));
  s.check_invariants();
}

TEST(TreeState, LocalDeleteKeepsTheSubtreeUnderTheDeletedRoot) {
  TreeState s = new_state();
  const TreeID a{kPeer, 0}, b{kPeer, 1};
  place(s, a, std::nullopt, nth(1), 0);
  place(s, b, a, nth(1), 1);
  const auto deleted = s.apply_local_op(TreeOp{TreeOp::Delete{a}}, op_id(2));
  ASSERT_TRUE(deleted);
  // Lists the map container of the deleted node alone, not that of its child b, although b goes
  // out of sight as well.
  EXPECT_EQ(*deleted, std::vector<ContainerID>{ContainerID::normal(kPeer, 0, ContainerType::kMap)});
  EXPECT_EQ(s.node(a)->parent, TreeParentId::deleted());
  EXPECT_EQ(s.node(a)->position, std::nullopt);
  // b's own record is untouched. Whether it is alive depends on its chain of parents, which now
  // ends at the deleted root.
  EXPECT_EQ(s.node(b)->parent, TreeParentId::node(a));
  EXPECT_FALSE(s.is_node_alive(b));
  EXPECT_EQ(s.index_of_node(a), std::nullopt);  // nothing under the deleted root has an index
  EXPECT_EQ(s.index_of_child(ContainerID::normal(kPeer, 1, ContainerType::kMap)), std::nullopt);
  EXPECT_EQ(s.get_value(), SorvValue::list({}));
  s.check_invariants();

  // The deleted node renders its parent as the sentinel's text.
  const std::vector<TreeNodeEntry> under = s.nodes_under(TreeParentId::deleted());
  ASSERT_EQ(under.size(), 2u);
  const SorvValue v = TreeState::node_value(under[0], {});
  // The text has the usual counter@peer form, with the largest 32-bit signed counter and the
  // largest 64-bit unsigned peer.
  EXPECT_EQ(map_of(v).at("parent"), SorvValue::string("2147483647@18446744073709551615"));
  // The record has no position, yet the value shows the default 0x80.
  EXPECT_EQ(map_of(v).at("fractional_index"), SorvValue::string("80"));
}

TEST(TreeState, SiblingsAtOneIndexOrderByLamportThenPeer) {
  TreeState s = new_state();
  const TreeID a{1, 0}, b{2, 0}, c{3, 0};
  ASSERT_TRUE(s.move_node(a, TreeParentId::root(), {1, 7, 0}, fi({0x55}), true));
  ASSERT_TRUE(s.move_node(b, TreeParentId::root(), {2, 5, 0}, fi({0x55}), true));
  ASSERT_TRUE(s.move_node(c, TreeParentId::root(), {0, 7, 0}, fi({0x55}), true));
  // b comes first with lamport 5. c and a tie at 7, and the peer of the move decides, 0 before 1.
  // The peer in the node id plays no part: c's is 3 and a's is 1.
  EXPECT_EQ(children_ids(s, TreeParentId::root()), (std::vector<TreeID>{b, c, a}));
  EXPECT_EQ(s.index_of_node(c), 1u);
}

TEST(TreeState, SeventeenthChildKeepsOrderAndIndexes) {
  TreeState s = new_state();
  const TreeID parent{kPeer, 100};
  place(s, parent, std::nullopt, nth(0), 100);
  for (int i = 0; i < 17; ++i) {
    // Later children get smaller positions, so each insert goes to the front and shifts the
    // indexes of all the earlier ones.
    place(s, TreeID{kPeer, i}, parent, nth(static_cast<std::uint8_t>(17 - i)), static_cast<Lamport>(i));
    // After i = 15 there are 16 children, the most that the flat form is expected to hold; the
    // next insert switches the form.
    if (i == 15) {
      EXPECT_FALSE(s.children(TreeParentId::node(parent))->is_tree_form());
    }
  }
  EXPECT_TRUE(s.children(TreeParentId::node(parent))->is_tree_form());
  // The order is reversed: child 0 ends at index 16 and child 16 at index 0.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(s.index_of_node(TreeID{kPeer, i}), static_cast<std::size_t>(16 - i));
  s.check_invariants();
}

TEST(TreeState, ValueNestsChildrenAndResolvesMeta) {
  TreeState s = new_state();
  const TreeID a{kPeer, 0}, b{kPeer, 1}, c{kPeer, 2};
  place(s, a, std::nullopt, fi({0x7F, 0xC0}), 0);
  // c goes in before b but has the larger position, so b must still come out first.
  place(s, c, a, nth(2), 2);
  place(s, b, a, nth(1), 1);
  const SorvValue value = s.get_value();
  ASSERT_EQ(list_of(value).size(), 1u);
  const SorvMap& top = map_of(list_of(value)[0]);
  EXPECT_EQ(top.at("id"), SorvValue::string("0@1"));
  // The root as parent is null, in contrast to the text used for the deleted root.
  EXPECT_EQ(top.at("parent"), SorvValue::null());
  EXPECT_EQ(top.at("meta"), SorvValue(ContainerID::normal(kPeer, 0, ContainerType::kMap)));
  EXPECT_EQ(top.at("index"), SorvValue::i64(0));
  // Bytes 0x7F 0xC0 appear as uppercase hex without separators.
  EXPECT_EQ(top.at("fractional_index"), SorvValue::string("7FC0"));
  const auto& kids = list_of(top.at("children"));
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(map_of(kids[0]).at("id"), SorvValue::string("1@1"));
  EXPECT_EQ(map_of(kids[0]).at("parent"), SorvValue::string("0@1"));
  EXPECT_EQ(map_of(kids[1]).at("index"), SorvValue::i64(1));

  // The callback puts the counter in its text, so the checks below can tell that each node got the
  // value for its own container, nested ones included.
  const SorvValue deep = TreeState::resolve_meta(value, [](const ContainerID& id) {
    return SorvValue::string("meta of " + std::to_string(id.counter()));
  });
  const SorvMap& resolved = map_of(list_of(deep)[0]);
  EXPECT_EQ(resolved.at("meta"), SorvValue::string("meta of 0"));
  EXPECT_EQ(map_of(list_of(resolved.at("children"))[1]).at("meta"), SorvValue::string("meta of 2"));
  EXPECT_EQ(map_of(list_of(resolved.at("children"))[1]).at("id"), SorvValue::string("2@1"));

  EXPECT_EQ(s.index_of_child(ContainerID::normal(kPeer, 2, ContainerType::kMap)), c);
  // A well-formed id for a node the state lacks gives no result, while a root container id, which
  // cannot belong to a node, is a fault.
  EXPECT_EQ(s.index_of_child(ContainerID::normal(kPeer, 7, ContainerType::kMap)), std::nullopt);
  EXPECT_EQ(test_support::fault_text([&] { (void)s.index_of_child(ContainerID::root("t", ContainerType::kMap)); }),
            "internal error: entered unreachable code");
}

TEST(TreeState, WalksAreBreadthFirstAndStoredOrder) {
  // root: a (b (d), c)
  TreeState s = new_state();
  const TreeID a{kPeer, 0}, b{kPeer, 1}, c{kPeer, 2}, d{kPeer, 3}, e{kPeer, 4};
  place(s, a, std::nullopt, nth(1), 0);
  place(s, b, a, nth(1), 1);
  place(s, c, a, nth(2), 2);
  place(s, d, b, nth(1), 3);
  place(s, e, std::nullopt, nth(2), 4);
  const auto ids = [](const std::vector<TreeNodeEntry>& entries) {
    std::vector<TreeID> out;
    for (const TreeNodeEntry& x : entries) out.push_back(x.id);
    return out;
  };
  // Level by level: a and e, then a's children b and c, then d. e was placed last but precedes the
  // whole second level.
  EXPECT_EQ(ids(s.nodes_under(TreeParentId::root())), (std::vector<TreeID>{a, e, b, c, d}));
  EXPECT_EQ(ids(s.children_with_positions(TreeParentId::root())), (std::vector<TreeID>{a, e, b, c, d}));
  EXPECT_EQ(ids(s.children_with_positions(TreeParentId::node(a))), (std::vector<TreeID>{b, c, d}));
  // The starting node is not part of its own walk, so a leaf gives an empty list.
  EXPECT_TRUE(s.nodes_under(TreeParentId::node(d)).empty());
  const std::vector<TreeNodeEntry> under = s.nodes_under(TreeParentId::root());
  // Entry 3 is c. Its index 1 counts among the children of a, not along the walk.
  EXPECT_EQ(under[3].index, 1u);
  EXPECT_EQ(under[3].parent, TreeParentId::node(a));
  EXPECT_EQ(under[3].last_move, op_id(2));
}

TEST(TreeState, DeepChainsNeedNoRecursion) {
  TreeState s = new_state();
  constexpr int kDepth = 3000;
  place(s, TreeID{kPeer, 0}, std::nullopt, nth(1), 0);
  // Each node hangs under the one before it, which gives a single path of 3000 nodes.
  for (int i = 1; i < kDepth; ++i) place(s, TreeID{kPeer, i}, TreeID{kPeer, i - 1}, nth(1), static_cast<Lamport>(i));
  EXPECT_EQ(s.nodes_under(TreeParentId::root()).size(), static_cast<std::size_t>(kDepth));
  // The worst case for the cycle check: from the deepest node it takes 2999 steps up to reach the
  // target.
  EXPECT_EQ(s.move_node(TreeID{kPeer, 0}, TreeParentId::node(TreeID{kPeer, kDepth - 1}), op_id(9000), nth(1), true)
                .error()
                .kind(),
            SorvTreeError::Kind::CyclicMoveError);
  const SorvValue v = s.get_value();
  // The value is nested as deeply as the tree, so building it and resolving its metadata must both
  // cope with 3000 levels.
  const SorvValue resolved = TreeState::resolve_meta(v, [](const ContainerID&) { return SorvValue::null(); });
  EXPECT_EQ(list_of(resolved).size(), 1u);
}

}  // namespace
}  // namespace velkor::docengine

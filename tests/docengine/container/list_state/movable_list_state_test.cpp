#include "docengine/container/list_state/movable_list_state.h"

#include <gtest/gtest.h>

#include "../../delta_rope/rope_test_util.h"
#include "docengine/arena/shared_arena.h"
#include "list_state_fixture.h"

namespace velkor::docengine {
namespace {

using namespace list_test;

class MovableListFixture : public ::testing::Test {
 protected:
  // Inserts `values` at list index `pos` as one op of `peer` at (counter, lamport).
  void insert(std::vector<SorvValue> values, std::uint64_t pos, PeerID peer, Counter counter, Lamport lamport) {
    const auto [start, end] = arena_.alloc_values(std::move(values));
    state_.apply_local_op(idf(peer, counter, lamport),
                          InnerListOp(InnerListOp::Insert{SliceRange{static_cast<std::uint32_t>(start),
                                                                     static_cast<std::uint32_t>(end)},
                                                          pos}),
                          arena_);
    state_.check_invariants();
  }
  std::vector<ContainerID> op(InnerListOp o, PeerID peer, Counter counter, Lamport lamport) {
    auto out = state_.apply_local_op(idf(peer, counter, lamport), o, arena_);
    state_.check_invariants();
    return out;
  }
  std::vector<std::int64_t> ints() const {
    std::vector<std::int64_t> out;
    for (const SorvValue& v : state_.values()) out.push_back(v.get<std::int64_t>() ? *v.get<std::int64_t>() : -1);
    return out;
  }

  SharedArena arena_;
  MovableListState state_{movable_idx()};
};

TEST(MovableListTree, CachesAndFinders) {
  MovableListTree t;
  std::vector<LeafIndex> leaves;
  for (int i = 0; i < 6; ++i) {
    leaves.push_back(t.push(ListItem{CompactIdLp(IdLp{1, static_cast<Lamport>(i)}.compact()), idf(1, i, i)}).leaf);
  }
  EXPECT_EQ(t.root_cache(), (MovableListCache{6, 6}));
  ListItem* second = t.get_elem_mut(leaves[1]);
  const MovableListCache before = MovableListTreeTrait::leaf_cache(*second);
  second->pointed_by.reset();
  EXPECT_EQ(MovableListTreeTrait::leaf_cache(*second), (MovableListCache{1, 0}));
  t.recursive_update_cache(leaves[1].arena(), true,
                           MovableListTreeTrait::cache_diff(MovableListTreeTrait::leaf_cache(*second), before));
  EXPECT_EQ(t.root_cache(), (MovableListCache{6, 5}));
  t.check_invariants();

  struct Case {
    bool user;
    std::uint64_t target;
    int leaf;
    std::size_t offset;
    bool found;
  };
  const Case cases[] = {
      {true, 1, 2, 0, true},    // the occupied position after the emptied one
      {true, 0, 0, 0, true},
      {true, 5, 5, 1, false},   // the occupied count: after the last position
      {false, 1, 1, 0, true},   // every position counts
      {false, 6, 5, 1, false},
      {false, 9, 5, 1, false},
  };
  for (const Case& c : cases) {
    std::optional<QueryResult> q;
    if (c.user) {
      UserIndexFinder f(c.target);
      q = t.query(f);
    } else {
      FullIndexFinder f(c.target);
      q = t.query(f);
    }
    ASSERT_TRUE(q);
    EXPECT_EQ(q->cursor.leaf, leaves[static_cast<std::size_t>(c.leaf)]) << c.user << " " << c.target;
    EXPECT_EQ(q->cursor.offset, c.offset) << c.user << " " << c.target;
    EXPECT_EQ(q->found, c.found) << c.user << " " << c.target;
  }
}

TEST_F(MovableListFixture, InsertCreatesPositionsAndElements) {
  insert(nums({1, 2, 3}), 0, 5, 10, 20);
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(state_.list_len(), 3U);
  for (Lamport k = 0; k < 3; ++k) {
    const MovableListElement* e = state_.element(IdLp{5, 20 + k});
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pos, (IdLp{5, 20 + k}));
    EXPECT_EQ(e->value_id, (IdLp{5, 20 + k}));
  }
  EXPECT_EQ(state_.list_index_of_pos(IdLp{5, 22}), 2U);
}

TEST_F(MovableListFixture, MovesSetsAndDeletes) {
  insert(nums({1, 2, 3}), 0, 5, 0, 0);
  // Move the element at list index 0 to 2: a new position at 3, the old one removed.
  op(InnerListOp(InnerListOp::Move{0, IdLp{5, 0}, 2}), 6, 0, 10);
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{2, 3, 1}));
  EXPECT_EQ(state_.list_len(), 3U);
  EXPECT_EQ(state_.element(IdLp{5, 0})->pos, (IdLp{6, 10}));
  EXPECT_EQ(state_.list_index_of_pos(IdLp{6, 10}), 2U);
  // And back to the front (from > to: the new position lands at to).
  op(InnerListOp(InnerListOp::Move{2, IdLp{5, 0}, 0}), 6, 1, 11);
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{1, 2, 3}));

  // A set over a child container hands the child back; its index is then gone.
  insert({SorvValue(child(4))}, 3, 5, 3, 3);
  EXPECT_EQ(state_.index_of_child(child(4)), 3U);
  EXPECT_EQ(op(InnerListOp(InnerListOp::Set{IdLp{5, 3}, num(9)}), 6, 2, 12), std::vector<ContainerID>{child(4)});
  EXPECT_EQ(state_.index_of_child(child(4)), std::nullopt);
  EXPECT_EQ(state_.element(IdLp{5, 3})->value_id, (IdLp{6, 12}));
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{1, 2, 3, 9}));

  // A backward deletion ends at pos.
  insert({SorvValue(child(8))}, 2, 5, 4, 4);
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{1, 2, -1, 3, 9}));
  EXPECT_EQ(op(InnerListOp(DeleteSpanWithId{ID{5, 0}, DeleteSpan{3, -2}}), 6, 3, 13),
            std::vector<ContainerID>{child(8)});
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{1, 2, 9}));
  EXPECT_EQ(state_.get_value_at(2), num(9));
  EXPECT_EQ(state_.get_value_at(3), std::nullopt);
  EXPECT_EQ(state_.values_in_range(1, 3), nums({2, 9}));
}

TEST_F(MovableListFixture, AMovedAwayPositionCountsOnlyInListIndexes) {
  insert(nums({1, 2, 3}), 0, 5, 0, 0);
  // A remote-style move that keeps the old position: a new position at the end.
  MovableListInnerDelta d;
  d.list.push(SeqDelta::Retain{3});
  d.list.push(SeqDelta::Insert{SliceWithId{SliceRange{0, 1}, std::nullopt, idf(7, 0, 30)}});
  d.elements[IdLp{5, 0}] = ElementDelta{IdLp{7, 30}, SorvValue(), false, std::nullopt};
  const ListDeltaRope rope = state_.apply_diff_and_convert(std::move(d), keep_as_value, DiffMode::Import);
  state_.check_invariants();
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{2, 3, 1}));
  EXPECT_EQ(state_.list_len(), 4U);
  EXPECT_EQ(state_.len(), 3U);
  EXPECT_EQ(state_.list_index_of(2), 3U);
  EXPECT_EQ(state_.list_index_of(0), 1U);
  // The event: a deletion at the old index and an insert marked as a move.
  EXPECT_EQ(delta_rope_test::debug_items(rope),
            (std::vector<std::string>{
                "Replace { value: ArrayVec { vec: [] }, attr: ListDeltaMeta { from_move: false }, delete: 1 }",
                "Retain { len: 2, attr: ListDeltaMeta { from_move: false } }",
                "Replace { value: ArrayVec { vec: [Value(I64(1))] }, attr: ListDeltaMeta { from_move: true }, "
                "delete: 0 }"}));
}

TEST_F(MovableListFixture, ConcurrentValuesInImportsKeepTheLaterOne) {
  struct Case {
    DiffMode mode;
    IdLp incoming;
    std::int64_t expected;
  };
  // The current value was set by L10@5.
  const Case cases[] = {
      {DiffMode::Import, IdLp{9, 9}, 7},                // older Lamport: ignored
      {DiffMode::Import, IdLp{6, 10}, 8},               // tie: the larger peer wins
      {DiffMode::Import, IdLp{4, 10}, 7},               // tie: a smaller peer loses
      {DiffMode::ImportGreaterUpdates, IdLp{9, 9}, 7},  // compared too (the replicas must agree)
      {DiffMode::Checkout, IdLp{9, 9}, 8},              // applied regardless
  };
  for (const Case& c : cases) {
    MovableListState s(movable_idx());
    ASSERT_TRUE(s.push_visible_item(idf(5, 0, 0), IdLp{5, 0}, num(7), IdLp{5, 10}));
    MovableListInnerDelta d;
    d.elements[IdLp{5, 0}] = ElementDelta{std::nullopt, num(8), true, c.incoming};
    const ListDeltaRope rope = s.apply_diff_and_convert(std::move(d), keep_as_value, c.mode);
    s.check_invariants();
    EXPECT_EQ(s.get_value_at(0), num(c.expected)) << static_cast<int>(c.mode) << " " << c.incoming.to_string();
    EXPECT_EQ(rope.is_empty(), c.expected == 7);
  }
}

TEST_F(MovableListFixture, DeletionsAndPositionsOutsideTheList) {
  insert(nums({1, 2, 3}), 0, 5, 0, 0);
  op(InnerListOp(InnerListOp::Move{0, IdLp{5, 0}, 2}), 6, 0, 10);  // leaves no dead item: local moves remove it
  // A remote move keeping its old position, then a deletion of only that dead position.
  MovableListInnerDelta move;
  move.list.push(SeqDelta::Retain{3});
  move.list.push(SeqDelta::Insert{SliceWithId{SliceRange{0, 1}, std::nullopt, idf(7, 0, 30)}});
  move.elements[IdLp{5, 1}] = ElementDelta{IdLp{7, 30}, SorvValue(), false, std::nullopt};
  state_.apply_diff_and_convert(std::move(move), keep_as_value, DiffMode::Import);
  ASSERT_EQ(state_.list_index_of_pos(IdLp{5, 1}), 0U);
  MovableListInnerDelta dead;
  dead.list.push(SeqDelta::Delete{1});
  EXPECT_TRUE(state_.apply_diff_and_convert(std::move(dead), keep_as_value, DiffMode::Import).is_empty());
  state_.check_invariants();
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{3, 1, 2}));

  // An element update naming a position not in the list: the element goes, nothing is inserted.
  MovableListInnerDelta lost;
  lost.elements[IdLp{5, 2}] = ElementDelta{IdLp{8, 99}, SorvValue(), false, std::nullopt};
  const ListDeltaRope rope = state_.apply_diff_and_convert(std::move(lost), keep_as_value, DiffMode::Checkout);
  state_.check_invariants();
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(delta_rope_test::debug_items(rope),
            (std::vector<std::string>{
                "Replace { value: ArrayVec { vec: [] }, attr: ListDeltaMeta { from_move: false }, delete: 1 }"}));

  // A deleted visible position whose element nobody mentions: the element stays removed.
  MovableListInnerDelta del;
  del.list.push(SeqDelta::Retain{1});
  del.list.push(SeqDelta::Delete{1});
  state_.apply_diff_and_convert(std::move(del), keep_as_value, DiffMode::Import);
  state_.check_invariants();
  EXPECT_EQ(ints(), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(state_.element(IdLp{5, 0}), nullptr);
}

}  // namespace
}  // namespace velkor::docengine

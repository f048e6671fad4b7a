/*
 * Checks how changes are cut, extended and joined, against positions and ids worked out by hand.
 * The helpers build ops with explicit counters and wrap them in a change with fixed deps,
 * timestamp and message, so a test need only state what it varies. The last two tests read a
 * change through a clipping iterator and charge container names to a byte budget.
 */
#include "docengine/oplog/change.h"

#include <gtest/gtest.h>

#include "docengine/oplog/change_op_iter.h"
#include "docengine/oplog/root_name_budget.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

using CT = ContainerType;
constexpr PeerID A = 0xA;
constexpr PeerID B = 0xB;
// kText and kText2 differ only in their index, so a merge refused between them comes from the
// container and not from its type.
const ContainerIdx kText = ContainerIdx::from_parts(CT::kText, 0);
const ContainerIdx kText2 = ContainerIdx::from_parts(CT::kText, 1);
const ContainerIdx kList = ContainerIdx::from_parts(CT::kList, 2);

// The value range is half-open: start 4 with len 2 covers values 4 and 5 as {4, 6}.
Op list_insert(Counter counter, std::uint32_t start, std::uint32_t len, std::uint64_t pos, ContainerIdx c = kList) {
  return Op{counter, c, InnerListOp(InnerListOp::Insert{{start, start + len}, pos})};
}

// A negative len deletes backward from pos. The target is then still the lowest id removed: ids 9
// and 8 taken from positions 9 and 8 give target 8, pos 9, len -2.
Op del(Counter counter, std::int64_t pos, std::int64_t len, ID target) {
  return Op{counter, kText, InnerListOp(InnerListOp::Delete{target, {pos, len}})};
}

// The ops are stored as given, so their counters must already continue from id.counter. The
// dependency on peer B makes kept deps easy to tell from a dependency on the change's own earlier
// atom.
Change change_with(ID id, Lamport lamport, std::vector<Op> ops) {
  Change c;
  c.id = id;
  c.lamport = lamport;
  c.deps = Frontiers(ID{B, 3});
  c.timestamp = 1000;
  c.commit_msg = std::make_shared<const std::string>("msg");
  c.ops = std::move(ops);
  return c;
}

TEST(Change, SliceAcrossOps) {
  const Change c = change_with({A, 10}, 100, {list_insert(10, 0, 3, 0), list_insert(13, 50, 4, 9)});
  EXPECT_EQ(c.atom_len(), 7u);
  // Offsets count atoms from the start of the change, so 2 to 5 means counters 12 to 14 and
  // lamport 100 + 2. The cut no longer starts at the change's first atom, so it depends on the
  // atom just before it, counter 11.
  const Change cut = c.slice(2, 5);
  EXPECT_EQ(cut.id, (ID{A, 12}));
  EXPECT_EQ(cut.lamport, 102u);
  EXPECT_EQ(cut.deps, Frontiers(ID{A, 11}));
  EXPECT_EQ(cut.timestamp, 1000);
  EXPECT_EQ(cut.commit_msg, c.commit_msg);
  ASSERT_EQ(cut.ops.size(), 2u);
  // The first op loses two atoms in front, which moves its value start and its position by 2 each.
  // The second op is cut only at its end and keeps both.
  EXPECT_EQ(cut.ops[0], list_insert(12, 2, 1, 2));
  EXPECT_EQ(cut.ops[1], list_insert(13, 50, 2, 9));

  // A slice from offset 0 has no earlier atom of this change to depend on, so the original deps
  // stay.
  const Change whole = c.slice(0, 7);
  EXPECT_EQ(whole.deps, c.deps);
  EXPECT_EQ(whole.ops, c.ops);

  EXPECT_THROW((void)c.slice(3, 3), InternalFault);
  EXPECT_THROW((void)c.slice(0, 8), InternalFault);
}

TEST(Change, SliceBisectsLongChanges) {
  std::vector<Op> ops;
  const Op style_end{0, kText, InnerListOp(InnerListOp::StyleEnd{})};
  for (Counter i = 0; i < 20; ++i) {
    // Appending straight to the vector keeps twenty separate ops of one atom each. Offset and op
    // index then coincide, and slice(13, 16) must return ops 13, 14 and 15.
    ops.push_back(style_end);
    ops.back().counter = i;
  }
  const Change c = change_with({A, 0}, 0, ops);
  const Change cut = c.slice(13, 16);
  ASSERT_EQ(cut.ops.size(), 3u);
  EXPECT_EQ(cut.ops.front().counter, 13);
  EXPECT_EQ(cut.lamport, 13u);
}

TEST(Change, PushOpMergesTyping) {
  const BytesSlice buffer = BytesSlice::copy_from(as_bytes("ab"));
  // Raising counter and i together by one gives an op that continues the previous one in counter,
  // buffer bytes, unicode start and position. Each case below breaks one of these links or changes
  // the container.
  const auto typed = [&](Counter counter, std::uint32_t i, ContainerIdx c) {
    return Op{counter, c, InnerListOp(InnerListOp::InsertText{buffer.slice(i, i + 1), i, 1, 5 + i})};
  };
  Change c = change_with({A, 0}, 0, {});
  // The result tells whether the op was merged into the last one. False is not a failure: the op
  // is then appended as its own entry.
  EXPECT_FALSE(c.push_op(typed(0, 0, kText)));
  EXPECT_TRUE(c.push_op(typed(1, 1, kText)));
  ASSERT_EQ(c.ops.size(), 1u);
  EXPECT_EQ(c.ops[0].atom_len(), 2u);

  Change other_container = change_with({A, 0}, 0, {});
  other_container.push_op(typed(0, 0, kText));
  EXPECT_FALSE(other_container.push_op(typed(1, 1, kText2)));
  Change gap = change_with({A, 0}, 0, {});
  gap.push_op(typed(0, 0, kText));
  // Counter 1 is skipped, so the text may not be joined even though it is adjacent in the buffer.
  EXPECT_FALSE(gap.push_op(typed(2, 1, kText)));
  EXPECT_EQ(gap.ops.size(), 2u);

  Change lists = change_with({A, 0}, 0, {});
  lists.push_op(list_insert(0, 4, 2, 7));
  EXPECT_TRUE(lists.push_op(list_insert(2, 6, 1, 9)));
  EXPECT_FALSE(lists.push_op(list_insert(3, 9, 1, 10)));  // not adjacent in the value list
  const std::uint32_t p = SliceRange::kPlaceholderStart;
  Change placeholders = change_with({A, 0}, 0, {});
  placeholders.push_op(list_insert(0, p, 2, 0));
  // Placeholder ranges carry no real value positions: both start at p, where ordinary values would
  // have to go on at p + 2. They merge all the same, into 2 + 3 = 5 atoms.
  EXPECT_TRUE(placeholders.push_op(list_insert(2, p, 3, 2)));
  EXPECT_EQ(placeholders.ops[0].atom_len(), 5u);

  Change map = change_with({A, 0}, 0, {});
  map.push_op(Op{0, ContainerIdx::from_parts(CT::kMap, 3), MapSet{InternalString("k"), SorvValue::i64(1)}});
  // Map ops stay separate even with consecutive counters and the same key.
  EXPECT_FALSE(map.push_op(Op{1, ContainerIdx::from_parts(CT::kMap, 3), MapSet{InternalString("k"), std::nullopt}}));
}

TEST(Change, PushOpMergesDeletionRuns) {
  struct Case {
    Op first, second;
    bool merges;
  };
  // A deletion of length 1 has no direction yet and can join a run either way. A forward run goes
  // on at the same position with the next higher id: pos 4, len 3 from id 0 continues at pos 4, id
  // 3. A backward run goes on below: pos 10, len -3 removes ids 10 to 8 and continues at pos 7, id
  // 7. Longer runs of opposite direction stay apart.
  const Case cases[] = {
      {del(0, 9, 1, {B, 9}), del(1, 8, 1, {B, 8}), true},    // Backspace run
      {del(0, 9, 1, {B, 4}), del(1, 9, 1, {B, 5}), true},    // Delete run
      {del(0, 9, 1, {B, 4}), del(1, 9, 1, {A, 5}), false},   // other peer
      {del(0, 9, 1, {B, 4}), del(1, 9, 1, {B, 6}), false},
      {del(0, 4, 3, {B, 0}), del(3, 4, -2, {B, 3}), false},  // forward then backward
      {del(0, 4, -3, {B, 5}), del(3, 1, 2, {B, 1}), false},  // backward then forward
      {del(0, 4, 3, {B, 0}), del(3, 4, 2, {B, 3}), true},
      {del(0, 10, -3, {B, 8}), del(3, 7, -2, {B, 6}), true},
      {del(0, 9, 1, {B, 9}), del(1, 8, -3, {B, 6}), true},
      {del(0, 4, 1, {B, 0}), del(1, 4, 3, {B, 1}), true},
      {del(0, 4, 3, {B, 0}), del(3, 4, 1, {B, 3}), true},
      {del(0, 10, -3, {B, 8}), del(3, 7, 1, {B, 7}), true},
  };
  for (const Case& c : cases) {
    Change change = change_with({A, 0}, 0, {c.first});
    EXPECT_EQ(change.push_op(c.second), c.merges)
        << c.first.content.list()->debug_string() << " then " << c.second.content.list()->debug_string();
  }
  Change backspaces = change_with({A, 0}, 0, {del(0, 9, 1, {B, 9})});
  backspaces.push_op(del(1, 8, 1, {B, 8}));
  EXPECT_EQ(backspaces.ops[0].content, OpContent(InnerListOp(InnerListOp::Delete{{B, 8}, {9, -2}})));
}

TEST(Change, CanMergeRight) {
  const Change first = change_with({A, 0}, 0, {list_insert(0, 0, 2, 0)});
  // Builds a successor that meets the merge conditions, then lets edit break or vary one of them.
  // It starts at counter 2, right after the two atoms of first, and depends on the last of them,
  // {A, 1}.
  const auto next = [&](auto&& edit) {
    Change n = change_with({A, 2}, 2, {list_insert(2, 2, 1, 2)});
    n.deps = Frontiers(ID{A, 1});
    n.timestamp = first.timestamp + 999;
    edit(n);
    return n;
  };
  EXPECT_TRUE(first.can_merge_right(next([](Change&) {}), 1000));
  // 999 + 2 puts the gap at 1001, just over the interval of 1000.
  EXPECT_FALSE(first.can_merge_right(next([](Change& n) { n.timestamp += 2; }), 1000));
  // An earlier timestamp does not block the merge; only a gap forward in time counts against the
  // interval.
  EXPECT_TRUE(first.can_merge_right(next([](Change& n) { n.timestamp = -5000; }), 1000));
  EXPECT_FALSE(first.can_merge_right(next([](Change& n) { n.deps = Frontiers(ID{B, 1}); }), 1000));
  // The deps must be exactly the last atom of first; an additional dependency prevents the merge,
  // as does an empty set.
  EXPECT_FALSE(first.can_merge_right(next([](Change& n) { n.deps = Frontiers::from_ids({{A, 1}, {B, 1}}); }), 1000));
  EXPECT_FALSE(first.can_merge_right(next([](Change& n) { n.deps = Frontiers(); }), 1000));
  EXPECT_FALSE(first.can_merge_right(next([](Change& n) { n.commit_msg.reset(); }), 1000));
  EXPECT_FALSE(first.can_merge_right(next([](Change& n) { n.commit_msg = std::make_shared<const std::string>("x"); }), 1000));
  // Messages are compared by their text, so a separate string object with equal content still
  // merges.
  EXPECT_TRUE(first.can_merge_right(next([](Change& n) { n.commit_msg = std::make_shared<const std::string>("msg"); }), 1000));
  EXPECT_FALSE(first.can_merge_right(next([](Change& n) { n.id.counter = 3; }), 1000));
  EXPECT_FALSE(first.can_merge_right(next([](Change& n) { n.id.peer = B; }), 1000));
}

TEST(ChangeOpIter, ClipsToRange) {
  const Change c = change_with({A, 0}, 50, {list_insert(0, 0, 3, 0), list_insert(3, 10, 5, 0)});
  // Atoms 2 and 3 are asked for: the last one of the first op and the first one of the second.
  ChangeOpIter it(c, 2, 4);
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  // The iterator hands out the whole op and expresses the clipping in start and end, relative to
  // that op. The lamport also belongs to the op's first atom: 50 here, although the clip begins at
  // 52.
  EXPECT_EQ(first->operation, c.ops[0]);
  EXPECT_EQ(first->start, 2u);
  EXPECT_EQ(first->end, 3u);
  EXPECT_EQ(first->lamport, 50u);
  EXPECT_EQ(first->peer, A);
  EXPECT_EQ(first->timestamp, 1000);
  auto second = it.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->operation, c.ops[1]);
  EXPECT_EQ(second->start, 0u);
  EXPECT_EQ(second->end, 1u);
  EXPECT_EQ(second->lamport, 53u);
  EXPECT_FALSE(it.next().has_value());

  // The change has 3 + 5 = 8 atoms, so offset 8 is already past its end.
  ChangeOpIter beyond(c, 8, 10);
  EXPECT_FALSE(beyond.next().has_value());
}

TEST(RootNameBudget, AdmitsWithin256KiB) {
  RootNameTracking budget;
  for (Counter i = 0; i < 1000; ++i) {
    // Normal container ids carry no root name and cost nothing, however many are registered.
    EXPECT_TRUE(register_root_name_within_budget(budget, ContainerID::normal(1, i, CT::kMap)));
  }
  EXPECT_EQ(budget.total_bytes, 0u);
  const std::string big(200000, 'a');
  EXPECT_TRUE(register_root_name_within_budget(budget, ContainerID::root(big, CT::kMap)));
  // 200000 + 70000 exceeds the limit of 262144. A refused name must leave the total unchanged.
  EXPECT_FALSE(register_root_name_within_budget(budget, ContainerID::root(std::string(70000, 'b'), CT::kMap)));
  EXPECT_EQ(budget.total_bytes, 200000u);
  // The name is charged once: the same name with another container type adds neither bytes nor an
  // entry.
  EXPECT_TRUE(register_root_name_within_budget(budget, ContainerID::root(big, CT::kList)));
  EXPECT_EQ(budget.names.size(), 1u);
  // 262144 - 200000 = 62144, so this name fills the budget exactly and is still admitted; the
  // single byte after it is not.
  EXPECT_TRUE(register_root_name_within_budget(budget, ContainerID::root(std::string(62144, 'c'), CT::kText)));
  EXPECT_EQ(budget.total_bytes, RootNameTracking::kMaxTotalBytes);
  EXPECT_FALSE(register_root_name_within_budget(budget, ContainerID::root("d", CT::kText)));
}

}  // namespace
}  // namespace velkor::docengine

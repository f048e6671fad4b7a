// Where a movable-list element stands and what it holds at a version, from
// the moves and sets the history cache records and the op log behind them.
#include "docengine/history_cache/movable_list_history.h"

#include <gtest/gtest.h>

#include "docengine/doc/scripted_random.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/oplog/op.h"
#include "../doc/movable_list_ops.h"

namespace velkor::docengine {
namespace {

VersionVector vv(std::initializer_list<std::pair<PeerID, Counter>> entries) {
  VersionVector out;
  for (const auto& [peer, counter] : entries) out.insert(peer, counter);
  return out;
}

Op list_op(Counter counter, InnerListOp content) {
  return Op{counter, ContainerIdx::from_parts(ContainerType::kMovableList, 0), OpContent(std::move(content))};
}

TEST(MovableListHistory, LastMoveAndSetAtAVersion) {
  MovableListHistory history;
  const IdLp elem{1, 0};
  // Two concurrent moves, peer 2 and peer 3 both at Lamport 5 (counter 0),
  // and a set by peer 2 at Lamport 6 (counter 1).
  history.index_list_edit(list_op(0, InnerListOp::Move{0, elem, 1}), 2, 5);
  history.index_list_edit(list_op(0, InnerListOp::Move{0, elem, 1}), 3, 5);
  history.index_list_edit(list_op(1, InnerListOp::Set{elem, SorvValue::i64(9)}), 2, 6);
  // Another element's records stay out of the range.
  history.index_list_edit(list_op(4, InnerListOp::Move{0, IdLp{1, 1}, 1}), 2, 9);

  struct Case {
    VersionVector version;
    Lamport bound;
    std::optional<IdFull> move;
    std::optional<IdLp> set;
  };
  const Case cases[] = {
      {vv({{1, 1}}), kNoLamportBound, std::nullopt, std::nullopt},                 // the insertion only
      {vv({{1, 1}, {2, 1}}), kNoLamportBound, IdFull{2, 5, 0}, std::nullopt},       // one of the moves: it wins
      {vv({{1, 1}, {2, 1}, {3, 1}}), kNoLamportBound, IdFull{3, 5, 0}, std::nullopt},  // both: greater (Lamport, peer)
      {vv({{1, 1}, {2, 2}, {3, 1}}), kNoLamportBound, IdFull{3, 5, 0}, IdLp{2, 6}},  // the set seen too
      {vv({{1, 1}, {2, 2}, {3, 1}}), 4, std::nullopt, std::nullopt},                 // a bound below every record
  };
  for (const Case& c : cases) {
    EXPECT_EQ(history.last_move_at(elem, c.version, c.bound), c.move);
    const ListSetRecord* set = history.last_set_at(elem, c.version, c.bound);
    EXPECT_EQ(set != nullptr ? std::optional<IdLp>(set->op) : std::nullopt, c.set);
  }

  // A record holding its value (state taken without history) is seen even
  // with an empty version vector.
  history.add_state_element(IdLp{7, 3}, IdFull{8, 4, 2}, IdLp{8, 4}, SorvValue::i64(5));
  const ListSetRecord* stored = history.last_set_at(IdLp{7, 3}, VersionVector());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(MovableListHistory::set_value(*stored, OpLog()), SorvValue::i64(5));
  EXPECT_EQ(history.last_move_at(IdLp{7, 3}, VersionVector()), std::nullopt);
  EXPECT_EQ(history.last_move_at(IdLp{7, 3}, vv({{8, 3}})), (IdFull{8, 4, 2}));
}

// The lookups over a document's op log: the insert fallback and the values of sets.
TEST(MovableListHistory, PositionAndValueFallBackToTheInsert) {
  testing::ScriptedRandom random({1, 2, 3});
  SorvDoc doc(DocServices{&random, nullptr});
  const testing::MovableListOps ops(doc.get_movable_list("moves"));
  ASSERT_TRUE(ops.insert(0, SorvValue::i64(10)));  // counter 0
  ASSERT_TRUE(ops.insert(1, SorvValue::i64(20)));  // counter 1
  ASSERT_TRUE(ops.set(0, SorvValue::i64(11)));     // counter 2
  ASSERT_TRUE(ops.move(0, 1));                     // counter 3
  doc.commit();
  const IdLp first{1, 0};

  MovableListHistory history;
  doc.with_oplog([&](const OpLog& oplog) {
    oplog.change_store().visit_all_changes([&](const Change& change) {
      for (const Op& op : change.ops) {
        history.index_list_edit(op, change.peer(), change.lamport + static_cast<Lamport>(op.counter - change.id.counter));
      }
    });
    struct Case {
      VersionVector version;
      std::optional<IdFull> pos;
      std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {VersionVector(), std::nullopt, std::nullopt},    // before the insertion
        {vv({{1, 1}}), IdFull{1, 0, 0}, 10},               // the insertion's own id
        {vv({{1, 3}}), IdFull{1, 0, 0}, 11},               // the set
        {vv({{1, 4}}), IdFull{1, 3, 3}, 11},               // the move
    };
    for (const Case& c : cases) {
      EXPECT_EQ(history.position_at(first, c.version, kNoLamportBound, oplog), c.pos);
      const auto value = history.value_at(first, c.version, kNoLamportBound, oplog);
      EXPECT_EQ(value.has_value(), c.value.has_value());
      if (value && c.value) {
        EXPECT_EQ(value->first, SorvValue::i64(*c.value));
      }
    }
    // An id no insert made breaks the expectation.
    EXPECT_THROW((void)history.position_at(IdLp{5, 0}, vv({{1, 4}}), kNoLamportBound, oplog), InternalFault);
    EXPECT_FALSE(find_element_insert(oplog, IdLp{1, 2}).has_value());  // the set, not an insert
    return 0;
  });
}

}  // namespace
}  // namespace velkor::docengine

// Where a movable-list element stands and what it holds at a version, from
// the moves and sets the calculator recorded.
#include <gtest/gtest.h>

#include "docengine/diff_calc/list_diff_calc.h"

namespace velkor::docengine {
namespace {

VersionVector vv(std::initializer_list<std::pair<PeerID, Counter>> entries) {
  VersionVector out;
  for (const auto& [peer, counter] : entries) out.insert(peer, counter);
  return out;
}

TEST(MovableListHistory, PositionsAndValuesAtAVersion) {
  const MovableListDiffCalculator calc;
  const IdLp elem{1, 0};
  ElementHistory h{ID{1, 0}, SorvValue::i64(7), {}, {}};
  // Two concurrent moves: peer 2 at Lamport 5 (counter 0), peer 3 at Lamport 5 (counter 0).
  h.moves.push_back(ElementEvent{IdLp{2, 5}, 0, {}});
  h.moves.push_back(ElementEvent{IdLp{3, 5}, 0, {}});
  h.sets.push_back(ElementEvent{IdLp{2, 6}, 1, SorvValue::i64(9)});

  struct Case {
    VersionVector version;
    std::optional<IdLp> pos;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {vv({}), std::nullopt, std::nullopt},                           // before the insertion
      {vv({{1, 1}}), elem, 7},                                          // the insertion only
      {vv({{1, 1}, {2, 1}}), IdLp{2, 5}, 7},                            // only one of the two moves: it wins
      {vv({{1, 1}, {2, 1}, {3, 1}}), IdLp{3, 5}, 7},                    // both: the greater (Lamport, peer)
      {vv({{1, 1}, {2, 2}, {3, 1}}), IdLp{3, 5}, 9},                    // the set seen too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calc.position_at(h, elem, c.version), c.pos);
    const auto value = calc.value_at(h, elem, c.version);
    if (c.value) {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(value->first, SorvValue::i64(*c.value));
    } else {
      EXPECT_FALSE(value.has_value());
    }
  }
}

}  // namespace
}  // namespace velkor::docengine

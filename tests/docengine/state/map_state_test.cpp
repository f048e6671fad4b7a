/*
 * Exercises a map state directly, without arena or store: which of two writes to a key wins, what
 * a deletion leaves behind, and what each change reports. Entries stay in key order in a small or
 * a large form, and an index from child container to key must follow every write and removal.
 * Local ops return the child they displaced, while diffs return an event listing the entries that
 * changed. How a diff treats the current write depends on its mode.
 */
#include "docengine/state/map_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docengine/common/mergeable.h"
#include "docengine/state/mergeable_marker.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

InternalString key(std::string_view text) { return InternalString(text); }

// Takes Lamport before peer, the order in which two writes are compared.
MapValue write(std::int64_t value, Lamport lamp, PeerID peer) { return MapValue{SorvValue::i64(value), lamp, peer}; }

std::vector<std::string> keys_in_order(const MapState& map) {
  std::vector<std::string> out;
  map.entries().for_each([&](const InternalString& k, const MapValue&) { out.emplace_back(k.as_str()); });
  return out;
}

const ContainerIdx kMapIdx = ContainerIdx::from_parts(ContainerType::kMap, 0);

TEST(MapState, SwitchesFormsAtTheFifthKeyAndBackKeepingKeyOrder) {
  MapState map(kMapIdx);
  // Inserted out of order, so the sorted result below is the map's own doing.
  for (std::string_view k : {"d", "b", "a", "c"}) map.insert(key(k), write(1, 1, 1));
  EXPECT_FALSE(map.entries().is_large());
  map.insert(key("c"), write(2, 2, 1));  // overwriting among four keeps the small form
  EXPECT_FALSE(map.entries().is_large());
  map.insert(key("e"), write(1, 1, 1));
  EXPECT_TRUE(map.entries().is_large());
  EXPECT_EQ(keys_in_order(map), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Removal hands back the entry it took out. Going from five keys to four restores the small
  // form, so the limit is the same in both directions.
  EXPECT_EQ(map.remove(key("b"))->value, SorvValue::i64(1));
  EXPECT_FALSE(map.entries().is_large());
  EXPECT_EQ(keys_in_order(map), (std::vector<std::string>{"a", "c", "d", "e"}));
  // The overwritten value has come through both changes of form.
  EXPECT_EQ(map.get(key("c"))->value, SorvValue::i64(2));
  EXPECT_EQ(map.size(), 4U);
}

TEST(MapState, TombstonesKeepTheirWriteAndShowInTheWholeDiff) {
  MapState map(kMapIdx);
  map.insert(key("a"), write(1, 1, 7));
  map.insert(key("b"), write(2, 2, 7));
  // A deletion is a write without a value: the key stays, stamped with the Lamport and peer of the
  // deleting write.
  map.insert(key("a"), MapValue{std::nullopt, 5, 9});
  // Size and value count live entries alone, so a is missing from both, yet the whole diff below
  // still lists it.
  EXPECT_EQ(map.size(), 1U);
  EXPECT_FALSE(map.is_empty());
  EXPECT_EQ(map.get_value(), SorvValue::map({{"b", SorvValue::i64(2)}}));
  const MapEventDiff diff = map.to_diff(std::nullopt);
  ASSERT_EQ(diff.updated.size(), 2U);
  const ResolvedMapValue& tomb = diff.updated.at(key("a"));
  EXPECT_FALSE(tomb.value.has_value());
  // The stamp is that of the deletion (peer 9, Lamport 5), not of the value it replaced (peer 7,
  // Lamport 1).
  EXPECT_EQ(tomb.idlp.peer, 9U);
  EXPECT_EQ(tomb.idlp.lamport, 5U);
  EXPECT_EQ(*diff.updated.at(key("b")).value->value(), SorvValue::i64(2));
}

// Writes compare by Lamport first and by peer on a tie. Against (5, 5), Lamport 4 loses even with
// peer 99, Lamport 6 wins even with peer 1, and at Lamport 5 peer 4 loses while peer 6 wins.
TEST(MapState, ImportAppliesTheLaterOrEqualWriteOnly) {
  struct Case {
    const char* name;
    Lamport lamp;
    PeerID peer;
    bool applied;
  };
  // The current write is (lamp 5, peer 5).
  const std::vector<Case> cases = {
      {"equal", 5, 5, true},           {"lower lamport", 4, 99, false}, {"equal lamport lower peer", 5, 4, false},
      {"higher lamport", 6, 1, true}, {"equal lamport higher peer", 5, 6, true},
  };
  for (const DiffMode mode : {DiffMode::Import, DiffMode::ImportGreaterUpdates}) {
    for (const Case& c : cases) {
      // A fresh map for each case, since an applied write would become the current one for the
      // next.
      MapState map(kMapIdx);
      map.insert(key("k"), write(1, 5, 5));
      MapDelta delta;
      delta.emplace(key("k"), write(2, c.lamp, c.peer));
      const MapEventDiff event = map.apply_diff_and_convert(delta, mode, std::nullopt);
      // A write that loses leaves no trace in the event either.
      EXPECT_EQ(event.updated.size(), c.applied ? 1U : 0U) << c.name;
      EXPECT_EQ(map.get(key("k"))->value, SorvValue::i64(c.applied ? 2 : 1)) << c.name;
    }
  }
  // Linear and Checkout apply whatever the write's time.
  for (const DiffMode mode : {DiffMode::Linear, DiffMode::Checkout}) {
    MapState map(kMapIdx);
    map.insert(key("k"), write(1, 5, 5));
    MapDelta delta;
    // Lamport 1 and peer 1 would lose to (5, 5) in both import modes.
    delta.emplace(key("k"), write(2, 1, 1));
    EXPECT_EQ(map.apply_diff_and_convert(delta, mode, std::nullopt).updated.size(), 1U);
    EXPECT_EQ(map.get(key("k"))->value, SorvValue::i64(2));
  }
}

TEST(MapState, CheckoutOfAnAbsentEntryRemovesTheKey) {
  MapState map(kMapIdx);
  map.insert(key("k"), write(1, 5, 5));
  MapDelta delta;
  // Here the whole entry is absent, which differs from a MapValue without a value: the key is
  // erased and no tombstone stays.
  delta.emplace(key("k"), std::nullopt);
  const MapEventDiff event = map.apply_diff_and_convert(delta, DiffMode::Checkout, std::nullopt);
  const ResolvedMapValue& entry = event.updated.at(key("k"));
  EXPECT_FALSE(entry.value.has_value());
  EXPECT_EQ(entry.idlp.peer, 0U);
  // An erased key has no write to name, so the event carries peer 0 and the largest 32-bit
  // Lamport, 2^32 - 1.
  EXPECT_EQ(entry.idlp.lamport, 4294967295U);
  EXPECT_TRUE(map.is_empty());
  EXPECT_EQ(map.size(), 0U);
  // An import can bring a deletion but never an absent entry, so this is a fault.
  EXPECT_THROW(map.apply_diff_and_convert(delta, DiffMode::Import, std::nullopt), InternalFault);
}

TEST(MapState, LocalWritesReportReplacedChildrenAndMoveTheChildIndex) {
  MapState map(kMapIdx);
  const ContainerID list = ContainerID::normal(1, 0, ContainerType::kList);
  const ContainerID text = ContainerID::normal(1, 1, ContainerType::kText);
  // Returns the child container the key held before the write, if any. The counter doubles as the
  // Lamport, so each call is later than the one before.
  const auto set = [&](std::optional<SorvValue> value, Counter counter) {
    return map.apply_local_op(OpContent(MapSet{key("k"), std::move(value)}), IdFull{1, static_cast<Lamport>(counter), counter});
  };
  EXPECT_FALSE(set(SorvValue::i64(1), 0).has_value());  // over nothing
  EXPECT_FALSE(set(SorvValue(list), 1).has_value());    // over a plain value
  EXPECT_EQ(*map.get_child_key(list), key("k"));
  EXPECT_EQ(set(SorvValue(list), 2), list);             // the same child again still reports it
  EXPECT_EQ(*map.get_child_key(list), key("k"));
  EXPECT_EQ(set(SorvValue(text), 3), list);             // replaced by another child
  // The index entry of a displaced child must go with it; a stale one would still lead to a key
  // that now holds something else.
  EXPECT_EQ(map.get_child_key(list), nullptr);
  EXPECT_EQ(*map.get_child_key(text), key("k"));
  EXPECT_EQ(set(std::nullopt, 4), text);                // deleted
  EXPECT_EQ(map.get_child_key(text), nullptr);
  EXPECT_FALSE(set(SorvValue::i64(2), 5).has_value());  // over a tombstone
  EXPECT_THROW(map.apply_local_op(OpContent(CounterIncrement{1}), IdFull{1, 6, 6}), InternalFault);
}

TEST(MapState, ChildIndexSurvivesTheSwitchOfForms) {
  MapState map(kMapIdx);
  std::vector<ContainerID> children;
  // Six keys pass the limit of four, so the index is built partly in the small form and partly in
  // the large one; the two removals below bring the map back to four.
  for (Counter i = 0; i < 6; ++i) {
    children.push_back(ContainerID::normal(2, i, ContainerType::kMap));
    map.insert(key("k" + std::to_string(i)), MapValue{SorvValue(children.back()), 1, 2});
  }
  for (Counter i = 0; i < 6; ++i) EXPECT_EQ(*map.get_child_key(children[i]), key("k" + std::to_string(i)));
  map.remove(key("k0"));
  map.remove(key("k5"));
  EXPECT_EQ(map.get_child_key(children[0]), nullptr);
  EXPECT_EQ(*map.get_child_key(children[3]), key("k3"));
}

TEST(MapState, MarkersOfThisMapAndKeyAreReportedAsTheChild) {
  const ContainerID self = ContainerID::root("doc", ContainerType::kMap);
  const SorvValue marker_value = testing::mergeable_marker(self, "sub", ContainerType::kText);
  // Confirms that the marker is recognized for this parent and key; otherwise the checks below
  // could fail for reasons outside the map.
  ASSERT_TRUE(mergeable_marker_container_type(self, "sub", marker_value).has_value());
  MapState map(kMapIdx);
  MapDelta delta;
  delta.emplace(key("sub"), MapValue{marker_value, 1, 1});
  delta.emplace(key("other"), MapValue{marker_value, 1, 1});  // a marker for another key stays bytes
  // The map's own ID has to be passed in, because a marker counts only when it matches both the
  // map and the key it is stored under.
  const MapEventDiff event = map.apply_diff_and_convert(delta, DiffMode::Import, self);
  EXPECT_EQ(*event.updated.at(key("sub")).value->value(),
            SorvValue(mergeable_child_id(self, "sub", ContainerType::kText)));
  EXPECT_EQ(*event.updated.at(key("other")).value->value(), marker_value);
}

}  // namespace
}  // namespace velkor::docengine

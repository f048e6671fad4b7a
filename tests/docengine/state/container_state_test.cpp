/*
 * Covers how a container's kind follows from its idx, what a freshly created state looks like, and
 * which states count as empty. create_empty_state picks the state type from the idx and keeps that
 * idx, and container_state_is_empty is then asked about the result. The counter's arithmetic and
 * the default style table are checked alongside.
 */
#include "docengine/state/container_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <memory>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

using Kind = ContainerStateKind;

StyleConfigHandle default_styles() {
  return std::make_shared<EngineRwLock<StyleConfigMap>>(StyleConfigMap::default_text_styles());
}

TEST(ContainerStateKindOfIdx, FollowsTheTypeCodeInTheTopBits) {
  struct Case {
    std::uint32_t raw;
    Kind kind;
  };
  // The type code sits above the low 27 bits, so adding 0x08000000 moves to the next kind.
  // 0x07FFFFFF is still a Map with the highest position, and 0x10000005 shifted right by 27 gives
  // 2, Richtext. Codes above the counter's 5, and values with the top bit set, come out as
  // Unknown.
  const Case cases[] = {
      {0x00000000, Kind::Map},         {0x07FFFFFF, Kind::Map},     {0x08000000, Kind::List},
      {0x10000005, Kind::Richtext},    {0x18000000, Kind::Tree},    {0x20000000, Kind::MovableList},
      {0x28000000, Kind::Counter},     {0x2FFFFFFF, Kind::Counter}, {0x30000000, Kind::Unknown},
      {0x80000000, Kind::Unknown},     {0x80000003, Kind::Unknown}, {0xFFFFFFFF, Kind::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(container_state_kind(ContainerIdx::from_raw(c.raw)), c.kind) << std::hex << c.raw;
  }
}

TEST(CounterState, AddsIncrementsAndRefusesOtherOperations) {
  CounterState counter{0.0, ContainerIdx::from_parts(ContainerType::kCounter, 1)};
  // 2.5 has an exact binary form, so adding it and taking it away gives exactly 0.0 and plain
  // equality is enough.
  counter.apply_local_op(CounterIncrement{2.5});
  EXPECT_EQ(counter.value, 2.5);
  counter.apply_local_op(CounterIncrement{-2.5});
  EXPECT_EQ(counter.get_value(), SorvValue::f64(0.0));
  EXPECT_THROW(counter.apply_local_op(MapSet{InternalString("k"), std::nullopt}), InternalFault);
  // The refused operation must leave the value as it was.
  EXPECT_EQ(counter.value, 0.0);
}

TEST(CreateEmptyState, GivesTheKindOfTheIdxAndOnlyTextCanBeEmpty) {
  const StyleConfigHandle styles = default_styles();
  const ContainerIdx text_idx = ContainerIdx::from_parts(ContainerType::kText, 2);
  const ContainerState text = create_empty_state(text_idx, styles, 7);
  ASSERT_NE(text.richtext(), nullptr);
  EXPECT_EQ(text.kind(), Kind::Richtext);
  EXPECT_EQ(text.idx(), text_idx);
  EXPECT_TRUE(container_state_is_empty(text));

  const ContainerIdx counter_idx = ContainerIdx::from_parts(ContainerType::kCounter, 3);
  const ContainerState counter = create_empty_state(counter_idx, styles, 7);
  ASSERT_NE(counter.counter(), nullptr);
  EXPECT_EQ(counter.counter()->value, 0.0);
  EXPECT_EQ(counter.idx(), counter_idx);
  // A counter at 0.0 is content here, unlike a text of no length. The store's flush and the
  // document's deep value treat a hidden root counter at 0.0 differently.
  EXPECT_FALSE(container_state_is_empty(counter));

  const ContainerIdx unknown_idx = ContainerIdx::from_raw(0x80000004);
  const ContainerState unknown = create_empty_state(unknown_idx, styles, 7);
  EXPECT_EQ(unknown.kind(), Kind::Unknown);
  EXPECT_EQ(unknown.idx(), unknown_idx);
  EXPECT_FALSE(container_state_is_empty(unknown));
}

// A movable list holding only empty positions (its elements deleted) still
// has content: both its lengths must be zero and no element held.
TEST(ContainerStateIsEmpty, MovableListWithEmptyPositionsIsNotEmpty) {
  const ContainerIdx idx = ContainerIdx::from_parts(ContainerType::kMovableList, 1);
  ContainerState list = create_empty_state(idx, default_styles(), 7);
  EXPECT_TRUE(container_state_is_empty(list));
  ASSERT_TRUE(list.movable_list()->push_hidden_item(IdFull{7, 0, 0}));
  // len() does not count the hidden item, so a test for emptiness based on it alone would drop the
  // position.
  EXPECT_EQ(list.movable_list()->len(), 0U);
  EXPECT_FALSE(container_state_is_empty(list));
}

TEST(StyleConfigMap, DefaultTextStylesHoldTheSevenKeys) {
  const StyleConfigMap styles = StyleConfigMap::default_text_styles();
  // Map equality needs both sides to have the same comparator type, hence std::less<> here as
  // well.
  const std::map<std::string, std::uint8_t, std::less<>> expected = {
      {"bold", 1}, {"italic", 1}, {"underline", 1}, {"link", 3}, {"highlight", 3}, {"comment", 3}, {"code", 3},
  };
  EXPECT_EQ(styles.map, expected);
  EXPECT_FALSE(styles.map.contains("strike"));
}

}  // namespace
}  // namespace velkor::docengine

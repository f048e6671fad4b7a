#include "docengine/state/container_store.h"

#include <gtest/gtest.h>

#include <memory>

#include "docengine/arena/shared_arena.h"

namespace velkor::docengine {
namespace {

struct StoreFixture {
  std::shared_ptr<SharedArena> arena = std::make_shared<SharedArena>();
  Configure config = Configure::make_default();
  StyleConfigHandle styles = config.text_styles;
  PeerCell peer = std::make_shared<std::atomic<PeerID>>(9);
  ContainerStore store{arena, config, peer};
};

TEST(ContainerStore, EnsureRegistersAndCreatesOnceKeepingLaterEdits) {
  StoreFixture f;
  const ContainerID counter_id = ContainerID::root("hits", ContainerType::kCounter);
  const auto idx = f.store.ensure_container_state(counter_id);
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(f.arena->id_to_idx(counter_id), *idx);
  ASSERT_NE(f.store.inner().get(*idx), nullptr);
  EXPECT_FALSE(f.store.inner().get(*idx)->is_flushed());

  f.store.get_or_create_state_mut(*idx).counter()->apply_local_op(CounterIncrement{4});
  ASSERT_EQ(f.store.ensure_container_state(counter_id), *idx);
  EXPECT_EQ(f.store.get_or_create_state_mut(*idx).counter()->value, 4.0);
}

TEST(ContainerStore, EnsureReplacesAWrapperOfAnotherTypeInTheSlot) {
  StoreFixture f;
  const ContainerID text_id = ContainerID::root("body", ContainerType::kText);
  const ContainerIdx text_idx = ContainerIdx::from_parts(ContainerType::kText, 0);
  const ContainerIdx counter_idx = ContainerIdx::from_parts(ContainerType::kCounter, 0);
  f.store.inner().insert_wrapper(counter_idx, ContainerWrapper(create_empty_state(counter_idx, f.styles, 9), *f.arena));

  ASSERT_EQ(f.store.ensure_container_state(text_id), text_idx);
  const ContainerWrapper* wrapper = f.store.inner().get(text_idx);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->container_type(), ContainerType::kText);
  ASSERT_TRUE(wrapper->state().has_value());
  EXPECT_NE(wrapper->state()->richtext(), nullptr);
}

TEST(ContainerStore, GetOrCreateMarksTheSlotStaleAndCreatesMissingStates) {
  StoreFixture f;
  const ContainerIdx far_counter = ContainerIdx::from_parts(ContainerType::kCounter, 5);
  ContainerState& created = f.store.get_or_create_state_mut(far_counter);
  EXPECT_EQ(created.idx(), far_counter);
  EXPECT_EQ(f.store.inner().slot_count(), 6U);
  EXPECT_EQ(f.store.inner().get(ContainerIdx::from_parts(ContainerType::kCounter, 4)), nullptr);

  f.store.inner().get_mut(far_counter)->set_flushed(true);
  f.store.get_or_create_state_mut(far_counter).counter()->apply_local_op(CounterIncrement{1});
  EXPECT_FALSE(f.store.inner().get(far_counter)->is_flushed());
  EXPECT_EQ(f.store.get_or_create_state_mut(far_counter).counter()->value, 1.0);
}

TEST(InnerStore, InsertWrapperHandsBackThePreviousOccupant) {
  const StyleConfigHandle styles =
      std::make_shared<EngineRwLock<StyleConfigMap>>(StyleConfigMap::default_text_styles());
  auto arena = std::make_shared<SharedArena>();
  InnerStore inner(arena, Configure::make_default());
  const ContainerIdx idx = ContainerIdx::from_parts(ContainerType::kCounter, 2);
  EXPECT_FALSE(inner.insert_wrapper(idx, ContainerWrapper(create_empty_state(idx, styles, 1), *arena)).has_value());
  inner.get_mut(idx)->state_mut().counter()->value = 3;
  const auto previous = inner.insert_wrapper(idx, ContainerWrapper(create_empty_state(idx, styles, 1), *arena));
  ASSERT_TRUE(previous.has_value());
  ASSERT_TRUE(previous->state().has_value());
  EXPECT_EQ(previous->state()->counter()->value, 3.0);
  EXPECT_EQ(inner.get(idx)->state()->counter()->value, 0.0);
}

}  // namespace
}  // namespace velkor::docengine

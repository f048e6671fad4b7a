/*
 * Exercises the container store on top of a shared arena and a kv. Registering an id in the arena
 * gives an idx, whose position picks a slot in the inner store; the slot holds a wrapper around
 * the state. Mutable access marks the wrapper as unflushed, and a flush writes such wrappers to
 * the kv, whose export another store can decode. The later tests start from exported bytes and
 * check that states are read on demand and that changed slots survive loading.
 */
#include "docengine/state/container_store.h"

#include <gtest/gtest.h>

#include <memory>

#include "docengine/arena/shared_arena.h"

namespace velkor::docengine {
namespace {

// Members are initialised in the order declared, so arena, config and peer must stay above store,
// and config above styles. The tests keep the same arena as the store and can look up what it
// registered.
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
  // A newly created state does not exist in the kv yet, so it has to start out unflushed or a
  // flush would pass it over.
  EXPECT_FALSE(f.store.inner().get(*idx)->is_flushed());

  f.store.get_or_create_state_mut(*idx).counter()->apply_local_op(CounterIncrement{4});
  // The second call must find the existing state; creating another would reset the counter from 4
  // to 0.
  ASSERT_EQ(f.store.ensure_container_state(counter_id), *idx);
  EXPECT_EQ(f.store.get_or_create_state_mut(*idx).counter()->value, 4.0);
}

TEST(ContainerStore, EnsureReplacesAWrapperOfAnotherTypeInTheSlot) {
  StoreFixture f;
  const ContainerID text_id = ContainerID::root("body", ContainerType::kText);
  // The first container registered in a fresh arena gets position 0, so this is the idx that body
  // will have. The counter idx below shares position 0 and thus the slot, though its type differs.
  const ContainerIdx text_idx = ContainerIdx::from_parts(ContainerType::kText, 0);
  const ContainerIdx counter_idx = ContainerIdx::from_parts(ContainerType::kCounter, 0);
  f.store.inner().insert_wrapper(counter_idx, ContainerWrapper(create_empty_state(counter_idx, f.styles, 9), *f.arena));

  ASSERT_EQ(f.store.ensure_container_state(text_id), text_idx);
  const ContainerWrapper* wrapper = f.store.inner().get(text_idx);
  // Looking the slot up by position is not enough: the wrapper's type has to match the idx too, or
  // the text would be served a counter state.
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
  // Slots are addressed by position, so position 5 grows the store to 6 slots. Those skipped on
  // the way stay empty and read as null, as position 4 shows.
  EXPECT_EQ(f.store.inner().slot_count(), 6U);
  EXPECT_EQ(f.store.inner().get(ContainerIdx::from_parts(ContainerType::kCounter, 4)), nullptr);

  // Setting the flag by hand stands for a finished flush. The mutable access that follows has to
  // clear it again, because the caller may change the state through the reference without telling
  // the store.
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
  // The value 3 marks the first occupant, so the checks can tell the wrapper handed back from the
  // new one, which is at 0.
  inner.get_mut(idx)->state_mut().counter()->value = 3;
  const auto previous = inner.insert_wrapper(idx, ContainerWrapper(create_empty_state(idx, styles, 1), *arena));
  ASSERT_TRUE(previous.has_value());
  ASSERT_TRUE(previous->state().has_value());
  EXPECT_EQ(previous->state()->counter()->value, 3.0);
  EXPECT_EQ(inner.get(idx)->state()->counter()->value, 0.0);
}

}  // namespace
}  // namespace velkor::docengine

namespace velkor::docengine {
namespace {

// A store whose kv holds two counters, as a snapshot's state section.
struct StoredFixture {
  std::shared_ptr<SharedArena> arena = std::make_shared<SharedArena>();
  Configure config = Configure::make_default();
  PeerCell peer = std::make_shared<std::atomic<PeerID>>(9);
  ContainerID a = ContainerID::root("a", ContainerType::kCounter);
  ContainerID b = ContainerID::root("b", ContainerType::kCounter);

  // Builds the bytes in a temporary store: a holds 2 and b holds 3, and the flush puts them into
  // the kv. The temporary store uses the fixture's arena, so both ids are already registered there
  // when a test decodes the bytes.
  BytesSlice exported(bool with_frontiers) {
    ContainerStore source(arena, config, peer);
    for (const ContainerID& id : {a, b}) {
      const ContainerIdx idx = source.ensure_container_state(id).value();
      source.get_or_create_state_mut(idx).counter()->value = id == a ? 2 : 3;
    }
    source.inner().flush_states_to_kv();
    // The frontiers entry goes into a clone, leaving the source's own kv with container states
    // alone.
    KvWrapper copy = source.inner().kv().clone_store();
    Frontiers f;
    f.push(ID{1, 4});
    if (with_frontiers) copy.set(ByteView(reinterpret_cast<const std::uint8_t*>("fr"), 2), BytesSlice::copy_from(f.encode()));
    return copy.export_all();
  }
};

// A slot held by another type's wrapper is stale: the container's stored
// state takes it, not an empty one.
TEST(ContainerStoreStored, EnsureReadsTheStoredStateOverAWrapperOfAnotherType) {
  StoredFixture f;
  const BytesSlice bytes = f.exported(false);
  ContainerStore store(f.arena, f.config, f.peer);
  ASSERT_TRUE(store.inner().decode(bytes));
  const ContainerIdx a = f.arena->register_container(f.a).value();
  const ContainerIdx stale = ContainerIdx::from_parts(ContainerType::kText, a.position());
  // Position a.position() is now taken by a text wrapper while the kv still holds the counter.
  // Treating the mismatch as a missing container would give 0 in place of the stored 2.
  store.inner().insert_wrapper(stale, ContainerWrapper(create_empty_state(stale, f.config.text_styles, 9), *f.arena));
  ASSERT_EQ(store.ensure_container_state(f.a), a);
  EXPECT_EQ(store.get_value(a), SorvValue::f64(2));
}

TEST(ContainerStoreStored, DecodeLeavesSlotsEmptyAndReadsLazily) {
  StoredFixture f;
  const BytesSlice bytes = f.exported(true);
  ContainerStore store(f.arena, f.config, f.peer);
  auto decoded = store.inner().decode(bytes);
  // The outer check is for decoding having worked, the inner one for frontiers having been
  // present; bytes without an "fr" entry decode fine and give an empty optional.
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->has_value());
  EXPECT_EQ(**decoded, [] { Frontiers x; x.push(ID{1, 4}); return x; }());
  // Decoding takes the frontiers entry out of the kv, so the remaining keys are those of
  // containers.
  EXPECT_FALSE(store.inner().kv().contains_key(ByteView(reinterpret_cast<const std::uint8_t*>("fr"), 2)));
  EXPECT_EQ(store.inner().slot_count(), 0U);
  // The id is found through the kv, since no slot has been filled yet.
  EXPECT_TRUE(store.contains_id(f.a));
  const ContainerIdx a = f.arena->id_to_idx(f.a).value();
  // A value read decodes the value part: the wrapper is kept.
  EXPECT_EQ(store.with_state_for_handler(a), SorvValue::f64(2));
  EXPECT_NE(store.inner().get(a), nullptr);
  // get_value never adds a slot.
  const ContainerIdx b = f.arena->register_container(f.b).value();
  EXPECT_EQ(store.get_value(b), SorvValue::f64(3));
  // Contrast with a above: with_state_for_handler kept its wrapper, while this read leaves the
  // slot as it was.
  EXPECT_EQ(store.inner().get(b), nullptr);
  // Exported again: "fr" is gone, nothing needed re-encoding.
  ContainerStore again(f.arena, f.config, f.peer);
  EXPECT_FALSE(again.inner().decode(store.inner().encode()).value().has_value());
}

TEST(ContainerStoreStored, LoadAllKeepsChangedSlotsAndFlushWritesOnlyChanges) {
  StoredFixture f;
  ContainerStore store(f.arena, f.config, f.peer);
  ASSERT_TRUE(store.inner().decode(f.exported(false)));
  const ContainerIdx a = f.arena->register_container(f.a).value();
  // The slot now holds 10 while the kv still has 2. load_all must skip it, or the unflushed change
  // would be lost.
  store.get_or_create_state_mut(a).counter()->value = 10;
  store.inner().load_all();
  EXPECT_EQ(store.get_value(a), SorvValue::f64(10));
  const ContainerIdx b = f.arena->id_to_idx(f.b).value();
  EXPECT_EQ(store.get_value(b), SorvValue::f64(3));
  EXPECT_FALSE(store.inner().get(a)->is_flushed());
  // b came from the kv unchanged and so counts as flushed; a differs from its stored bytes until
  // the flush below.
  EXPECT_TRUE(store.inner().get(b)->is_flushed());
  store.inner().flush_states_to_kv();
  EXPECT_TRUE(store.inner().get(a)->is_flushed());
  const BytesSlice first = store.inner().kv().export_all();
  store.inner().flush_states_to_kv();
  // With nothing changed between the two flushes, the exported bytes must be identical.
  EXPECT_EQ(store.inner().kv().export_all(), first);
}

TEST(ContainerStoreStored, EmptyHiddenRootsAreRemovedOnFlush) {
  StoredFixture f;
  ContainerStore store(f.arena, f.config, f.peer);
  const ContainerIdx a = store.ensure_container_state(f.a).value();
  const ContainerIdx b = store.ensure_container_state(f.b).value();
  store.get_or_create_state_mut(b).counter()->value = 1;
  // This flush runs before the roots are hidden, so a is written even at 0.0. It gives the second
  // flush a key to remove.
  store.inner().flush_states_to_kv();
  ASSERT_TRUE(store.inner().kv().contains_key(f.a.to_bytes()));
  f.config.root_id_set->lock()->insert(f.a);
  f.config.root_id_set->lock()->insert(f.b);
  // Neither value changes here. The mutable access marks both slots unflushed, which makes the
  // next flush deal with them again.
  store.get_or_create_state_mut(a);
  store.get_or_create_state_mut(b);
  store.inner().flush_states_to_kv();
  EXPECT_FALSE(store.inner().kv().contains_key(f.a.to_bytes()));  // a counter at 0.0
  // Being hidden is not enough for removal: b holds 1 and keeps its key.
  EXPECT_TRUE(store.inner().kv().contains_key(f.b.to_bytes()));
}

TEST(KvWrapperTest, RemoveSameAndRetainKeys) {
  KvWrapper one;
  one.set(Bytes{'k', '1'}, BytesSlice::copy_from(Bytes{1}));
  one.set(Bytes{'k', '2'}, BytesSlice::copy_from(Bytes{2}));
  KvWrapper other = one.clone_store();
  other.set(Bytes{'k', '2'}, BytesSlice::copy_from(Bytes{9}));
  // The key and the value must both match for an entry to go. k1 is 1 on both sides and is
  // removed; k2 is 2 here and 9 in other, so it stays. That also shows that setting k2 in the
  // clone left the source alone.
  one.remove_same(other);
  EXPECT_FALSE(one.contains_key(Bytes{'k', '1'}));
  EXPECT_TRUE(one.contains_key(Bytes{'k', '2'}));
  other.retain_keys({Bytes{'k', '1'}});
  EXPECT_TRUE(other.contains_key(Bytes{'k', '1'}));
  EXPECT_FALSE(other.contains_key(Bytes{'k', '2'}));
  KvWrapper shared = other;
  // The argument is a plain copy of the wrapper, not a clone_store. All entries match, so none may
  // remain.
  other.remove_same(shared);
  EXPECT_TRUE(other.is_empty());
}

}  // namespace
}  // namespace velkor::docengine

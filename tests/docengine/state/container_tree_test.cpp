// Child containers inside maps: paths, liveness, the dead-containers cache,
// deep values and the event recorder of the document state.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "docengine/arena/shared_arena.h"
#include "docengine/state/doc_state.h"
#include "docengine/state/mergeable_marker.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {
namespace {

constexpr PeerID kTreePeer = 5;

// Drives a DocState with local operations from one peer. next supplies both the counter and the
// lamport of the coming operation, so ids depend on the order in which a test calls set and child.
// The arena and config are shared with the state, which lets tests register containers or switch
// settings behind it.
struct TreeFixture {
  std::shared_ptr<SharedArena> arena = std::make_shared<SharedArena>();
  Configure config = Configure::make_default();
  DocState state{arena, config, std::make_shared<std::atomic<PeerID>>(kTreePeer)};
  Counter next = 0;

  // Registers the root and also creates its state, so that it takes part in deep values even
  // before an operation touches it.
  ContainerIdx root(std::string_view name, ContainerType type) {
    const ContainerIdx idx = arena->register_container(ContainerID::root(name, type)).value();
    state.store().ensure_container_state(ContainerID::root(name, type)).value();
    return idx;
  }
  void set(ContainerIdx map, std::string_view key, std::optional<SorvValue> value) {
    const IdFull id{kTreePeer, static_cast<Lamport>(next), next};
    const Op op = Op::from_local(MapSet{InternalString(key), std::move(value)}, map, next, *arena);
    // Advanced before the assertion, so a rejected operation still uses up its counter.
    // ASSERT_TRUE leaves this function alone; the calling test runs on.
    ++next;
    ASSERT_TRUE(state.apply_local_op(id, op).has_value());
  }
  // A new child container under the key; its id is the creating op's.
  ContainerIdx child(ContainerIdx map, std::string_view key, ContainerType type) {
    // Has to be computed before set, which advances next. With next at 0 the child's id has
    // counter 0, the same as the operation that writes it into the map.
    const ContainerID id = ContainerID::normal(kTreePeer, next, type);
    set(map, key, SorvValue(id));
    // The lookup relies on set having made the child known to the arena; without that, value()
    // throws.
    return arena->id_to_idx(id).value();
  }
  ContainerID id(ContainerIdx idx) const { return arena->idx_to_id(idx).value(); }
};

TEST(ContainerPaths, PathOfANestedListStartsAtTheRoot) {
  TreeFixture f;
  const ContainerIdx doc = f.root("doc", ContainerType::kMap);
  const ContainerIdx inner = f.child(doc, "k", ContainerType::kMap);
  const ContainerIdx list = f.child(inner, "k2", ContainerType::kMap);
  const std::optional<ContainerPath> path = f.state.get_path(list);
  ASSERT_TRUE(path.has_value());
  // The path has one entry for the root and one for each nested child, the container asked about
  // included. The root's index is its own name, and a child's index is the key it sits under in
  // its parent.
  ASSERT_EQ(path->size(), 3U);
  EXPECT_EQ((*path)[0].first, ContainerID::root("doc", ContainerType::kMap));
  EXPECT_EQ(*(*path)[0].second.as_key(), InternalString("doc"));
  EXPECT_EQ((*path)[1].first, f.id(inner));
  EXPECT_EQ(*(*path)[1].second.as_key(), InternalString("k"));
  EXPECT_EQ((*path)[2].first, f.id(list));
  EXPECT_EQ(*(*path)[2].second.as_key(), InternalString("k2"));
}

TEST(ContainerPaths, UnreachableContainersLogWhy) {
  TreeFixture f;
  const ContainerIdx doc = f.root("doc", ContainerType::kMap);
  const ContainerIdx overwritten = f.child(doc, "k", ContainerType::kMap);
  // The child stays registered with doc as its parent, but the key now holds a number. That makes
  // it missing from the parent's children, a different case from having no parent.
  f.set(doc, "k", SorvValue::i64(1));
  const ContainerIdx orphan = f.arena->register_container(ContainerID::normal(77, 3, ContainerType::kText)).value();
  const ContainerID inactive_id = mergeable_child_id(f.id(doc), "m", ContainerType::kText);
  const ContainerIdx inactive = f.arena->register_container(inactive_id).value();
  // Clears any parent link on the mergeable id. Its message then has to differ from the orphan's,
  // though both lack a parent.
  f.arena->set_parent(inactive, std::nullopt);

  struct Case {
    ContainerIdx idx;
    platform::log::Level level;
    std::string message;
  };
  const std::vector<Case> cases = {
      {overwritten, platform::log::Level::Warn, "Missing in parent's children"},
      {orphan, platform::log::Level::Info, "Missing parent - container is deleted"},
      {inactive, platform::log::Level::Info, "Missing parent - mergeable container is inactive"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the record count at one; a shared one would add up over
    // the loop.
    platform::log::ScopedCapture capture;
    EXPECT_FALSE(f.state.get_path(c.idx).has_value()) << c.message;
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1U) << c.message;
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].target, "sorv_internal::state");
  }
  EXPECT_FALSE(f.state.container_has_parent_entry(doc, f.id(overwritten)));
}

TEST(ContainerPaths, MergeableChildIsFoundOnlyUnderItsOwnMarker) {
  TreeFixture f;
  const ContainerIdx doc = f.root("doc", ContainerType::kMap);
  const ContainerID child = mergeable_child_id(f.id(doc), "m", ContainerType::kText);
  // The marker sits under the right key but names a list, while the child looked for is a text.
  // Key and type both have to match.
  f.set(doc, "m", testing::mergeable_marker(f.id(doc), "m", ContainerType::kList));
  EXPECT_FALSE(f.state.get_child_index(doc, child).has_value());
  f.set(doc, "m", testing::mergeable_marker(f.id(doc), "m", ContainerType::kText));
  const std::optional<PathIndex> index = f.state.get_child_index(doc, child);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index->as_key(), InternalString("m"));
  EXPECT_TRUE(f.state.is_container_attached(child));
  // The child counts as attached and existing although this test neither registered it by hand nor
  // created its state; the marker in the parent map is enough.
  EXPECT_TRUE(f.state.container_exists(child));
}

TEST(DeadContainers, OverwrittenChildrenAndTheirChildrenAreDeletedAndCached) {
  TreeFixture f;
  const ContainerIdx doc = f.root("doc", ContainerType::kMap);
  const ContainerIdx child = f.child(doc, "k", ContainerType::kMap);
  const ContainerIdx grandchild = f.child(child, "g", ContainerType::kText);
  EXPECT_FALSE(f.state.is_deleted(grandchild));
  // Finding a container alive adds nothing to the cache, so a later overwrite cannot be hidden by
  // an old answer.
  EXPECT_EQ(f.state.dead_containers_cached(), 0U);
  f.set(doc, "k", SorvValue::string("plain"));
  // The grandchild is still in its own parent map. It is dead because the walk upwards finds that
  // its parent was overwritten, which is how one question leaves two cache entries.
  EXPECT_TRUE(f.state.is_deleted(grandchild));
  EXPECT_EQ(f.state.dead_containers_cached(), 2U);  // grandchild and child, not the root
  EXPECT_TRUE(f.state.is_deleted(child));
  EXPECT_FALSE(f.state.is_deleted(doc));
  // An id that was not registered is reported as not existing.
  EXPECT_FALSE(f.state.container_exists(ContainerID::normal(99, 0, ContainerType::kMap)));
  EXPECT_FALSE(f.state.is_container_attached(f.id(child)));
  // A checkout clears the cache.
  ASSERT_TRUE(f.state.apply_diff({}, Frontiers(), InternalString(), TriggerKind::Checkout).has_value());
  EXPECT_EQ(f.state.dead_containers_cached(), 0U);
}

TEST(DeadContainers, ChainsThroughMergeableChildrenAreNotCached) {
  TreeFixture f;
  const ContainerIdx doc = f.root("doc", ContainerType::kMap);
  const ContainerID merged = mergeable_child_id(f.id(doc), "m", ContainerType::kMap);
  const ContainerIdx merged_idx = f.arena->register_container(merged).value();
  f.state.store().ensure_container_state(merged).value();
  const ContainerIdx inner = f.child(merged_idx, "x", ContainerType::kText);
  EXPECT_TRUE(f.state.is_deleted(inner));  // no marker yet
  // Setting a marker can bring a mergeable child back, and with it all that hangs below. Had the
  // dead answer for inner been cached, the check after the marker is set could still see it as
  // deleted.
  EXPECT_EQ(f.state.dead_containers_cached(), 0U);
  f.set(doc, "m", testing::mergeable_marker(f.id(doc), "m", ContainerType::kMap));
  EXPECT_FALSE(f.state.is_deleted(inner));
  // A plain root is always alive; a normal container nobody placed is deleted.
  EXPECT_FALSE(f.state.is_deleted(f.root("other", ContainerType::kText)));
  // Normal ids need a parent that holds them, whereas a root needs none.
  EXPECT_TRUE(f.state.is_deleted(f.arena->register_container(ContainerID::normal(9, 9, ContainerType::kMap)).value()));
}

TEST(DeepValue, NestedContainersShowTheirValues) {
  TreeFixture f;
  const ContainerIdx a = f.root("a", ContainerType::kMap);
  const ContainerIdx inner = f.child(a, "l", ContainerType::kMap);
  f.set(inner, "x", SorvValue::i64(1));
  const ContainerIdx text = f.child(inner, "t", ContainerType::kText);
  f.set(a, "plain", SorvValue::boolean(true));
  const ContainerID merged = mergeable_child_id(f.id(a), "m", ContainerType::kCounter);
  // No state was created for this counter, yet the deep value shows it as 0.0: the marker alone
  // stands for an empty container of its type.
  f.set(a, "m", testing::mergeable_marker(f.id(a), "m", ContainerType::kCounter));
  (void)text;
  (void)merged;
  // Child containers appear as their values in place of their ids, and the marker under m is
  // replaced in the same way. The empty text inside the inner map gives an empty string and is not
  // left out.
  const SorvValue expected = SorvValue::map(
      {{"a", SorvValue::map({{"l", SorvValue::map({{"x", SorvValue::i64(1)}, {"t", SorvValue::string("")}})},
                             {"plain", SorvValue::boolean(true)},
                             {"m", SorvValue::f64(0.0)}})}});
  EXPECT_EQ(f.state.get_deep_value(), expected);
}

TEST(DeepValue, EmptyAndHiddenRoots) {
  TreeFixture f;
  f.root("text", ContainerType::kText);
  f.root("map", ContainerType::kMap);
  const ContainerIdx counter = f.root("count", ContainerType::kCounter);
  f.config.omit_empty_roots->store(true);
  // Text and map have no content and are dropped, while a counter at 0.0 is kept by this setting.
  EXPECT_EQ(f.state.get_deep_value(), SorvValue::map({{"count", SorvValue::f64(0.0)}}));
  f.config.omit_empty_roots->store(false);
  f.config.root_id_set->lock()->insert(f.id(counter));
  SorvValue shown = f.state.get_deep_value();
  // Once hidden, the same counter at 0.0 disappears, although empty roots are no longer omitted in
  // general.
  EXPECT_EQ(shown.get<SorvMapValue>()->entries().count("count"), 0U);
  f.state.store().get_or_create_state_mut(counter).counter()->value = 2;
  shown = f.state.get_deep_value();
  // A hidden root with content is shown again: the set hides a root just as long as its value
  // counts as empty.
  EXPECT_EQ(shown.get<SorvMapValue>()->entries().at("count"), SorvValue::f64(2));
}

// The choice among roots of one name must not depend on the order a
// replica met them: non-empty before empty, then the type order.
TEST(DeepValue, SameNamedRootsChooseByEmptinessThenKind) {
  // Both registration orders must lead to the same choices. Taking the first or last root met
  // would pass one round and fail the other.
  for (const bool map_first : {true, false}) {
    TreeFixture f;
    ContainerIdx map;
    ContainerIdx text;
    if (map_first) {
      map = f.root("x", ContainerType::kMap);
      text = f.root("x", ContainerType::kText);
    } else {
      text = f.root("x", ContainerType::kText);
      map = f.root("x", ContainerType::kMap);
    }
    const ContainerIdx counter = f.root("x", ContainerType::kCounter);
    // Three roots are called x, but the value is a map keyed by name, so one container is picked
    // for it.
    ASSERT_EQ(f.state.root_containers_for_value().size(), 1U);
    // The counter wins at 0.0 because a counter counts as content here, while the map and the text
    // are still empty.
    EXPECT_EQ(f.state.root_containers_for_value()[0], counter) << map_first;  // the only non-empty
    f.set(map, "k", SorvValue::i64(1));
    // After the write, map and counter both have content and the type order decides. The text
    // stays empty and is out of the running.
    EXPECT_EQ(f.state.root_containers_for_value()[0], map) << map_first;  // map before counter
    EXPECT_TRUE(f.state.is_container_value_empty(text));
  }
}

TEST(DeepValue, DeepNestingDoesNotExhaustTheStack) {
  TreeFixture f;
  ContainerIdx current = f.root("deep", ContainerType::kMap);
  // Each turn nests one map below the last, giving 3000 levels under the root. One stack frame or
  // more per level would make the calls below costly in stack space, so building the value,
  // finding the path and testing liveness must all cope with this depth.
  for (int i = 0; i < 3000; ++i) current = f.child(current, "n", ContainerType::kMap);
  const SorvValue value = f.state.get_container_deep_value(f.arena->id_to_idx(ContainerID::root("deep", ContainerType::kMap)).value());
  EXPECT_EQ(value.kind(), SorvValue::Kind::Map);
  EXPECT_TRUE(f.state.get_path(current).has_value());
  EXPECT_FALSE(f.state.is_deleted(current));
}

// --- recorder -------------------------------------------------------------------

PendingDiffBatch batch(std::string_view origin, TriggerKind trigger, std::vector<ContainerDiffEntry> entries,
                       Frontiers after) {
  return PendingDiffBatch{InternalString(origin), trigger, std::move(entries), std::move(after)};
}

std::vector<ContainerDiffEntry> counter_entry(ContainerIdx idx, double delta) {
  std::vector<ContainerDiffEntry> out;
  out.push_back(ContainerDiffEntry{idx, EventDiff(CounterEventDiff{delta})});
  return out;
}

TEST(EventRecorder, SameOriginBatchesComposeIntoOneEvent) {
  TreeFixture f;
  const ContainerIdx counter = f.root("c", ContainerType::kCounter);
  f.state.set_recording(true);
  f.state.pre_txn(InternalString("sync"), TriggerKind::Import);
  // The event's start is the state before this first batch, the empty frontiers. Its end moves
  // with each non-empty batch that joins.
  f.state.record_diff(batch("sync", TriggerKind::Import, counter_entry(counter, 1), Frontiers(ID{1, 0})));
  // Same origin and trigger as the pending batch, so pre_txn keeps the event open.
  f.state.pre_txn(InternalString("sync"), TriggerKind::Import);
  f.state.record_diff(batch("sync", TriggerKind::Import, counter_entry(counter, -1), Frontiers(ID{1, 1})));
  f.state.record_diff(batch("sync", TriggerKind::Import, {}, Frontiers(ID{1, 2})));  // empty: ignored
  std::vector<DocDiff> events = f.state.take_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].from, Frontiers());
  // Not {1, 2}: the empty batch is ignored together with its frontiers.
  EXPECT_EQ(events[0].to, Frontiers(ID{1, 1}));
  EXPECT_EQ(events[0].trigger, TriggerKind::Import);
  ASSERT_EQ(events[0].changes.size(), 1U);
  // The deltas add up, 1 + -1 = 0. The change is still listed though its sum is zero.
  EXPECT_EQ(events[0].changes[0].diff.get<CounterEventDiff>()->delta, 0.0);
  // Another origin splits; a batch of another trigger without pre_txn is a fault.
  f.state.record_diff(batch("a", TriggerKind::Import, counter_entry(counter, 1), Frontiers(ID{1, 3})));
  // The origin differs from the pending "a", so this call closes that event. Without it the next
  // batch would meet a pending event it does not fit, as the trigger mismatch below shows.
  f.state.pre_txn(InternalString("b"), TriggerKind::Import);
  f.state.record_diff(batch("b", TriggerKind::Import, counter_entry(counter, 1), Frontiers(ID{1, 4})));
  EXPECT_THROW(f.state.record_diff(batch("b", TriggerKind::Local, counter_entry(counter, 1), Frontiers())),
               InternalFault);
  events = f.state.take_events();
  // The refused batch leaves no event and does not damage the two before it.
  ASSERT_EQ(events.size(), 2U);
  // Events are chained: the second starts at {1, 3}, where the first ended.
  EXPECT_EQ(events[1].from, Frontiers(ID{1, 3}));
}

TEST(EventRecorder, RootsComeFirstAndUnreachableContainersAreDropped) {
  TreeFixture f;
  const ContainerIdx doc = f.root("doc", ContainerType::kMap);
  const ContainerIdx child = f.child(doc, "list", ContainerType::kCounter);
  const ContainerIdx gone = f.child(doc, "gone", ContainerType::kCounter);
  // An absent value deletes the key, so gone has no place in doc by the time the events are built.
  f.set(doc, "gone", std::nullopt);
  const ContainerIdx other = f.root("other", ContainerType::kCounter);
  f.state.set_recording(true);
  std::vector<ContainerDiffEntry> entries;
  // The entries go in as child, gone, other, doc, with the nested ones first on purpose, so that
  // input order alone cannot give the expected result.
  for (ContainerIdx idx : {child, gone, other}) entries.push_back(ContainerDiffEntry{idx, EventDiff(CounterEventDiff{1})});
  MapEventDiff map;
  map.updated.emplace(InternalString("x"), ResolvedMapValue{ValueOrHandler(SorvValue::i64(1)), IdLp{1, 1}});
  entries.push_back(ContainerDiffEntry{doc, EventDiff(std::move(map))});
  f.state.record_diff(batch("", TriggerKind::Local, std::move(entries), Frontiers(ID{kTreePeer, 0})));
  // Must be in place before take_events, because that is where paths are looked up and an
  // unreachable container is logged.
  platform::log::ScopedCapture capture;
  const std::vector<DocDiff> events = f.state.take_events();
  ASSERT_EQ(events.size(), 1U);
  ASSERT_EQ(events[0].changes.size(), 3U);
  // Only path lengths are checked for the two roots, which leaves their order among themselves
  // open. The child follows with a path of 2.
  EXPECT_EQ(events[0].changes[0].path.size(), 1U);
  EXPECT_EQ(events[0].changes[1].path.size(), 1U);
  EXPECT_EQ(events[0].changes[2].idx, child);
  EXPECT_EQ(events[0].changes[2].path.size(), 2U);
  EXPECT_EQ(capture.sink().records().size(), 1U);  // the dropped one
}

TEST(EventRecorder, AChildSetBackIntoItsMapIsReportedWhole) {
  TreeFixture f;
  const ContainerIdx doc = f.root("doc", ContainerType::kMap);
  const ContainerIdx text = f.child(doc, "t", ContainerType::kText);
  const ContainerID text_id = f.id(text);
  // Taken before the next statement, which advances f.next, so that the id and the operation carry
  // the same counter.
  const IdFull insert_id{kTreePeer, static_cast<Lamport>(f.next), f.next};
  const Op insert = Op::from_local(RawListOp(RawTextInsert{"hi", 2, 0}), text, f.next++, *f.arena);
  ASSERT_TRUE(f.state.apply_local_op(insert_id, insert).has_value());
  // Detaches the text from the map; its content "hi" remains in its own state.
  f.set(doc, "t", SorvValue::i64(0));
  // Recording starts after the setup, so neither the insert nor the overwrite shows up among the
  // events.
  f.state.set_recording(true);
  MapDelta delta;
  // The imported entry puts the same container id back under t. Its 100 lies above the numbers
  // used by the local operations here, which run from 0 to 2.
  delta.emplace(InternalString("t"), MapValue{SorvValue(text_id), 100, 9});
  std::vector<ContainerDiff> diffs;
  diffs.push_back(ContainerDiff{doc, false, std::move(delta), DiffMode::Import});
  ASSERT_TRUE(f.state.apply_diff(std::move(diffs), Frontiers(ID{9, 0})).has_value());
  const std::vector<DocDiff> events = f.state.take_events();
  ASSERT_EQ(events.size(), 1U);
  // The diff names doc alone, yet two changes come out. A reader of the events last saw the text
  // removed, so its content has to be sent again as a change of its own.
  ASSERT_EQ(events[0].changes.size(), 2U);
  EXPECT_EQ(events[0].changes[0].idx, doc);
  EXPECT_EQ(events[0].changes[1].idx, text);
  // The change is the full text as a delta, length 2 for "hi", not an edit relative to an earlier
  // state.
  const TextDeltaRope* whole = events[0].changes[1].diff.get<TextDeltaRope>();
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->len(), 2U);
  EXPECT_EQ(whole->full_len(), 2U);
  EXPECT_FALSE(f.state.is_deleted(text));
}

TEST(EventRecorder, NotRecordingKeepsNothing) {
  TreeFixture f;
  const ContainerIdx counter = f.root("c", ContainerType::kCounter);
  f.state.record_diff(batch("", TriggerKind::Local, counter_entry(counter, 1), Frontiers()));
  EXPECT_TRUE(f.state.take_events().empty());
  // Switching recording on does not bring back the batch that came in while it was off.
  f.state.set_recording(true);
  EXPECT_TRUE(f.state.take_events().empty());
}

}  // namespace
}  // namespace velkor::docengine

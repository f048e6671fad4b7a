// Events: commit event diffs built from hints and ops, their recording and
// conversion, and delivery through the observer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "docengine/delta_rope/rope_test_util.h"
#include "docengine/doc/commit_event_diffs.h"
#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/map_fixture.h"

namespace velkor::docengine {
namespace {

using delta_rope_test::items_of;
using testing::DocFixture;

// "=5" retain, "abc" insert, "-3" delete, "{bold}" attribute keys.
std::vector<std::string> text_shape(const TextDeltaRope& rope) {
  // An item that both inserts and deletes gives one string, text first: "ab" put in place of three
  // characters reads "ab-3". A pure delete has empty text and reads "-3".
  std::vector<std::string> out;
  for (const TextDeltaItem& item : items_of(rope)) {
    std::string keys;
    // Keys are shown without their values, so a mark set to true and one set to null would look
    // the same in the result.
    for (const auto& [key, value] : item.attr().map) keys += "{" + key + "}";
    if (const auto* r = item.as_retain()) {
      out.push_back("=" + std::to_string(r->len) + keys);
    } else {
      const auto& replace = *item.as_replace();
      std::string text(replace.value.as_str());
      if (replace.delete_len > 0) text += "-" + std::to_string(replace.delete_len);
      out.push_back(text + keys);
    }
  }
  return out;
}

// Returns the shape of the one changed text container. The EXPECT macros record a failure and
// carry on, so the explicit return keeps the indexing valid when there is no event. A change count
// other than one returns an empty list, which then fails the caller's comparison.
std::vector<std::string> only_text_event(const std::vector<DocDiff>& events) {
  EXPECT_EQ(events.size(), 1U);
  if (events.empty() || events[0].changes.size() != 1U) return {};
  const auto* text = events[0].changes[0].diff.get<TextDeltaRope>();
  EXPECT_NE(text, nullptr);
  return text != nullptr ? text_shape(*text) : std::vector<std::string>{};
}

// Commits with the state recording and hands back the events.
// Commits the slot's transaction without the after-commit hook (which
// hands the events to the observer) and takes what the state recorded.
std::vector<DocDiff> commit_and_take(const SorvDoc& doc) {
  {
    // The block scope ends before the renewal below, so the slot's guard is released by then.
    auto slot = doc.block()->txn.lock();
    if (slot->has_value()) {
      // Moving the transaction out leaves the optional engaged with a moved-from object, so the
      // reset is what really empties the slot before the commit runs.
      Transaction txn = std::move(**slot);
      slot->reset();
      EXPECT_TRUE(commit_transaction(txn).has_value());
    }
  }
  // The slot is empty by now; renewing lets a test go on editing after it has taken its events, as
  // the first test does.
  doc.renew_txn_if_auto_commit(std::nullopt);
  return doc.with_state([](DocState& state) { return state.take_events(); });
}

// Compares the deltas of two commits in a row. "hello world" is committed before recording starts,
// so it shows in neither. The second comparison again expects one event, which holds because
// taking the first one removed it from the state.
TEST(CommitEvents, TextInsertsAreARetainAndOneInsert) {
  DocFixture f;
  ASSERT_TRUE(f.text().insert(0, "hello world", IndexKind::Unicode).has_value());
  f.doc.commit();
  f.doc.with_state([](DocState& state) { state.set_recording(true); });
  ASSERT_TRUE(f.text().insert(5, "abc", IndexKind::Unicode).has_value());
  // An insert at 5 is written as retain 5 and then the text; the six characters behind it get no
  // closing retain.
  EXPECT_EQ(only_text_event(commit_and_take(f.doc)), (std::vector<std::string>{"=5", "abc"}));
  // Typing at 5 then 6 is one hint: one insert of both characters.
  ASSERT_TRUE(f.text().insert(5, "x", IndexKind::Unicode).has_value());
  ASSERT_TRUE(f.text().insert(6, "y", IndexKind::Unicode).has_value());
  EXPECT_EQ(only_text_event(commit_and_take(f.doc)), (std::vector<std::string>{"=5", "xy"}));
}

// Calls the builder directly with a hand-made change and hints, with no document involved. Ops
// form one sequence across containers while hints are grouped per container, so each container's
// hints are listed in the order of its own ops.
TEST(CommitEvents, HintsBuildTheirDiffsFromTheClaimedOps) {
  const ContainerIdx text = ContainerIdx::from_parts(ContainerType::kText, 0);
  const ContainerIdx map = ContainerIdx::from_parts(ContainerType::kMap, 1);
  const ContainerIdx counter = ContainerIdx::from_parts(ContainerType::kCounter, 2);
  SharedArena arena;
  // The registration order matches the indices 0, 1 and 2 given to from_parts above; keep the two
  // in step.
  arena.register_container(ContainerID::root("t", ContainerType::kText)).value();
  arena.register_container(ContainerID::root("m", ContainerType::kMap)).value();
  arena.register_container(ContainerID::root("c", ContainerType::kCounter)).value();

  Change change;
  // The change starts at counter 10 with Lamport 100, and an op's Lamport grows with its distance
  // from the start: the map op at counter 13 gets 100 + 3 = 103.
  change.id = ID{7, 10};
  change.lamport = 100;
  // Deleting three characters uses counters 10 to 12, which is why the next op starts at 13. The
  // negative length runs backwards from 9, covering positions 9, 8 and 7.
  change.ops.push_back(Op{10, text, InnerListOp(InnerListOp::Delete{DeleteSpanWithId{ID{7, 0}, DeleteSpan{9, -3}}})});
  change.ops.push_back(Op{13, map, MapSet{InternalString("gone"), std::nullopt}});
  change.ops.push_back(
      Op{14, text, InnerListOp(InnerListOp::StyleStart{2, 5, InternalString("bold"), SorvValue::boolean(true), {}})});
  // The style end takes a counter of its own, and the MarkEnd hint below is there to claim it.
  change.ops.push_back(Op{15, text, InnerListOp(InnerListOp::StyleEnd{})});
  change.ops.push_back(Op{16, counter, CounterIncrement{2.5}});

  std::unordered_map<ContainerIdx, std::vector<EventHint>> hints;
  hints[text].push_back(EventHint::DeleteText{DeleteSpan{9, -3}, 3});
  hints[text].push_back(EventHint::Mark{InternalString("bold"), SorvValue::boolean(true), 2, 5});
  hints[text].push_back(EventHint::MarkEnd{});
  hints[map].push_back(EventHint::MapSet{InternalString("gone"), std::nullopt});
  hints[counter].push_back(EventHint::Counter{2.5});

  const std::vector<ContainerDiffEntry> entries = build_commit_event_diffs(hints, change, arena);
  // Entries are grouped by container, not kept in op order: the text delete at counter 10 comes
  // after the map op at 13.
  ASSERT_EQ(entries.size(), 4U);  // MarkEnd builds nothing
  // Map first (index order), then text, then counter.
  const MapEventDiff* deleted = entries[0].diff.get<MapEventDiff>();
  ASSERT_NE(deleted, nullptr);
  // A deleted key is present in updated with no value; had it been left out, at() would throw.
  const ResolvedMapValue& entry = deleted->updated.at(InternalString("gone"));
  EXPECT_FALSE(entry.value.has_value());
  EXPECT_EQ(entry.idlp.lamport, 103U);  // the op's own Lamport
  EXPECT_EQ(entry.idlp.peer, 7U);
  // The backward span from 9 reaches down to 7, so the delta retains 7 and deletes 3 from there.
  EXPECT_EQ(text_shape(*entries[1].diff.get<TextDeltaRope>()), (std::vector<std::string>{"=7", "-3"}));
  // The mark runs from 2 up to 5, so 2 characters are retained plain and 5 - 2 = 3 with the key.
  EXPECT_EQ(text_shape(*entries[2].diff.get<TextDeltaRope>()), (std::vector<std::string>{"=2", "=3{bold}"}));
  EXPECT_EQ(entries[3].diff.get<CounterEventDiff>()->delta, 2.5);

  // A hint without ops to claim, or an op without a hint, is a fault.
  hints[counter].push_back(EventHint::Counter{1});
  // Two counter hints now face the single counter op at 16, so the second finds nothing to claim.
  EXPECT_THROW(build_commit_event_diffs(hints, change, arena), InternalFault);
  hints[counter].clear();
  // The emptied list leaves the op at 16 without a hint, the opposite mismatch.
  EXPECT_THROW(build_commit_event_diffs(hints, change, arena), InternalFault);
}

// Recording is not switched on here, so the commit yields no events but still stores its change.
TEST(CommitEvents, NothingIsBuiltWithoutRecording) {
  DocFixture f;
  ASSERT_TRUE(f.doc.get_map("m").insert("k", SorvValue::i64(1)).has_value());
  EXPECT_TRUE(commit_and_take(f.doc).empty());
  EXPECT_EQ(testing::stored_changes(f.doc).size(), 1U);
}

// --- delivery -------------------------------------------------------------------------

TEST(Observer, ChildDiffsReachTheChildItsAncestorsAndRoot) {
  DocFixture f;
  const MapHandler root = f.doc.get_map("m");
  // The child is created and committed before anyone subscribes, so its creation is not among the
  // events heard.
  const ContainerID child_id = *testing::create_child(f.doc, root, "child", ContainerType::kMap);
  f.doc.commit();
  std::vector<std::string> heard;
  const auto child_sub = f.doc.subscribe(child_id, [&](const DiffEvent& event) {
    heard.push_back("child:" + std::to_string(event.events.size()) + ":" + event.current_target->to_string());
  });
  const auto map_sub = f.doc.subscribe(ContainerID::root("m", ContainerType::kMap), [&](const DiffEvent& event) {
    heard.push_back("map:" + std::to_string(event.events.size()));
  });
  // A root subscription is tied to no container, hence the empty current_target.
  const auto root_sub = f.doc.subscribe_root([&](const DiffEvent& event) {
    EXPECT_FALSE(event.current_target.has_value());
    heard.push_back("root:" + std::to_string(event.events.size()));
  });
  ASSERT_TRUE(testing::handler_of(f.doc, child_id)->as_map()->insert("x", SorvValue::i64(1)).has_value());
  f.doc.commit();
  // One edit in the child is heard three times, and the order is part of the check: the ancestor,
  // the child itself, then root.
  EXPECT_EQ(heard, (std::vector<std::string>{"map:1", "child:1:" + child_id.to_string(), "root:1"}));
  f.doc.unsubscribe(child_sub);
  f.doc.unsubscribe(map_sub);
  f.doc.unsubscribe(root_sub);
  heard.clear();
  ASSERT_TRUE(root.insert("y", SorvValue::i64(1)).has_value());
  f.doc.commit();
  EXPECT_TRUE(heard.empty());
  // Once the last subscription is gone the state stops recording, so subscribing and unsubscribing
  // drive the flag.
  EXPECT_FALSE(f.doc.with_state([](DocState& state) { return state.is_recording(); }));
}

TEST(Observer, ACommitInsideACallbackIsQueuedAndDeliveredAfter) {
  DocFixture f;
  const MapHandler map = f.doc.get_map("m");
  std::vector<std::string> heard;
  int depth = 0;
  const auto sub = f.doc.subscribe(ContainerID::root("m", ContainerType::kMap), [&](const DiffEvent& event) {
    // Each commit in this test writes one key, so the first entry of updated tells which commit is
    // being delivered.
    const auto* diff = event.events.front()->diff.get<MapEventDiff>();
    heard.push_back(std::string(diff->updated.begin()->first.as_str()));
    // Limits the nested edit to the first delivery; the delivery of "second" finds two entries and
    // commits nothing more.
    if (heard.size() == 1) {
      ++depth;
      EXPECT_TRUE(map.insert("second", SorvValue::i64(2)).has_value());
      f.doc.commit();
      // Not delivered inside: the key is still being delivered to.
      EXPECT_EQ(heard.size(), 1U);
      --depth;
    }
  });
  ASSERT_TRUE(map.insert("first", SorvValue::i64(1)).has_value());
  f.doc.commit();
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(depth, 0);
  f.doc.unsubscribe(sub);
}

TEST(Observer, RemovalsDuringDeliveryApplyWhenItEnds) {
  DocFixture f;
  const MapHandler map = f.doc.get_map("m");
  int first_calls = 0;
  int second_calls = 0;
  // The first callback needs a registration that is made after it, so it captures this optional by
  // reference and reads it at delivery time.
  std::optional<Observer::Registration> second;
  const auto first = f.doc.subscribe_root([&](const DiffEvent&) {
    ++first_calls;
    // The optional is not reset, so the second delivery unsubscribes an already removed
    // registration; first_calls reaching 2 shows that delivery still goes on.
    if (second) f.doc.unsubscribe(*second);
  });
  second = f.doc.subscribe_root([&](const DiffEvent&) { ++second_calls; });
  ASSERT_TRUE(map.insert("a", SorvValue::i64(1)).has_value());
  f.doc.commit();
  ASSERT_TRUE(map.insert("b", SorvValue::i64(1)).has_value());
  f.doc.commit();
  EXPECT_EQ(first_calls, 2);
  EXPECT_EQ(second_calls, 0);  // removed before its turn in the first delivery
  f.doc.unsubscribe(first);
}

// Emitting by hand with nobody subscribed must leave recording off.
TEST(Observer, NoSubscriberNoEvent) {
  DocFixture f;
  ASSERT_TRUE(f.doc.get_map("m").insert("a", SorvValue::i64(1)).has_value());
  f.doc.commit();
  f.doc.emit_events();
  EXPECT_FALSE(f.doc.with_state([](DocState& state) { return state.is_recording(); }));
}

}  // namespace
}  // namespace velkor::docengine

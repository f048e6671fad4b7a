// Events settled by restores: raised at once while the engine runs, held
// otherwise up to the cap, then raised in order at start with one warning
// for what did not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fixtures.h"
#include "platform/log/log.h"

namespace velkor::engine {
namespace {

using testing::EngineFixture;

// Covers the ids from first up to, but not including, first + count: failures(8000, 193) yields
// m8000 to m8192.
std::vector<ProtocolEvent> failures(std::size_t first, std::size_t count) {
  std::vector<ProtocolEvent> events;
  for (std::size_t n = first; n < first + count; ++n) {
    events.emplace_back(ProtocolEvent::MessageFailed{
        .message_id = "m" + std::to_string(n), .reason = "Outbox capacity exceeded", .retry_count = 0});
  }
  return events;
}

// Valid only for MessageFailed events; for another kind get_if gives null and the dereference is
// undefined.
std::string id_of(const ProtocolEvent& event) { return event.get_if<ProtocolEvent::MessageFailed>()->message_id; }

TEST(RestoreEvents, MoreThanTheCapWhileStoppedAreHeldCountedAndRaisedInOrderAtStart) {
  EngineFixture f;
  Velkor& engine = *f.engine;
  engine.emit_or_hold_restore_events(failures(0, 8000));
  // The two batches add up to 8193, one more than the cap. The second finds room for 192, so m8191
  // is the last id held and m8192 is only counted, which shows that the cap spans calls.
  engine.emit_or_hold_restore_events(failures(8000, 193));
  EXPECT_TRUE(f.events->empty());
  EXPECT_EQ(engine.held_event_count(), 8192U);

  // Capturing begins after the events are held, so the single record expected below has to come
  // from start().
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(f.events->size(), 8192U);
  // ASSERT stops at the first id out of place, where EXPECT could print thousands of failures.
  for (std::size_t n = 0; n < f.events->size(); ++n) ASSERT_EQ(id_of((*f.events)[n]), "m" + std::to_string(n));
  EXPECT_EQ(engine.held_event_count(), 0U);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].message,
            "Restore produced more terminal settlements than any legitimate run can produce; the ids past the cap "
            "were not reported individually");
  ASSERT_EQ(records[0].fields.size(), 2U);
  EXPECT_EQ(records[0].fields[0].value, "1");     // suppressed
  EXPECT_EQ(records[0].fields[1].value, "8192");  // cap

  // The count was reported once: a later resume has nothing to say.
  capture.sink().clear();
  ASSERT_TRUE(engine.pause());
  ASSERT_TRUE(engine.resume());
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(RestoreEvents, RaisedAtOnceWhileRunningAndHeldWhilePaused) {
  EngineFixture f;
  Velkor& engine = *f.engine;
  ASSERT_TRUE(engine.start());
  engine.emit_or_hold_restore_events(failures(0, 2));
  ASSERT_EQ(f.events->size(), 2U);
  EXPECT_EQ(id_of((*f.events)[1]), "m1");
  EXPECT_EQ(engine.held_event_count(), 0U);

  ASSERT_TRUE(engine.pause());
  // While paused the listener still has its two earlier events; m2 reaches it only through
  // resume(), after them.
  engine.emit_or_hold_restore_events(failures(2, 1));
  EXPECT_EQ(f.events->size(), 2U);
  ASSERT_TRUE(engine.resume());
  ASSERT_EQ(f.events->size(), 3U);
  EXPECT_EQ(id_of((*f.events)[2]), "m2");
}

}  // namespace
}  // namespace velkor::engine

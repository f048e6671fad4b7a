/*
 * Drives an engine through its lifecycle calls and checks the run state, the refusals and what
 * happens to events emitted while it is not running. Events emitted before start or during a pause
 * are held in order up to a cap, and a successful start or resume releases them to the fixture's
 * event list. Because of that, the tests compare two counters, the events held and the events
 * delivered, and the order of emit, start, pause and resume decides which one moves.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/log/log.h"
#include "support/lifecycle_table.h"

namespace velkor::engine {
namespace {

using testing::EngineFixture;

TEST(EngineLifecycleTest, EveryCallInEveryState) {
  for (const test_support::LifecycleRow& row : test_support::kLifecycleTable) {
    SCOPED_TRACE(row.name());
    EngineFixture fixture;
    test_support::bring_to(*fixture.engine, row.from);
    // Emitted after the state is reached and before the baselines are read, so there is an event
    // that a wrongly flushing refusal would move from one counter to the other.
    fixture.engine->emit_or_defer_event(ProtocolEvent::NeighborLost{.peer_id = "held"});
    const std::uint64_t held_before = fixture.engine->held_event_count();
    const std::size_t events_before = fixture.events->size();

    auto result = test_support::invoke_lifecycle_call(*fixture.engine, row.call);
    if (row.refusal == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
      // ASSERT leaves the test here, because error() below has no meaning on a result that holds a
      // value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), row.refusal);
      EXPECT_EQ(fixture.engine->held_event_count(), held_before);
      EXPECT_EQ(fixture.events->size(), events_before);
    }
    // Checked for refused calls too, so a refusal row must name the state the engine is left in.
    EXPECT_EQ(fixture.engine->run_state(), row.to);
  }
}

TEST(EngineLifecycleTest, RefusalsCarryTheirKinds) {
  EngineFixture fixture;
  EXPECT_EQ(fixture.engine->pause().error().kind(), ProtocolError::Kind::NotStarted);
  // Resuming an engine that was never started is InvalidConfig, whereas pausing it is NotStarted.
  EXPECT_EQ(fixture.engine->resume().error().kind(), ProtocolError::Kind::InvalidConfig);
  ASSERT_TRUE(fixture.engine->start().has_value());
  EXPECT_EQ(fixture.engine->start().error().kind(), ProtocolError::Kind::AlreadyStarted);
}

TEST(EngineLifecycleTest, EventsWaitUntilTheEngineRuns) {
  EngineFixture fixture;
  fixture.engine->emit_or_defer_event(ProtocolEvent::NeighborLost{.peer_id = "a"});
  fixture.engine->emit_or_defer_event(ProtocolEvent::NeighborLost{.peer_id = "b"});
  EXPECT_TRUE(fixture.events->empty());
  ASSERT_TRUE(fixture.engine->start().has_value());
  ASSERT_EQ(fixture.events->size(), 2U);
  EXPECT_EQ(fixture.events->at(0).get_if<ProtocolEvent::NeighborLost>()->peer_id, "a");
  EXPECT_EQ(fixture.events->at(1).get_if<ProtocolEvent::NeighborLost>()->peer_id, "b");

  fixture.engine->emit_or_defer_event(ProtocolEvent::NeighborLost{.peer_id = "now"});
  EXPECT_EQ(fixture.events->size(), 3U);

  ASSERT_TRUE(fixture.engine->pause().has_value());
  fixture.engine->emit_or_defer_event(ProtocolEvent::NeighborLost{.peer_id = "paused"});
  EXPECT_EQ(fixture.events->size(), 3U);
  ASSERT_TRUE(fixture.engine->resume().has_value());
  ASSERT_EQ(fixture.events->size(), 4U);
  EXPECT_EQ(fixture.events->back().get_if<ProtocolEvent::NeighborLost>()->peer_id, "paused");
}

TEST(EngineLifecycleTest, HeldEventsPastTheCapAreCountedAndReportedOnce) {
  EngineFixture fixture;
  for (int n = 0; n < 10'000; ++n) {
    fixture.engine->emit_or_defer_event(ProtocolEvent::NeighborLost{.peer_id = std::to_string(n)});
  }
  EXPECT_EQ(fixture.engine->held_event_count(), kHeldEventCap);

  // Opened after the emits, so the single record expected below must come from start or later, not
  // from the moment the cap was passed.
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(fixture.engine->start().has_value());
  ASSERT_EQ(fixture.events->size(), 8192U);
  for (int n = 0; n < 8192; ++n) {
    // The oldest events are kept: ids 0 to 8191 arrive in order, and the 10,000 - 8192 = 1808
    // later ones are only counted.
    ASSERT_EQ(fixture.events->at(n).get_if<ProtocolEvent::NeighborLost>()->peer_id, std::to_string(n));
  }
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].target, "velkor::protocol");
  EXPECT_EQ(records[0].message,
            "Restore produced more terminal settlements than any legitimate run can produce; the ids past the cap "
            "were not reported individually");
  ASSERT_EQ(records[0].fields.size(), 2U);
  EXPECT_EQ(records[0].fields[0].name, "suppressed");
  EXPECT_EQ(records[0].fields[0].value, "1808");
  EXPECT_EQ(records[0].fields[1].name, "cap");
  EXPECT_EQ(records[0].fields[1].value, "8192");

  // A second release must neither repeat the report nor deliver the held events again.
  ASSERT_TRUE(fixture.engine->pause().has_value());
  ASSERT_TRUE(fixture.engine->resume().has_value());
  EXPECT_EQ(capture.sink().records().size(), 1U);
  EXPECT_EQ(fixture.events->size(), 8192U);
}

TEST(EngineLifecycleTest, PoisonedSharedStateRefusesEveryTransition) {
  EngineFixture fixture;
  ASSERT_TRUE(fixture.engine->start().has_value());
  // The exception leaves the block while the guard is alive, and that is what poisons the state
  // for the calls below.
  EXPECT_THROW(
      {
        auto state = fixture.engine->lock_shared_state();
        throw std::runtime_error("a listener thread failed");
      },
      std::runtime_error);
  for (auto result : {fixture.engine->start(), fixture.engine->stop(), fixture.engine->pause(),
                      fixture.engine->resume(), fixture.engine->process()}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ProtocolError::Kind::Internal);
    EXPECT_EQ(result.error().display(), "Shared state mutex poisoned");
  }
  // Counted as not running: events are held, not lost.
  fixture.engine->emit_or_defer_event(ProtocolEvent::NeighborLost{.peer_id = "x"});
  // The count starts from zero, as nothing was held when the engine started.
  EXPECT_EQ(fixture.engine->held_event_count(), 1U);
}

}  // namespace
}  // namespace velkor::engine

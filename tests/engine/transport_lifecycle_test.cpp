/*
 * Checks that starting and stopping the engine drives its registered links and decides when
 * transport events reach listeners. The fixture registers two fake links that count starts and
 * stops and can be told to fail. Tests move the engine through its run states, then read those
 * counters and the event list filled by the engine. Events given to the transport manager arrive
 * only between a successful start and the next stop attempt. The callback tests at the end need no
 * engine: they build a shared state, add a listener and invoke the callback directly.
 */
#include <gtest/gtest.h>

#include "fake_link.h"
#include "fixtures.h"
#include "platform/log/log.h"
#include "engine/links/transport_callbacks.h"
#include "transport/transport_manager.h"

namespace velkor::engine {
namespace {

using testing::EngineFixture;
using testing::FakeLink;
using protocol::TransportType;

class TransportLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ble_ = std::make_shared<FakeLink>(TransportType::Ble);
    internet_ = std::make_shared<FakeLink>(TransportType::Internet);
    engine().transport_manager().register_transport(TransportType::Ble, ble_);
    engine().transport_manager().register_transport(TransportType::Internet, internet_);
  }
  Velkor& engine() { return *fixture_.engine; }
  ProtocolEvent lost(const char* peer) { return ProtocolEvent::NeighborLost{.peer_id = peer}; }

  EngineFixture fixture_;
  // Shared with the transport manager, so a test sets failures and reads counters on the same
  // objects the engine drives.
  std::shared_ptr<FakeLink> ble_;
  std::shared_ptr<FakeLink> internet_;
};

TEST_F(TransportLifecycleTest, StartAndStopDriveEveryLink) {
  ASSERT_TRUE(engine().start().has_value());
  EXPECT_EQ(ble_->starts, 1);
  EXPECT_EQ(internet_->starts, 1);
  ASSERT_TRUE(engine().pause().has_value());
  ASSERT_TRUE(engine().resume().has_value());
  // Pause and resume leave the links running: the start count stays at 1 and nothing has been
  // stopped.
  EXPECT_EQ(ble_->starts, 1);
  EXPECT_EQ(ble_->stops, 0);
  ASSERT_TRUE(engine().stop().has_value());
  EXPECT_EQ(ble_->stops, 1);
  EXPECT_EQ(internet_->stops, 1);
  // Stopping a stopped engine touches nothing.
  ASSERT_TRUE(engine().stop().has_value());
  EXPECT_EQ(ble_->stops, 1);
}

TEST_F(TransportLifecycleTest, LinkThatFailsToStartKeepsTheEngineStopped) {
  ble_->fail_start = true;
  // The engine is not running yet, so this event is held. The failed start must neither deliver
  // nor drop it, which the count of 1 and the empty event list below confirm.
  engine().emit_or_defer_event(lost("held"));
  auto refused = engine().start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("radio missing"), std::string::npos) << refused.error().display();
  EXPECT_EQ(engine().run_state(), LifecycleState::Stopped);
  EXPECT_EQ(engine().held_event_count(), 1U);
  EXPECT_TRUE(fixture_.events->empty());
}

TEST_F(TransportLifecycleTest, LinkThatFailsToStopLeavesTheStateButNotTheEventSlot) {
  ASSERT_TRUE(engine().start().has_value());
  engine().transport_manager().emit_event(lost("while running"));
  EXPECT_EQ(fixture_.events->size(), 1U);

  internet_->fail_stop = true;
  auto refused = engine().stop();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("radio stuck"), std::string::npos) << refused.error().display();
  // The failed stop leaves the engine Running, yet the callback slot is already cleared: the next
  // event is lost and the count stays at 1.
  EXPECT_EQ(engine().run_state(), LifecycleState::Running);
  engine().transport_manager().emit_event(lost("after the failed stop"));
  EXPECT_EQ(fixture_.events->size(), 1U);
}

TEST_F(TransportLifecycleTest, TransportEventsReachListenersOnlyWhileInstalled) {
  engine().transport_manager().emit_event(lost("before start"));
  EXPECT_TRUE(fixture_.events->empty());
  ASSERT_TRUE(engine().start().has_value());
  ASSERT_TRUE(engine().pause().has_value());
  engine().transport_manager().emit_event(lost("paused"));  // whatever the run state
  // The one event is "paused". The one emitted before start was dropped rather than held, or the
  // count would be 2.
  EXPECT_EQ(fixture_.events->size(), 1U);
  ASSERT_TRUE(engine().stop().has_value());
  engine().transport_manager().emit_event(lost("stopped"));
  EXPECT_EQ(fixture_.events->size(), 1U);
}

TEST_F(TransportLifecycleTest, TickSendsNothingWhenNothingIsDue) {
  // A tick on an engine that has not started succeeds too.
  ASSERT_TRUE(engine().process().has_value());
  ASSERT_TRUE(engine().start().has_value());
  for (int tick = 0; tick < 5; ++tick) {
    // Five steps of 61 s cover 305 s of clock time, so periodic work gets several chances to send
    // something.
    fixture_.clock->advance_secs(61);
    ASSERT_TRUE(engine().process().has_value());
  }
  EXPECT_TRUE(ble_->sent.empty());
  EXPECT_TRUE(internet_->sent.empty());
}

TEST_F(TransportLifecycleTest, HostBatteryFillsLinksWithoutALevel) {
  internet_->metrics_.battery_level = 80;
  // The level is capped: 140 becomes 100 on the BLE link, which reports none of its own, while the
  // internet link keeps its 80.
  engine().set_battery_state(140, true);
  const transport::TransportSnapshot snapshot = engine().transport_manager().transport_snapshot();
  EXPECT_EQ(snapshot.metrics.at(TransportType::Ble).battery_level, 100);
  EXPECT_TRUE(snapshot.metrics.at(TransportType::Ble).is_charging);
  EXPECT_EQ(snapshot.metrics.at(TransportType::Internet).battery_level, 80);
}

TEST(TransportCallbacksTest, PoisonedSharedStateStillDeliversAfterAWarning) {
  auto shared = std::make_shared<SharedStateLock>();
  std::vector<std::string> seen;
  shared->add_listener([&seen](ProtocolEvent event) { seen.emplace_back(event.name()); });
  // The exception leaves the block while the guard is held, and that unwinding is what poisons the
  // lock.
  EXPECT_THROW(
      {
        auto state = shared->lock();
        throw std::runtime_error("listener thread failed");
      },
      std::runtime_error);

  // Capture starts after the lock is poisoned, so the single record expected below comes from the
  // callback.
  platform::log::ScopedCapture capture;
  transport_event_callback(shared)(ProtocolEvent::NeighborLost{.peer_id = "p"});
  EXPECT_EQ(seen, std::vector<std::string>{"protocol.neighbor.lost"});
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].target, "velkor_core::sync");
  EXPECT_EQ(records[0].message, "Mutex poisoned — recovering with inner value");
}

TEST(TransportCallbacksTest, EvictedAssemblyBecomesOneEvent) {
  auto shared = std::make_shared<SharedStateLock>();
  std::vector<ProtocolEvent> seen;
  shared->add_listener([&seen](ProtocolEvent event) { seen.push_back(std::move(event)); });
  assembly_evicted_callback(shared)(
      transport::ble::AssemblyEviction{.message_id = "0b9c2ad8-5a0d-4f4e-9d55-6d1c1f7b3a11", .completion_percent = 37});
  ASSERT_EQ(seen.size(), 1U);
  // The test sets no reason, yet the event carries "capacity". Comparing the whole text also fixes
  // the field order.
  EXPECT_EQ(seen[0].to_json(),
            R"({"type":"fragment_assembly_evicted","message_id":"0b9c2ad8-5a0d-4f4e-9d55-6d1c1f7b3a11",)"
            R"("completion_percent":37,"reason":"capacity"})");
}

}  // namespace
}  // namespace velkor::engine

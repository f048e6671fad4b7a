// The per-tick sampling: link changes against the baseline, the link-up
// wake, device state changes and the metrics snapshot period, through the
// running engine's tick.
#include <gtest/gtest.h>

#include "engine/fake_link.h"
#include "engine/fixtures.h"
#include "engine/telemetry/capturing_sink.h"
#include "telemetry/telemetry_pipe.h"
#include "transport/transport_manager.h"

namespace velkor::engine::testing {
namespace {

using transport::TransportStatus;
using protocol::TransportType;

// Order matters in these tests: link states set before install() belong to the baseline, and those
// set after it show up as changes on the next tick().
struct SamplingTest : ::testing::Test {
  SamplingTest() {
    for (TransportType type : {TransportType::Ble, TransportType::Internet}) {
      links[type] = std::make_shared<FakeLink>(type);
      engine().transport_manager().register_transport(type, links[type]);
    }
    // Built on the fixture's clock, so the pipe's time moves together with tick().
    pipe = std::make_shared<telemetry::TelemetryPipe>(protocol::TelemetrySettings{}, telemetry::PipeIdentity{},
                                                      fixture.clock);
  }
  Velkor& engine() { return *fixture.engine; }
  void install() {
    sink = std::make_shared<CapturingSink>();
    // Records land in the capturing sink while wake flags are raised on the pipe, so a test can
    // check the two separately.
    ASSERT_TRUE(engine().install_telemetry_dispatch(protocol::TelemetrySettings{}, sink, enabled, pipe).has_value());
  }
  // Samples directly instead of through process(), so the engine need not be started. The clock
  // moves first, so each sample has a later time than the one before.
  void tick(std::uint64_t ms = 1'000) {
    fixture.clock->advance_millis(ms);
    engine().sample_telemetry();
  }

  EngineFixture fixture;
  std::map<TransportType, std::shared_ptr<FakeLink>> links;
  std::shared_ptr<telemetry::TelemetryPipe> pipe;
  // Shared with the installed dispatch, so a test can switch telemetry off after install() by
  // storing false.
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<CapturingSink> sink;
};

TEST_F(SamplingTest, LinkChangesAgainstTheBaseline) {
  links[TransportType::Internet]->set_status(TransportStatus::Connecting);
  install();
  tick();
  EXPECT_TRUE(sink->link_changes.empty());  // the baseline is what enabling saw

  links[TransportType::Ble]->set_status(TransportStatus::Connecting);
  tick();
  links[TransportType::Ble]->set_status(TransportStatus::Available);
  tick();
  EXPECT_EQ(pipe->wake_flags(), 0U);  // BLE coming up wakes nobody
  links[TransportType::Internet]->set_status(TransportStatus::Available);
  tick();
  // Compared as a whole value, so no other wake flag may be set either.
  EXPECT_EQ(pipe->wake_flags(), telemetry::kWakeLinkUp);

  // Removing a link is recorded as a change to Unavailable, here from Available. The Reticulum
  // link registered next is already Unavailable and leaves no record: a link not seen before
  // counts as Unavailable too.
  engine().transport_manager().remove_transport(TransportType::Ble);
  auto reticulum = std::make_shared<FakeLink>(TransportType::Reticulum);
  reticulum->set_status(TransportStatus::Unavailable);
  engine().transport_manager().register_transport(TransportType::Reticulum, reticulum);
  tick();
  // A second tick with nothing changed shows that the removed link is reported once and not on
  // every tick.
  tick();

  // The Internet row starts from Connecting, the state install() saw, because that link had not
  // changed since.
  const struct {
    TransportType type;
    TransportStatus previous;
    TransportStatus current;
  } expected[] = {{TransportType::Ble, TransportStatus::Available, TransportStatus::Connecting},
                  {TransportType::Ble, TransportStatus::Connecting, TransportStatus::Available},
                  {TransportType::Internet, TransportStatus::Connecting, TransportStatus::Available},
                  {TransportType::Ble, TransportStatus::Available, TransportStatus::Unavailable}};
  ASSERT_EQ(sink->link_changes.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(sink->link_changes[i].transport, expected[i].type) << i;
    EXPECT_EQ(sink->link_changes[i].previous, expected[i].previous) << i;
    EXPECT_EQ(sink->link_changes[i].current, expected[i].current) << i;
  }
}

TEST_F(SamplingTest, DeviceChangesCarryTheFieldsThatChanged) {
  // A reference into the fake link itself, so each step below edits what the next tick samples.
  transport::TransportMetrics& internet = links[TransportType::Internet]->metrics_;
  internet.battery_level = 50;
  install();
  // changed_fields is a bit set: turning charging on gives 2, the level going from 50 to unknown
  // gives 1, and a level of 30 together with charging off gives 3. Each step is compared with the
  // one before it, so reordering the rows changes the expected values.
  const struct {
    std::optional<std::uint8_t> level;
    bool charging;
    std::optional<std::uint8_t> fields;  // none: no record
  } steps[] = {{50, false, std::nullopt}, {50, true, 2}, {std::nullopt, true, 1}, {30, false, 3}, {30, false, std::nullopt}};
  for (const auto& step : steps) {
    internet.battery_level = step.level;
    internet.is_charging = step.charging;
    const std::size_t before = sink->devices.size();
    tick();
    if (!step.fields) {
      EXPECT_EQ(sink->devices.size(), before);
      continue;
    }
    ASSERT_EQ(sink->devices.size(), before + 1);
    EXPECT_EQ(sink->devices.back().changed_fields, *step.fields);
    EXPECT_EQ(sink->devices.back().state.battery_known, step.level.has_value());
    EXPECT_EQ(sink->devices.back().state.is_charging, step.charging);
  }
}

TEST_F(SamplingTest, OneSnapshotPerSampleIntervalWhileRunning) {
  // Snapshots are taken through process() here, so the engine has to be running, unlike in the
  // tests that use tick().
  ASSERT_TRUE(engine().start().has_value());
  install();
  for (int i = 0; i < 12; ++i) {
    fixture.clock->advance_millis(1'000);
    ASSERT_TRUE(engine().process().has_value());
  }
  // Ticks at 1 s … 12 s: snapshots at 1, 6 and 11 s.
  ASSERT_EQ(sink->snapshots.size(), 3U);
  EXPECT_EQ(sink->snapshots[1].ts_ms - sink->snapshots[0].ts_ms, 5'000);
  const auto& links_seen = sink->snapshots[0].links;
  ASSERT_EQ(links_seen.size(), 2U);
  // The fixture registers BLE first, so this order does not come from registration.
  EXPECT_EQ(links_seen[0].first, TransportType::Internet);  // by link rank
  EXPECT_EQ(links_seen[1].first, TransportType::Ble);

  // This tick falls at 13 s, 2 s after the last snapshot: the link change is recorded at once,
  // without waiting for the next snapshot.
  links[TransportType::Ble]->set_status(TransportStatus::Error);
  fixture.clock->advance_millis(1'000);
  ASSERT_TRUE(engine().process().has_value());
  ASSERT_EQ(sink->link_changes.size(), 1U);
  EXPECT_EQ(sink->link_changes[0].current, TransportStatus::Error);

  // With the flag off, both a link change and a 10 s jump, twice the snapshot interval, must leave
  // the sink as it was.
  enabled->store(false);
  links[TransportType::Ble]->set_status(TransportStatus::Available);
  fixture.clock->advance_millis(10'000);
  ASSERT_TRUE(engine().process().has_value());
  EXPECT_EQ(sink->link_changes.size(), 1U);
  EXPECT_EQ(sink->snapshots.size(), 3U);
}

TEST_F(SamplingTest, APipeInstalledDirectlyReceivesTheSamples) {
  // This overload takes no sink or flag: the pipe itself receives the samples, which are then read
  // from its intake bucket.
  ASSERT_TRUE(engine().install_telemetry_dispatch(protocol::TelemetrySettings{}, pipe).has_value());
  tick();
  pipe->with_intake([](telemetry::RecordIntake& intake) {
    ASSERT_TRUE(intake.bucket().has_value());
    EXPECT_EQ(intake.bucket()->samples, 1U);
  });
  EXPECT_EQ(engine().detach_telemetry(), nullptr);  // installed without a worker: no handle
  // detach_telemetry returned null but still removed the dispatch, so this tick must not raise the
  // sample count above 1.
  tick(5'000);
  pipe->with_intake([](telemetry::RecordIntake& intake) { EXPECT_EQ(intake.bucket()->samples, 1U); });
  EXPECT_EQ(engine().shared_state()->lock_or_recover()->telemetry, nullptr);
}

}  // namespace
}  // namespace velkor::engine::testing

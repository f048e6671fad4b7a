/*
 * Checks what an engine looks like straight after creation, before anything is started: stopped,
 * with empty counters and no events. An invalid configuration must yield an error and no engine.
 * Further tests cover values set per engine, fixed limits and the battery state handed in from
 * outside.
 */
#include <gtest/gtest.h>

#include "file_transfer/file_transfer_manager.h"
#include "fixtures.h"

namespace velkor::engine {
namespace {

using testing::EngineFixture;
using testing::valid_config;

TEST(EngineConstructionTest, ValidConfigurationGivesAStoppedEngine) {
  EngineFixture fixture;
  ASSERT_NE(fixture.engine, nullptr);
  EXPECT_EQ(fixture.engine->run_state(), LifecycleState::Stopped);
  EXPECT_EQ(fixture.engine->local_user_id(), "alice");
  EXPECT_EQ(fixture.engine->held_event_count(), 0U);
  EXPECT_EQ(fixture.engine->dedup_dirty_count(), 0U);
  EXPECT_FALSE(fixture.engine->battery_level().has_value());
  EXPECT_FALSE(fixture.engine->is_relay());
  EXPECT_TRUE(fixture.events->empty());
}

TEST(EngineConstructionTest, InvalidConfigurationBuildsNothing) {
  EngineConfig config = valid_config();
  config.protocol.enable_ble = false;
  config.protocol.initial_ttl = 0;  // the first rule wins
  auto engine = Velkor::create(config, std::make_shared<platform::time::ManualClock>());
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().display(), "Invalid configuration: initial_ttl must be greater than 0");
}

TEST(EngineConstructionTest, EveryEngineDrawsItsOwnInstallId) {
  EngineFixture first;
  EngineFixture second;
  EXPECT_NE(first.engine->scrub_secret(), second.engine->scrub_secret());
  // Two different ids could still include a nil one, so that is ruled out separately.
  EXPECT_FALSE(first.engine->scrub_secret().is_nil());
}

TEST(EngineConstructionTest, FileTransferLimitsAreFixed) {
  EngineConfig config = valid_config();
  config.protocol.mesh_relay.queue_capacity = 1;  // nothing in the configuration reaches them
  EngineFixture fixture(config);
  // The struct is compared as a whole, so a change to any limit fails here. With these numbers one
  // file of the largest size fits the total buffer, but two, at 209,715,200 bytes, would not.
  EXPECT_EQ(fixture.engine->file_transfers().limits(),
            (file_transfer::FileTransferLimits{.default_chunk_size = 32768,
                                               .max_file_size = 104'857'600,
                                               .max_inbound_transfers = 32,
                                               .max_inbound_per_sender = 16,
                                               .max_total_buffered_bytes = 134'217'728}));
}

TEST(EngineConstructionTest, BatteryLevelIsCappedAtOneHundred) {
  EngineFixture fixture;
  fixture.engine->set_battery_state(250, true);
  // 250 is accepted and stored as 100 rather than refused; values within range, such as 42 below,
  // are kept unchanged.
  EXPECT_EQ(fixture.engine->battery_level(), 100);
  EXPECT_TRUE(fixture.engine->is_charging());
  fixture.engine->set_battery_state(42, false);
  EXPECT_EQ(fixture.engine->battery_level(), 42);
  EXPECT_FALSE(fixture.engine->is_charging());
}

}  // namespace
}  // namespace velkor::engine

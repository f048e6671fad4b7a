/*
 * Checks the settings calls of an engine that is created but never started: what the setters
 * accept or refuse, and what the getters answer before anything has happened. A refused setter
 * returns an error whose display text names the broken rule, and the tests compare that text
 * whole. The last test makes an exception escape while the protocol lock is held, then sorts the
 * calls by their reaction: some return an error, some fall back to a default, and some carry on.
 */
#include <gtest/gtest.h>

#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "platform/base/internal_fault.h"

namespace velkor::ffi {
namespace {

using testing::valid_config;

// Each test gets its own engine, so settings, a forced transport or a poisoned lock in one test
// cannot leak into the next.
class VelkorApiConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = VelkorApi::create(valid_config(), std::make_shared<platform::time::ManualClock>());
    ASSERT_TRUE(made.has_value());
    api_ = *made;
  }

  // Leaves the protocol lock poisoned: the throw unwinds the block while `guard` is still in
  // scope, so the lock is released by an exception in flight and not by a normal return. The fault
  // is caught here, and the test goes on with the same engine. There is no way back within a test,
  // so call this after any setup that needs the lock.
  void poison() {
    EXPECT_THROW(
        {
          auto guard = api_->lock_protocol();
          throw InternalFault("assertion failed");
        },
        InternalFault);
  }

  std::shared_ptr<VelkorApi> api_;
};

TEST_F(VelkorApiConfigTest, UpdatesReportTheFailingRule) {
  // Zero is refused, not replaced by a default, and the message carries the full path of the
  // setting.
  EXPECT_EQ(api_->update_ack_config(0, 10).error().display(),
            "Invalid configuration: ack.default_timeout_ms must be greater than 0");
  // Only the initial delay is changed. 400'000 ms lies above the default max_delay_ms, so the rule
  // that fails is the one relating the two fields.
  protocol::RetryConfig retry;
  retry.initial_delay_ms = 400'000;
  EXPECT_EQ(api_->update_retry_config(retry).error().display(),
            "Invalid configuration: retry.initial_delay_ms must be <= retry.max_delay_ms");
  EXPECT_EQ(api_->update_dedup_config(0, 60).error().display(),
            "Invalid configuration: reliability.dedup.max_tracked_messages must be greater than 0");

  // Valid values still go through after the refusals above. The engine was never started and has
  // sent nothing, so the queues and the dedup table read as empty.
  EXPECT_TRUE(api_->update_ack_config(5000, 10).has_value());
  EXPECT_EQ(api_->get_pending_ack_count(), 0U);
  EXPECT_TRUE(api_->update_retry_config(protocol::RetryConfig{}).has_value());
  EXPECT_EQ(api_->get_retry_queue_size(), 0U);
  EXPECT_TRUE(api_->update_dedup_config(100, 60).has_value());
  EXPECT_EQ(api_->get_dedup_stats(),
            (DedupStats{.entry_count = 0, .recent_count = 0, .fill_percent = 0, .mode = "HashMap"}));
  EXPECT_TRUE(api_->set_relay_priority(protocol::RelayPriority::High).has_value());
  EXPECT_TRUE(api_->update_relay_config(protocol::RelaySettings{}).has_value());
}

TEST_F(VelkorApiConfigTest, BatteryLevelIsCapped) {
  EXPECT_EQ(api_->get_battery_level(), std::nullopt);
  EXPECT_FALSE(api_->get_is_charging());
  // A level above 100 is stored as 100 and the call succeeds: 250 reads back as 100, with the
  // charging flag kept as given.
  ASSERT_TRUE(api_->set_battery_state(250, true).has_value());
  EXPECT_EQ(api_->get_battery_level(), 100);
  EXPECT_TRUE(api_->get_is_charging());
}

TEST_F(VelkorApiConfigTest, MeshRelayTunablesInWholeMilliseconds) {
  // The whole struct is compared, so a change to any one of these defaults fails here and has to
  // be made in both places.
  EXPECT_EQ(api_->get_mesh_relay_tunables(), (MeshRelayTunables{.max_ttl = 8,
                                                                .dense_max_ttl = 5,
                                                                .jitter_scale_divisor = 6,
                                                                .fanout = 3,
                                                                .jitter_min_ms = 20,
                                                                .jitter_max_ms = 200,
                                                                .rate_per_sec = 10.0F,
                                                                .burst = 30.0F,
                                                                .peer_rate_per_sec = 5.0F,
                                                                .peer_burst = 15.0F,
                                                                .queue_capacity = 256,
                                                                .bias_min_scale = 0.25F,
                                                                .bias_max_handicap_ms = 400,
                                                                .activity_window_ms = 60'000,
                                                                .activity_min_forwards = 3,
                                                                .activity_idle_windows = 2}));
}

TEST_F(VelkorApiConfigTest, ForcedTransportKeepsTheLastChoiceUntilReleased) {
  EXPECT_EQ(api_->read_forced_transport(), std::nullopt);
  // Releasing when nothing is forced must be harmless. Further down, one release clears the choice
  // after two forces, so a second force replaces the first and does not stack on it.
  api_->release_transport_lock();
  ASSERT_TRUE(api_->force_transport(protocol::TransportType::Ble).has_value());
  ASSERT_TRUE(api_->force_transport(protocol::TransportType::Reticulum).has_value());
  EXPECT_EQ(api_->read_forced_transport(), protocol::TransportType::Reticulum);
  api_->release_transport_lock();
  EXPECT_EQ(api_->read_forced_transport(), std::nullopt);
}

TEST_F(VelkorApiConfigTest, EmptyViewGivesZeroFigures) {
  // With no peers and no traffic the medians and the success rate are plain zeros, and the
  // topology is a successful empty value, not an error.
  EXPECT_EQ(api_->get_median_hops(), 0);
  EXPECT_EQ(api_->get_median_latency(), 0U);
  EXPECT_EQ(api_->get_delivery_success_rate(), 0.0F);
  EXPECT_TRUE(api_->get_message_stats().empty());
  auto topology = api_->get_topology();
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(*topology, Topology{});
}

TEST_F(VelkorApiConfigTest, PoisonedProtocolLockByLockForm) {
  // Settings are stored before the fault so that the read after it can show that the built-in ones
  // come back, not these.
  ASSERT_TRUE(api_->update_relay_config({.relaying_enabled = false, .min_battery_percent = 50}).has_value());
  poison();
  EXPECT_EQ(api_->relay_settings(), protocol::RelaySettings{});  // the built-in settings
  const std::string poisoned = "Internal lock poisoned: inner: poisoned lock: another task failed inside";
  EXPECT_EQ(api_->update_relay_config(protocol::RelaySettings{}).error().display(), poisoned);
  EXPECT_EQ(api_->set_relay_priority(protocol::RelayPriority::Normal).error().display(), poisoned);
  EXPECT_EQ(api_->set_battery_state(10, false).error().display(), poisoned);
  // These two have no error to return, so they answer as an engine that was never told its battery
  // state.
  EXPECT_EQ(api_->get_battery_level(), std::nullopt);
  EXPECT_FALSE(api_->get_is_charging());
  // The recovering bodies still answer.
  EXPECT_TRUE(api_->update_ack_config(5000, 10).has_value());
  EXPECT_EQ(api_->get_pending_ack_count(), 0U);
  EXPECT_EQ(api_->get_dedup_stats().mode, "HashMap");
  // Locks of their own are not affected.
  EXPECT_TRUE(api_->force_transport(protocol::TransportType::Internet).has_value());
  EXPECT_TRUE(api_->get_topology().has_value());
}

}  // namespace
}  // namespace velkor::ffi

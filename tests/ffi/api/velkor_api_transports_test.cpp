/*
 * Exercises how a VelkorApi lists, measures and drops its links, stores its routing tunables, and
 * answers once its protocol lock is poisoned. The tests start from valid_config(), whose one
 * listed link is BLE, set fields before make_api builds the object, then read the effect back
 * through the getters. Each test builds its own api, so what one removes or poisons can't reach
 * another. The exception is the host metrics test: its warning is counted per process, so its
 * result depends on no earlier call having been made.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::ffi {
namespace {

using testing::valid_config;
using protocol::TransportType;

// A refusal is recorded with EXPECT because gtest's ASSERT macros return without a value, which a
// function returning a pointer can't do. The result is dereferenced either way, so pass only
// configs that create accepts.
std::shared_ptr<VelkorApi> make_api(VelkorConfig config = valid_config()) {
  auto api = VelkorApi::create(std::move(config), std::make_shared<platform::time::ManualClock>());
  EXPECT_TRUE(api.has_value());
  return *api;
}

// Works on its own copy, so tests with several links can compare labels without relying on the
// order in which the api lists them.
std::vector<std::string> sorted(std::vector<std::string> labels) {
  std::sort(labels.begin(), labels.end());
  return labels;
}

TEST(VelkorApiTransportsTest, OnlyEnabledLinksAreRegistered) {
  auto api = make_api();
  EXPECT_EQ(api->get_active_transports(), std::vector<std::string>{"BLE"});

  VelkorConfig two = valid_config();
  two.internet_enabled = true;
  EXPECT_EQ(sorted(make_api(two)->get_active_transports()), (std::vector<std::string>{"BLE", "Internet"}));

  // Five links are switched on here but four labels are expected: Nostr is accepted in the config
  // without appearing in the list.
  VelkorConfig all = two;
  all.wifi_direct_enabled = true;
  all.reticulum_enabled = true;
  all.nostr_enabled = true;
  EXPECT_EQ(sorted(make_api(all)->get_active_transports()),
            (std::vector<std::string>{"BLE", "Internet", "Reticulum", "WiFiDirect"}));

  // With Nostr as the sole link, create still succeeds and the list is simply empty.
  VelkorConfig nostr_only = valid_config();
  nostr_only.ble_enabled = false;
  nostr_only.nostr_enabled = true;
  EXPECT_TRUE(make_api(nostr_only)->get_active_transports().empty());
}

TEST(VelkorApiTransportsTest, RemovedLinkIsGoneEverywhere) {
  auto api = make_api();
  ASSERT_TRUE(api->get_transport_metrics(TransportType::Ble).has_value());
  EXPECT_FALSE(api->get_transport_metrics(TransportType::Internet).has_value());
  ASSERT_TRUE(api->remove_transport(TransportType::Internet).has_value());  // none registered: no effect
  EXPECT_EQ(api->get_active_transports(), std::vector<std::string>{"BLE"});
  ASSERT_TRUE(api->remove_transport(TransportType::Ble).has_value());
  EXPECT_TRUE(api->get_active_transports().empty());
  EXPECT_FALSE(api->get_transport_metrics(TransportType::Ble).has_value());
}

TEST(VelkorApiTransportsTest, MetricsOfALinkThatCountedNothing) {
  auto api = make_api();
  const auto metrics = api->get_transport_metrics(TransportType::Ble);
  ASSERT_TRUE(metrics.has_value());
  // Exact float comparison is fine here, since a link with no traffic must report a rate of
  // exactly zero.
  EXPECT_EQ(metrics->loss_rate, 0.0F);
  EXPECT_EQ(metrics->reserved_1 + metrics->reserved_2 + metrics->reserved_3 + metrics->reserved_4, 0U);
  // Presence alone is checked from here on: the optional fields must be filled in even before the
  // link has counted anything.
  EXPECT_TRUE(metrics->congestion.has_value());
  EXPECT_TRUE(metrics->queued_messages.has_value());
  EXPECT_TRUE(metrics->is_charging.has_value());
  EXPECT_TRUE(metrics->load_level.has_value());
  EXPECT_TRUE(metrics->extended_scoring.has_value());
}

// Nothing else in this program calls it, so the first call here is the
// process's first.
TEST(VelkorApiTransportsTest, MetricsFromTheHostAreIgnoredWithOneWarning) {
  auto api = make_api();
  // Capturing starts after the api is built, so records logged during construction can't upset the
  // count of one.
  platform::log::ScopedCapture capture;
  api->update_transport_metrics(TransportType::Ble, HostTransportMetrics{});
  // The second call names another link, which shows that the warning is not repeated per transport
  // type.
  api->update_transport_metrics(TransportType::Internet, HostTransportMetrics{});
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].target, "velkor_bind");
  EXPECT_EQ(records[0].message,
            "update_transport_metrics is a no-op retained for source/ABI compat and discards every field (including "
            "the 12 extended optional ones). Read live metrics via `get_transport_metrics(...)`. This method is "
            "scheduled for removal in the v1.0 release.");
  EXPECT_TRUE(records[0].fields.empty());
}

TEST(VelkorApiTransportsTest, DorsTunablesAreWrittenWholeWithoutChecks) {
  VelkorConfig config = valid_config();
  config.prefer_online = true;
  auto api = make_api(config);
  // The stored tunables begin as DorsConfig defaults with prefer_online copied from the config.
  transport::router::DorsConfig expected;
  expected.prefer_online = true;
  EXPECT_EQ(api->get_dors_config(), expected);

  // A zero window, a zero threshold and a negative rate are stored as given. The escalation query
  // below must then cope with them and answer false.
  transport::router::DorsConfig odd;
  odd.history_window = 0;
  odd.congestion_queue_threshold = 0;
  odd.min_success_rate = -3.0F;
  ASSERT_TRUE(api->update_dors_config(odd).has_value());
  EXPECT_EQ(api->get_dors_config(), odd);
  EXPECT_FALSE(api->should_escalate_to_wifi());
}

TEST(VelkorApiTransportsTest, PoisonedProtocolLock) {
  auto api = make_api();
  // The exception leaves the block while the guard is held, so unwinding releases the lock during
  // a failure. That is what poisons it for later calls.
  EXPECT_THROW(
      {
        auto guard = api->lock_protocol();
        throw InternalFault("assertion failed");
      },
      InternalFault);
  const std::string poisoned = "Internal lock poisoned: inner: poisoned lock: another task failed inside";
  EXPECT_EQ(api->remove_transport(TransportType::Ble).error().display(), poisoned);
  EXPECT_EQ(api->update_dors_config(transport::router::DorsConfig{}).error().display(), poisoned);
  // Calls that can return an error gave the poisoned text above. The getters have no error to
  // return, so they still answer: no metrics, no escalation and default tunables. BLE stays listed
  // because the failed removal changed nothing.
  EXPECT_FALSE(api->get_transport_metrics(TransportType::Ble).has_value());
  EXPECT_EQ(api->get_active_transports(), std::vector<std::string>{"BLE"});
  EXPECT_FALSE(api->should_escalate_to_wifi());
  EXPECT_EQ(api->get_dors_config(), transport::router::DorsConfig{});
}

}  // namespace
}  // namespace velkor::ffi

/*
 * Checks what VelkorApi calls do once an internal fault has poisoned the protocol lock. Both tests
 * start from a helper that builds an engine, reports one BLE peer and then throws while it holds
 * the lock. Calls that can return an error are expected to report the poisoning, though what they
 * do ahead of the lock still takes effect. Bad arguments are refused before the lock is tried, and
 * calls with no error to give carry on with the state inside.
 */
#include <gtest/gtest.h>

#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "platform/base/internal_fault.h"

namespace velkor::ffi {
namespace {

using testing::valid_config;

constexpr std::string_view kPoisoned = "Internal lock poisoned: inner: poisoned lock: another task failed inside";

// An engine whose protocol lock a failed call left poisoned, with one BLE
// peer reported before that.
std::shared_ptr<VelkorApi> poisoned_api() {
  VelkorConfig config = valid_config();
  config.wifi_direct_enabled = true;
  config.internet_enabled = true;
  config.reticulum_enabled = true;
  auto api = *VelkorApi::create(std::move(config), std::make_shared<platform::time::ManualClock>());
  // Has to come before the fault: it leaves the peer count at 1, which one test sees fall to 0 and
  // the other finds unchanged.
  EXPECT_TRUE(api->ble_peer_discovered("bob", -50).has_value());
  // The guard is destroyed while InternalFault unwinds out of the block, and that is what poisons
  // the lock. The exception ends here, so the helper still returns a usable api.
  EXPECT_THROW(
      {
        auto guard = api->lock_protocol();
        throw InternalFault("assertion failed");
      },
      InternalFault);
  return api;
}

TEST(PoisonedProtocolLock, FailingFormsReportItAfterTheStepsBeforeThem) {
  auto api = poisoned_api();
  // A braced list is evaluated from left to right, so these calls run in the order written, and
  // all have finished before the first result is checked.
  const std::vector<std::pair<std::string, std::expected<void, VelkorError>>> refused = {
      {"ble_peer_lost", api->ble_peer_lost("bob")},
      {"ble_status_changed", api->ble_status_changed(false)},
      {"ble_set_peer_mtu", api->ble_set_peer_mtu("bob", 300)},
      {"ble_fragment_received", api->ble_fragment_received("bob", Bytes{1})},
      {"wifi_direct_peer_connected", api->wifi_direct_peer_connected("bob")},
      {"wifi_direct_message_received", api->wifi_direct_message_received("bob", Bytes{'{'})},
      {"internet_status_changed", api->internet_status_changed(true)},
      {"internet_message_received", api->internet_message_received("bob", Bytes{'{'})},
      {"reticulum_status_changed", api->reticulum_status_changed(false)},
      {"reticulum_message_received", api->reticulum_message_received("bob", Bytes{'{'})},
      {"report_neighbor", api->report_neighbor("bob", "BLE", -1)},
      {"block_user", api->block_user("bob")},
      {"internet_relay_capabilities", api->internet_relay_capabilities({"x"})},
      {"internet_group_report_received", api->internet_group_report_received("{}")},
  };
  for (const auto& [method, result] : refused) {
    ASSERT_FALSE(result.has_value()) << method;
    EXPECT_EQ(result.error().display(), kPoisoned) << method;
  }
  // The bridge state changed before the protocol lock was needed.
  EXPECT_EQ(api->ble_get_peer_count(), 0U);
  EXPECT_EQ(api->is_user_blocked("bob").error().display(), kPoisoned);
  EXPECT_EQ(api->group_relay_sync_state("group:g").error().display(), kPoisoned);
  EXPECT_EQ(api->request_group_relay_registration("group:g").error().display(), kPoisoned);
  EXPECT_EQ(api->send_message("bob", "hi", core::MessagePriority::Low, std::nullopt).error().display(), kPoisoned);
}

TEST(PoisonedProtocolLock, StepsThatNeedNoLockStillRun) {
  auto api = poisoned_api();
  // Argument conversions and the JSON reading come before the lock.
  RichMessageOptions options;
  options.forward_info =
      ForwardInfo{.original_sender = "dave", .original_message_id = "x", .original_timestamp = 0, .forward_count = 0};
  // The forwarding details are refused first; had the lock been tried before them, the error would
  // be the poisoning.
  EXPECT_EQ(api->send_message_rich("bob", "hi", options).error().kind(), VelkorError::Kind::InvalidArgument);
  EXPECT_EQ(api->forward_message("[", "bob", std::nullopt).error().kind(), VelkorError::Kind::InvalidConfig);
  auto role = api->set_member_role("group:g", "bob", "owner");
  EXPECT_EQ(role.error().kind(), VelkorError::Kind::InvalidArgument);
  EXPECT_NE(role.error().display().find("Invalid role 'owner', must be 'admin' or 'member'"), std::string::npos);
  // In capitals the role still passes the check that "owner" failed, so this call gets as far as
  // the lock.
  EXPECT_EQ(api->set_member_role("group:g", "bob", "ADMIN").error().display(), kPoisoned);
  // An empty peer does nothing at all.
  EXPECT_TRUE(api->report_neighbor("", "BLE", std::nullopt).has_value());
  api->internet_peer_presence("", true, std::nullopt);
  api->reticulum_peer_presence("", false, std::nullopt);
  // Recovering forms go on.
  EXPECT_FALSE(api->receive_message().has_value());
  EXPECT_FALSE(api->ble_get_next_fragment().has_value());
  EXPECT_EQ(api->ble_fragment_fallback_count(), 0U);
  EXPECT_TRUE(api->internet_presence_watchlist().empty());
  api->internet_confirm_sent("unknown");
  api->reticulum_send_failed("unknown");
  // Nothing here reported bob lost, so he is still counted.
  EXPECT_EQ(api->ble_get_peer_count(), 1U);
}

}  // namespace
}  // namespace velkor::ffi

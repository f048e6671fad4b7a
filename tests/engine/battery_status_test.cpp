/*
 * Checks how one battery reading is put together from the metrics of several links. The preferred
 * link is taken if it has an entry, otherwise the first one in a fixed search order, and it
 * supplies the charging flag. The level comes from the same link or, if it reports none, from the
 * first other link in that order that has one. The result can also be packed into one integer.
 */
#include "engine/links/battery_status.h"

#include <gtest/gtest.h>

namespace velkor::engine {
namespace {

using transport::TransportMetrics;
using protocol::TransportType;

// An empty level stands for a link that has metrics but does not report a battery level.
TransportMetrics metrics(std::optional<std::uint8_t> level, bool charging) {
  TransportMetrics m;
  m.battery_level = level;
  m.is_charging = charging;
  return m;
}

TEST(BatteryStatusTest, EmptyMapGivesNothing) {
  EXPECT_EQ(battery_status(std::nullopt, {}), BatteryStatus{});
  EXPECT_EQ(battery_status(TransportType::Ble, {}), BatteryStatus{});
  EXPECT_EQ(battery_level_from_other_links({}, std::nullopt), std::nullopt);
}

TEST(BatteryStatusTest, PreferredLinkWithoutLevelBorrowsTheFirstOtherLevel) {
  const LinkMetrics table = {{TransportType::Ble, metrics(std::nullopt, true)},
                             {TransportType::Internet, metrics(40, false)},
                             {TransportType::WifiDirect, metrics(70, false)}};
  // The parts come from different links: charging from BLE, and 40 from the Internet link, which
  // is searched before Wi-Fi Direct with its 70.
  EXPECT_EQ(battery_status(TransportType::Ble, table),
            (BatteryStatus{.has_level = true, .level = 40, .is_charging = true}));
}

TEST(BatteryStatusTest, PreferredLinkWithItsOwnLevelWins) {
  const LinkMetrics table = {{TransportType::Reticulum, metrics(12, true)},
                             {TransportType::Internet, metrics(90, false)}};
  EXPECT_EQ(battery_status(TransportType::Reticulum, table),
            (BatteryStatus{.has_level = true, .level = 12, .is_charging = true}));
}

TEST(BatteryStatusTest, WithoutPreferenceTheSearchOrderDecides) {
  const LinkMetrics both = {{TransportType::Reticulum, metrics(33, true)}, {TransportType::Nostr, metrics(66, false)}};
  EXPECT_EQ(battery_status(std::nullopt, both), (BatteryStatus{.has_level = true, .level = 33, .is_charging = true}));
  // Reticulum is still chosen without a level, so its charging flag stays true while Nostr lends
  // the 66.
  const LinkMetrics no_reticulum_level = {{TransportType::Reticulum, metrics(std::nullopt, true)},
                                          {TransportType::Nostr, metrics(66, false)}};
  EXPECT_EQ(battery_status(std::nullopt, no_reticulum_level),
            (BatteryStatus{.has_level = true, .level = 66, .is_charging = true}));
  // A preferred kind without an entry counts as no preference.
  EXPECT_EQ(battery_status(TransportType::Ble, both), battery_status(std::nullopt, both));
}

TEST(BatteryStatusTest, FallbackSkipsTheCurrentLinkAndFollowsTheOrder) {
  const LinkMetrics table = {{TransportType::Ble, metrics(std::nullopt, false)},
                             {TransportType::Internet, metrics(std::nullopt, false)},
                             {TransportType::WifiDirect, metrics(40, false)},
                             {TransportType::Reticulum, metrics(80, false)}};
  // Starting from BLE, the Internet link has no level and is passed over, which gives 40 from
  // Wi-Fi Direct. With Wi-Fi Direct as the current link its own 40 is skipped and Reticulum's 80
  // is next.
  EXPECT_EQ(battery_level_from_other_links(table, TransportType::Ble), 40);
  EXPECT_EQ(battery_level_from_other_links(table, TransportType::WifiDirect), 80);
  EXPECT_EQ(battery_level_from_other_links({{TransportType::Ble, metrics(std::nullopt, true)}}, std::nullopt),
            std::nullopt);
}

TEST(BatteryStatusTest, PackedForm) {
  // The lowest byte says whether a level exists, the second holds the level and the third the
  // charging flag, so 0x42 while charging gives 0x00014201.
  EXPECT_EQ((BatteryStatus{.has_level = true, .level = 0x42, .is_charging = true}).packed(), 0x0001'4201U);
  EXPECT_EQ(BatteryStatus{}.packed(), 0U);
}

}  // namespace
}  // namespace velkor::engine

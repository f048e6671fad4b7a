/*
 * Picks the battery reading in two separate choices, the level and the charging flag, so they can
 * come from different links. Both walk the same search order, which keeps the result the same for
 * the same metrics.
 */
#include "engine/links/battery_status.h"

#include <array>

namespace velkor::engine {

namespace {

using protocol::TransportType;

// A kind missing from this list could supply a reading only as the preferred link.
constexpr std::array<TransportType, 5> kSearchOrder = {TransportType::Internet, TransportType::WifiDirect,
                                                       TransportType::Ble, TransportType::Reticulum,
                                                       TransportType::Nostr};

BatteryStatus with_level(std::optional<std::uint8_t> level, bool charging) {
  return BatteryStatus{.has_level = level.has_value(), .level = level.value_or(0), .is_charging = charging};
}

}  // namespace

std::optional<std::uint8_t> battery_level_from_other_links(const LinkMetrics& metrics,
                                                           std::optional<TransportType> skip) {
  for (TransportType kind : kSearchOrder) {
    // An empty skip equals no kind, so nothing is left out.
    if (kind == skip) continue;
    auto entry = metrics.find(kind);
    if (entry != metrics.end() && entry->second.battery_level) return entry->second.battery_level;
  }
  return std::nullopt;
}

BatteryStatus battery_status(std::optional<TransportType> preferred, const LinkMetrics& metrics) {
  if (preferred) {
    if (auto entry = metrics.find(*preferred); entry != metrics.end()) {
      const transport::TransportMetrics& own = entry->second;
      if (own.battery_level) return with_level(own.battery_level, own.is_charging);
      // With BLE preferred, charging and without a level, and Internet at 80, the result is 80 and
      // charging.
      return with_level(battery_level_from_other_links(metrics, preferred), own.is_charging);
    }
  }
  bool charging = false;
  for (TransportType kind : kSearchOrder) {
    if (auto entry = metrics.find(kind); entry != metrics.end()) {
      // The first entry settles the flag, even when it is false.
      charging = entry->second.is_charging;
      break;
    }
  }
  return with_level(battery_level_from_other_links(metrics, std::nullopt), charging);
}

}  // namespace velkor::engine

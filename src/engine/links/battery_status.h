// One battery reading for the whole device, picked from the per-link
// metrics (each may carry the level and charging flag): the caller's
// preferred link first, then the links in a fixed order. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "transport/transport_metrics.h"
#include "protocol/transport_type.h"

namespace velkor::engine {

using LinkMetrics = std::map<protocol::TransportType, transport::TransportMetrics>;

struct BatteryStatus {
  bool has_level = false;
  std::uint8_t level = 0;  // meaningful only with has_level
  bool is_charging = false;

  // Bit 0 has_level, bits 8 to 15 level, bits 16 to 23 the charging flag.
  std::uint32_t packed() const {
    return std::uint32_t{has_level} | (std::uint32_t{level} << 8) | (std::uint32_t{is_charging} << 16);
  }
  friend bool operator==(const BatteryStatus&, const BatteryStatus&) = default;
};

// The first level among the links in the order Internet, Wi-Fi Direct, BLE,
// Reticulum, Nostr, leaving out `skip`; none when no link reports one.
std::optional<std::uint8_t> battery_level_from_other_links(const LinkMetrics& metrics,
                                                           std::optional<protocol::TransportType> skip);

// The preferred link's level when it reports one, else the first other
// level; the charging flag of the preferred link, or without one (or
// without its entry) of the first link in that order that has an entry.
BatteryStatus battery_status(std::optional<protocol::TransportType> preferred, const LinkMetrics& metrics);

}  // namespace velkor::engine

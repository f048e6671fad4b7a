// The battery side of relaying: the floor under which this device stops
// carrying traffic for others, and the scale that shrinks its relay budget
// as the battery drains. Pure functions and value types.
#pragma once

#include <cstdint>

#include "protocol/protocol_config.h"

namespace velkor::reliability {

// The battery state read from the transport metrics at each tick.
struct BatteryReading {
  bool known = false;      // a level is known
  std::uint8_t level = 0;  // percent
  bool charging = false;
  friend bool operator==(const BatteryReading&, const BatteryReading&) = default;
};

// What the relay role decision recorded for the forwarding step.
struct RelayBatteryStatus {
  bool known = false;
  std::uint8_t level = 0;
  bool charging = false;
  bool high_priority = false;  // relay priority High
  std::uint8_t battery_floor = 0;
  friend bool operator==(const RelayBatteryStatus&, const RelayBatteryStatus&) = default;
};

inline constexpr std::uint8_t kLowestBatteryFloor = 15;

// 15 for priority High or a charging battery; otherwise min_battery_percent
// when it is 16 or more, else 15. Never under 15; may exceed 100.
std::uint8_t battery_floor(const BatteryReading& reading, const protocol::RelaySettings& settings);

// In [l, 1] with l = bias_min_scale clamped to [0, 1]: 1 for an unknown
// level, a charging battery, priority High or a level above 99; l at or
// under the floor; linear from l at the floor to 1 at 100 in between.
float relay_battery_scale(const RelayBatteryStatus& status, float bias_min_scale);

}  // namespace velkor::reliability

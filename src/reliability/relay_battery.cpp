/*
 * Derives the battery floor from the settings, and from floor and level the factor that shrinks
 * the relay budget.
 */
#include "reliability/relay_battery.h"

#include <algorithm>

namespace velkor::reliability {

std::uint8_t battery_floor(const BatteryReading& reading, const protocol::RelaySettings& settings) {
  if (settings.priority == protocol::RelayPriority::High || reading.charging) return kLowestBatteryFloor;
  return settings.min_battery_percent > kLowestBatteryFloor ? settings.min_battery_percent : kLowestBatteryFloor;
}

float relay_battery_scale(const RelayBatteryStatus& status, float bias_min_scale) {
  if (!status.known || status.charging || status.high_priority || status.level > 99) return 1.0F;
  const float l = std::clamp(bias_min_scale, 0.0F, 1.0F);
  // Also catches any floor of 99 or more, which keeps the span below from reaching zero.
  if (status.level <= status.battery_floor) return l;
  // Here floor < level ≤ 99, so 100 − floor is at least 2.
  const int above = status.level - status.battery_floor;
  // With l = 0.5, floor 20 and level 60 this gives 0.5 + 0.5 × 40 / 80 = 0.75.
  const int span = 100 - status.battery_floor;
  return l + (1.0F - l) * static_cast<float>(above) / static_cast<float>(span);
}

}  // namespace velkor::reliability

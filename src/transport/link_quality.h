// Link quality of a mesh neighbour from its received signal strength: the
// one table neighbour carry and relaying rank neighbours by. Pure functions.
#pragma once

#include <cstdint>
#include <optional>

namespace velkor::transport {

// The quality a neighbour without a reported signal strength counts as.
inline constexpr std::uint8_t kUnknownLinkQuality = 50;

// 0..=100 from the signal strength in dBm: 100 from −50 up, then falling
// piecewise linearly to 70 at −70, 40 at −85 and 0 at −100 and below.
constexpr std::uint8_t rssi_link_quality(std::int16_t rssi) {
  const int r = rssi;
  if (r >= -50) return 100;
  if (r >= -70) return static_cast<std::uint8_t>(70 + (30 * r + 2100) / 20);
  if (r >= -85) return static_cast<std::uint8_t>(40 + (30 * r + 2550) / 15);
  const int bounded = r < -100 ? -100 : r;
  return static_cast<std::uint8_t>((40 * bounded + 4000) / 15);
}

constexpr std::uint8_t rssi_link_quality(std::optional<std::int16_t> rssi) {
  return rssi ? rssi_link_quality(*rssi) : kUnknownLinkQuality;
}

}  // namespace velkor::transport

// TransportMetrics: the figures one link keeps about itself and DORS reads.
// Header-only value type (the router uses it without linking the links);
// not internally locked: each link guards its copy with its own lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/base/arith.h"

namespace velkor::transport {

struct TransportMetrics {
  std::optional<std::uint64_t> bandwidth_bps;
  std::optional<std::uint32_t> latency_ms;
  std::optional<float> success_rate;
  std::optional<float> failure_rate;
  std::optional<float> avg_hop_count;
  std::optional<float> energy_cost;
  std::uint64_t queued_messages = 0;
  std::optional<std::int16_t> rssi_dbm;
  float congestion = 0.0F;
  std::uint32_t success_count = 0;
  std::uint32_t failure_count = 0;
  std::optional<std::uint8_t> battery_level;
  bool is_charging = false;
  bool extended_scoring = false;
  std::uint8_t load_level = 0;

  // Counts confirmed and failed deliveries (saturating) and recomputes the
  // rates from the success side, as links with a confirmation loop do.
  void add_successes(std::uint32_t n) {
    success_count = saturating_add(success_count, n);
    rates_from_successes();
  }
  void add_failures(std::uint32_t n) {
    failure_count = saturating_add(failure_count, n);
    rates_from_successes();
  }

  // success = min(1, s / (s + f)), failure = 1 - success; unchanged while
  // nothing was counted.
  void rates_from_successes() {
    const std::uint64_t total = std::uint64_t{success_count} + failure_count;
    if (total == 0) return;
    const float success = std::min(1.0F, static_cast<float>(success_count) / static_cast<float>(total));
    success_rate = success;
    failure_rate = std::clamp(1.0F - success, 0.0F, 1.0F);
  }

  // The same figures derived from the failure side (the BLE link's way).
  void rates_from_failures() {
    const std::uint64_t total = std::uint64_t{success_count} + failure_count;
    if (total == 0) return;
    const float failure = std::min(1.0F, static_cast<float>(failure_count) / static_cast<float>(total));
    failure_rate = failure;
    success_rate = std::clamp(1.0F - failure, 0.0F, 1.0F);
  }

  // queued_messages = depth, congestion = min(1, depth / divisor).
  void set_queue_depth(std::uint64_t depth, float divisor) {
    queued_messages = depth;
    congestion = std::min(1.0F, static_cast<float>(depth) / divisor);
  }

  friend bool operator==(const TransportMetrics&, const TransportMetrics&) = default;
};

}  // namespace velkor::transport

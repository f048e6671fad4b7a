// LinkHistory: the bounded sample windows DORS keeps per link kind, fed from
// metrics snapshots. Value type; the router holds it under the engine's
// protocol lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "transport/transport_metrics.h"

namespace velkor::transport::router {

struct LinkHistory {
  std::deque<std::uint64_t> queue_depth;
  std::deque<float> congestion;
  std::deque<std::int16_t> rssi;
  std::deque<float> success;
  std::deque<std::uint32_t> latency;

  // Appends what the snapshot carries, each window keeping at most `limit`
  // newest entries (`limit` is at least 1).
  void observe(const transport::TransportMetrics& metrics, std::uint64_t limit);
};

// Means in single precision; none for an empty window. The u64 window is
// summed as an integer first (saturating).
std::optional<float> window_mean(const std::deque<std::uint64_t>& window);
std::optional<float> window_mean(const std::deque<float>& window);
std::optional<float> window_mean(const std::deque<std::int16_t>& window);

}  // namespace velkor::transport::router

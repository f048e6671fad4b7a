/*
 * Feeds the sliding windows from metrics snapshots and reduces a window to its mean. Readings a
 * snapshot lacks are skipped, so the windows of one link can differ in length.
 */
#include "transport/router/link_history.h"

#include <algorithm>

#include "platform/base/arith.h"

namespace velkor::transport::router {

namespace {

template <typename T>
void push_bounded(std::deque<T>& window, T value, std::uint64_t limit) {
  // Trimming runs after the push and in a loop, so a smaller limit than last time also shrinks the
  // window. With limit 3, pushing 4 onto 1, 2, 3 leaves 2, 3, 4.
  window.push_back(value);
  while (window.size() > limit) window.pop_front();
}

template <typename T>
std::optional<float> float_mean(const std::deque<T>& window) {
  if (window.empty()) return std::nullopt;
  float sum = 0.0F;
  for (T v : window) sum += static_cast<float>(v);
  return sum / static_cast<float>(window.size());
}

}  // namespace

void LinkHistory::observe(const transport::TransportMetrics& m, std::uint64_t limit) {
  push_bounded(queue_depth, m.queued_messages, limit);
  push_bounded(congestion, std::clamp(m.congestion, 0.0F, 1.0F), limit);
  if (m.rssi_dbm) push_bounded(rssi, *m.rssi_dbm, limit);
  const std::uint64_t outcomes = std::uint64_t{m.success_count} + m.failure_count;
  // No outcomes means no sample, which avoids 0/0; 3 successes and 1 failure add 0.75.
  if (outcomes != 0) {
    push_bounded(success, std::min(1.0F, static_cast<float>(m.success_count) / static_cast<float>(outcomes)), limit);
  }
  if (m.latency_ms) push_bounded(latency, *m.latency_ms, limit);
}

std::optional<float> window_mean(const std::deque<std::uint64_t>& window) {
  if (window.empty()) return std::nullopt;
  std::uint64_t sum = 0;
  // Saturation keeps huge depths from wrapping round to a small mean.
  for (std::uint64_t v : window) sum = saturating_add(sum, v);
  return static_cast<float>(sum) / static_cast<float>(window.size());
}

std::optional<float> window_mean(const std::deque<float>& window) { return float_mean(window); }

std::optional<float> window_mean(const std::deque<std::int16_t>& window) { return float_mean(window); }

}  // namespace velkor::transport::router

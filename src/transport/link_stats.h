// LinkStats: the manager's own delivery figures for one link kind, fed by
// acknowledgements and given-up messages: moving averages of latency and
// hop count and outcome counts kept at or below 10000. Value type.
#pragma once

#include <cstdint>
#include <optional>

namespace velkor::transport {

struct LinkStats {
  // Counts are halved once their sum passes this.
  static constexpr std::uint32_t kOutcomeWindow = 10'000;

  std::optional<float> latency_avg;  // milliseconds
  std::optional<float> hop_avg;
  std::uint32_t acked = 0;
  std::uint32_t failed = 0;

  // latency_avg = 0.3 x latency + 0.7 x latency_avg, hop_avg = 0.2 x hops +
  // 0.8 x hop_avg (the first sample sets each).
  void record_success(std::uint32_t latency_ms, std::uint8_t hops);
  void record_failure();

  friend bool operator==(const LinkStats&, const LinkStats&) = default;

 private:
  void halve_past_window();
};

}  // namespace velkor::transport

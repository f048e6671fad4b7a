// DorsConfig: the 18 tunables of link selection with their defaults, and the
// clamp that keeps every duration within what time arithmetic can hold and
// the history window within a bounded size.
// Value type.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velkor::transport::router {

// The largest signed 64-bit count of milliseconds, in whole seconds.
inline constexpr std::uint64_t kMaxDurationSecs = 9'223'372'036'854'775;
// Samples a history window may keep: every send adds one to each window of
// each link, so an unbounded value would grow memory and scoring time.
inline constexpr std::uint64_t kMaxHistoryWindow = 1000;

struct DorsConfig {
  std::uint64_t switch_cooldown_secs = 20;
  std::uint64_t min_samples = 5;
  std::uint64_t congestion_queue_threshold = 50;
  std::uint64_t stability_window_secs = 8;
  std::uint64_t poor_signal_secs = 10;
  std::uint64_t congestion_secs = 10;
  std::uint64_t low_ttl_window_secs = 20;
  std::uint64_t history_window = 10;
  float hysteresis_margin = 15.0F;
  std::uint32_t failure_threshold = 2;
  float min_success_rate = 0.3F;
  float congestion_release_ratio = 0.5F;
  std::int16_t poor_signal_rssi_dbm = -85;
  std::uint8_t low_ttl_threshold = 2;
  std::uint8_t low_battery_percent = 20;
  std::uint8_t escalation_min_battery_percent = 30;
  std::uint8_t load_level_reference = 4;
  bool prefer_online = false;

  // The same record with every duration limited to kMaxDurationSecs and
  // the history window to kMaxHistoryWindow; the router only ever holds
  // clamped records.
  DorsConfig clamped() const {
    DorsConfig c = *this;
    for (std::uint64_t* secs : {&c.switch_cooldown_secs, &c.stability_window_secs, &c.poor_signal_secs,
                                &c.congestion_secs, &c.low_ttl_window_secs}) {
      *secs = std::min(*secs, kMaxDurationSecs);
    }
    c.history_window = std::min(c.history_window, kMaxHistoryWindow);
    return c;
  }

  friend bool operator==(const DorsConfig&, const DorsConfig&) = default;
};

}  // namespace velkor::transport::router

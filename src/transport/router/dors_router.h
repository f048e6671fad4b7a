// DorsRouter: the link-selection policy. It learns from the links' metrics
// through bounded windows, scores every available link, keeps the current
// link with hysteresis, cooldown and a stability test, forces moves away
// from failing links and judges BLE-to-Wi-Fi-Direct escalation. Not
// internally locked: the engine's protocol lock serialises every call.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/message.h"
#include "transport/router/dors_config.h"
#include "transport/router/link_history.h"
#include "transport/router/transport_score.h"
#include "transport/transport_metrics.h"
#include "protocol/transport_type.h"

namespace velkor::platform::time {
class Clock;
}

namespace velkor::transport::router {

// Rates and ratios from configuration and reports, held to [0, 1].
inline float clamp01(float v) { return std::clamp(v, 0.0F, 1.0F); }

// Metrics of the links that are available now, by kind.
using MetricsTable = std::map<TransportType, transport::TransportMetrics>;

// Wall-clock UTC time in nanoseconds since the Unix epoch.
using UtcNanos = std::int64_t;

// Why BLE should hand over to Wi-Fi Direct, in priority order.
enum class EscalationReason : std::uint8_t {
  RetryThreshold = 0,
  PoorSignal = 1,
  Congestion = 2,
  LowTtl = 3,
  LowSuccessRate = 4,
};

struct EscalationVerdict {
  bool battery_block = false;
  std::optional<EscalationReason> reason;
};

// Tie rank (lower wins): Internet 0, Wi-Fi Direct 1, BLE 2, Reticulum 3, Nostr 4.
int transport_rank(TransportType kind);

// Orders by total, highest first; equal or incomparable (NaN) totals by rank.
void sort_by_total_then_rank(std::vector<RankedTransport>& list);

// The best entry of a scored list: among finite totals, those within 0.01 of
// the highest, the lowest rank; with no finite total, a single entry or the
// lowest rank. None for an empty list.
std::optional<RankedTransport> choose_best(const std::vector<RankedTransport>& list);

class DorsRouter {
 public:
  DorsRouter(const DorsConfig& config, std::shared_ptr<const platform::time::Clock> clock);

  const DorsConfig& config() const { return config_; }
  // Replaces all tunables at once (durations clamped); takes effect at the
  // next call, windows trim at their next append.
  void set_config(const DorsConfig& config) { config_ = config.clamped(); }

  // Observes every link, scores it, records the totals and decides the
  // primary link; none only for an empty table.
  std::optional<TransportType> select_transport(const core::Message& message, const MetricsTable& table);

  TransportScore score_transport(TransportType kind, const core::Message& message,
                                 const transport::TransportMetrics& metrics) const;
  std::vector<RankedTransport> score_all(const core::Message& message, const MetricsTable& table) const;
  std::vector<TransportScore> score_all_detailed(const core::Message& message, const MetricsTable& table) const;
  // The detailed list with demoted totals lifted, when present and asked
  // for; empty otherwise.
  static std::vector<TransportScore> reported_scores(const std::optional<std::vector<TransportScore>>& detailed,
                                                     bool telemetry_details);

  void reset_failure_count(TransportType kind);
  void record_failure(TransportType kind);
  std::uint32_t consecutive_failures(TransportType kind) const;

  // A fallback link carried the message: it becomes current and the
  // cooldown restarts.
  void override_current(TransportType kind);

  // Totals of `kind` recorded at or after `cutoff`, oldest first.
  std::vector<float> scores_since(TransportType kind, UtcNanos cutoff) const;

  EscalationVerdict evaluate_escalation() const;
  bool should_escalate_to_wifi() const;
  std::optional<EscalationReason> escalation_reason() const;

  std::optional<TransportType> current() const { return current_; }
  std::optional<UtcNanos> last_switch_at() const { return last_switch_at_; }
  std::optional<UtcNanos> ble_poor_signal_since() const { return ble_poor_signal_since_; }
  std::optional<UtcNanos> ble_congested_since() const { return ble_congested_since_; }
  std::optional<UtcNanos> low_ttl_seen_at() const { return low_ttl_seen_at_; }
  const LinkHistory* history(TransportType kind) const;

 private:
  static constexpr std::size_t kKinds = protocol::kTransportTypeCount;
  static std::size_t slot(TransportType kind) { return static_cast<std::size_t>(kind); }

  void observe(TransportType kind, const transport::TransportMetrics& metrics, UtcNanos now);
  void update_ble_stamps(const transport::TransportMetrics& metrics, const core::Message& message, UtcNanos now);
  void record_score(TransportType kind, float total, UtcNanos now);
  bool forced_move_due(TransportType current, UtcNanos now) const;
  bool stability_confirms(TransportType best, TransportType current, UtcNanos now) const;
  std::optional<TransportType> switch_to(std::optional<TransportType> from, TransportType to, float score,
                                         UtcNanos now);

  DorsConfig config_;
  std::shared_ptr<const platform::time::Clock> clock_;
  std::array<std::deque<std::pair<UtcNanos, float>>, kKinds> score_history_;
  std::array<std::optional<LinkHistory>, kKinds> history_;
  std::array<std::optional<std::uint32_t>, kKinds> consecutive_failures_;
  std::array<std::optional<std::pair<transport::TransportMetrics, UtcNanos>>, kKinds> last_metrics_;
  std::optional<UtcNanos> last_switch_at_;
  std::optional<UtcNanos> ble_poor_signal_since_;
  std::optional<UtcNanos> ble_congested_since_;
  std::optional<UtcNanos> low_ttl_seen_at_;
  std::optional<TransportType> current_;
};

}  // namespace velkor::transport::router

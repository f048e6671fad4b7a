/*
 * Keeps what the router has learned about each link, in arrays indexed by link kind: failure
 * counters, metric windows, latest metrics and past totals. A selection feeds them through
 * observe() and record_score(); the scoring, stability and escalation tests read them back.
 */
#include "transport/router/dors_router.h"

#include <limits>

#include "platform/base/arith.h"
#include "platform/time/clock.h"

namespace velkor::transport::router {

DorsRouter::DorsRouter(const DorsConfig& config, std::shared_ptr<const platform::time::Clock> clock)
    : config_(config.clamped()), clock_(std::move(clock)) {}

const LinkHistory* DorsRouter::history(TransportType kind) const {
  const auto& entry = history_[slot(kind)];
  return entry ? &*entry : nullptr;
}

void DorsRouter::reset_failure_count(TransportType kind) { consecutive_failures_[slot(kind)] = 0; }

void DorsRouter::record_failure(TransportType kind) {
  auto& counter = consecutive_failures_[slot(kind)];
  // Saturates, because a wrap to 0 would make a failing link look healthy to the threshold tests.
  counter = saturating_add(counter.value_or(0), std::uint32_t{1});
}

std::uint32_t DorsRouter::consecutive_failures(TransportType kind) const {
  return consecutive_failures_[slot(kind)].value_or(0);
}

std::vector<float> DorsRouter::scores_since(TransportType kind, UtcNanos cutoff) const {
  std::vector<float> totals;
  for (const auto& [at, total] : score_history_[slot(kind)]) {
    // Tests each entry and assumes no order, because the stamps come from the wall clock, which
    // can be set back.
    if (at >= cutoff) totals.push_back(total);
  }
  return totals;
}

void DorsRouter::observe(TransportType kind, const transport::TransportMetrics& metrics, UtcNanos now) {
  last_metrics_[slot(kind)] = std::pair{metrics, now};
  auto& past = history_[slot(kind)];
  if (!past) past.emplace();
  past->observe(metrics, std::max<std::uint64_t>(config_.history_window, 1));
}

void DorsRouter::record_score(TransportType kind, float total, UtcNanos now) {
  auto& scores = score_history_[slot(kind)];
  scores.emplace_back(now, total);
  // At least 10 totals are kept: a window of 3 keeps 10, a window of 50 keeps 50.
  const std::uint64_t keep = std::max<std::uint64_t>(config_.history_window, 10);
  while (scores.size() > keep) scores.pop_front();
}

}  // namespace velkor::transport::router

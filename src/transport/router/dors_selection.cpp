/*
 * Picks the link for a message and judges when BLE should hand over to Wi-Fi Direct.
 * select_transport() observes and scores each available link, then takes the best one through a
 * series of gates: no current link, current link lost, demoted Internet, forced move, and last
 * hysteresis, cooldown and stability. switch_to() and override_current() set the current link
 * together with the stamp from which the cooldown runs. evaluate_escalation() works from the
 * stamps, windows and metrics that earlier selections left behind, plus the failure counter.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "platform/time/clock.h"
#include "transport/router/dors_router.h"
#include "transport/router/log_target.h"

namespace velkor::transport::router {

namespace log = platform::log;

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
// BLE signal below -90 dBm for long is a forced move away, whatever the tunables.
constexpr std::int16_t kForcedMoveRssiDbm = -91;

// Whole seconds from `since` to `now`, rounded toward zero (negative when
// `since` lies ahead).
std::int64_t whole_secs_between(UtcNanos since, UtcNanos now) {
  return saturating_sub(now, since) / kNanosPerSec;
}

// At least `secs` seconds lie between `since` and `now`, at full precision.
// floor(elapsed / 1 s) >= secs is the same test without multiplying.
bool at_least_secs_passed(UtcNanos since, UtcNanos now, std::uint64_t secs) {
  const std::int64_t elapsed = saturating_sub(now, since);
  // Tested before the cast, which would turn a negative count into a huge one and pass.
  if (elapsed < 0) return false;
  return static_cast<std::uint64_t>(elapsed / kNanosPerSec) >= secs;
}

// At most `secs` seconds lie between `since` and `now`; a stamp ahead of
// `now` counts.
bool at_most_secs_passed(UtcNanos since, UtcNanos now, std::uint64_t secs) {
  const std::int64_t elapsed = saturating_sub(now, since);
  if (elapsed < 0) return true;
  const auto whole = static_cast<std::uint64_t>(elapsed / kNanosPerSec);
  // With secs at 20, exactly 20 s still counts and one nanosecond more does not.
  return whole < secs || (whole == secs && elapsed % kNanosPerSec == 0);
}

// now - secs, or the earliest representable stamp when that reaches further.
UtcNanos secs_before(UtcNanos now, std::uint64_t secs) {
  std::int64_t span = 0;
  // A signed 64-bit nanosecond count spans about 9.2 billion seconds, far less than the clamped
  // configuration allows, so the product can overflow. The fallback cutoff admits every stamp.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(secs), kNanosPerSec, &span)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return saturating_sub(now, span);
}

std::optional<float> mean(const std::vector<float>& values) {
  if (values.empty()) return std::nullopt;
  float sum = 0.0F;
  for (float v : values) sum += v;
  return sum / static_cast<float>(values.size());
}

// The success window holds enough samples and delivers too rarely.
bool low_success(const LinkHistory* past, const DorsConfig& config) {
  // The empty test is needed beside min_samples, which may be 0: there must be a mean before the
  // next line dereferences it.
  if (past == nullptr || past->success.empty() || past->success.size() < config.min_samples) return false;
  return *window_mean(past->success) < clamp01(config.min_success_rate);
}

log::Field score_field(std::string name, float score) { return {std::move(name), fmt::format("{}", score)}; }

std::string format_scores(const std::vector<RankedTransport>& list) {
  std::string text;
  for (const RankedTransport& entry : list) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{}={:.1f}", protocol::transport_variant_name(entry.kind), entry.total);
  }
  return text;
}

}  // namespace

// The signal and congestion stamps hold the time a condition began and stay put while it lasts, so
// their age is its duration. observe() must have run for BLE first, because the BLE history is
// dereferenced without a check. A report without RSSI leaves the signal stamp as it was.
void DorsRouter::update_ble_stamps(const transport::TransportMetrics& m, const core::Message& message, UtcNanos now) {
  if (m.rssi_dbm) {
    if (*m.rssi_dbm > config_.poor_signal_rssi_dbm) {
      ble_poor_signal_since_.reset();
    } else if (!ble_poor_signal_since_) {
      ble_poor_signal_since_ = now;
    }
  }

  const std::uint64_t threshold = config_.congestion_queue_threshold;
  const std::uint64_t queue = m.queued_messages;
  const float queue_mean = window_mean(history_[slot(TransportType::Ble)]->queue_depth).value_or(0.0F);
  if (threshold == 0) {
    if (queue != 0) {
      if (!ble_congested_since_) ble_congested_since_ = now;
    } else {
      ble_congested_since_.reset();
    }
  } else if (queue >= threshold || queue_mean >= static_cast<float>(threshold)) {
    if (!ble_congested_since_) ble_congested_since_ = now;
  } else {
    // Congestion starts at the threshold but ends lower, so a queue hovering around the threshold
    // does not restart the clock. With 50 and a ratio of 0.5, a stamp set at 50 survives a queue
    // of 30 and clears once queue and mean are both 25 or less.
    const float release_level = std::ceil(static_cast<float>(threshold) * clamp01(config_.congestion_release_ratio));
    const std::uint64_t release = std::max<std::uint64_t>(1, saturating_cast<std::uint64_t>(release_level));
    if (queue <= release && queue_mean <= static_cast<float>(release)) ble_congested_since_.reset();
  }

  const std::uint8_t low_ttl = config_.low_ttl_threshold;
  // Unlike the other stamps, this one moves with each low message. With a threshold of 2, a ttl of
  // 2 refreshes it, 3 leaves it alone and 4 clears it.
  if (message.ttl <= low_ttl) {
    low_ttl_seen_at_ = now;
  } else if (message.ttl - 1 > low_ttl) {
    low_ttl_seen_at_.reset();
  }
}

std::optional<TransportType> DorsRouter::select_transport(const core::Message& message, const MetricsTable& table) {
  if (table.empty()) return std::nullopt;
  const UtcNanos now = clock_->now_unix_nanos();

  std::vector<RankedTransport> scored;
  scored.reserve(table.size());
  for (const auto& [kind, metrics] : table) {
    // The order matters: the stamps need the history that observe() creates, the score reads its
    // means, and the total must be recorded before the stability test below.
    observe(kind, metrics, now);
    if (kind == TransportType::Ble) update_ble_stamps(metrics, message, now);
    const float total = score_transport(kind, message, metrics).total;
    record_score(kind, total, now);
    scored.push_back({kind, total});
  }
  // Highest first; equal totals keep their order.
  for (std::size_t i = 1; i < scored.size(); ++i) {
    for (std::size_t j = i; j > 0 && scored[j].total > scored[j - 1].total; --j) std::swap(scored[j], scored[j - 1]);
  }

  const RankedTransport best = *choose_best(scored);
  const std::optional<TransportType> current = current_;
  if (log::enabled()) {
    log::debug(kLogTarget, "DORS scored transports",
               {{"scores", format_scores(scored)},
                kind_field("best", best.kind),
                kind_field("previous", current),
                {"prefer_online", config_.prefer_online ? "true" : "false"}});
  }

  if (!current) return switch_to(current, best.kind, best.total, now);
  const auto held = std::find_if(scored.begin(), scored.end(),
                                 [&](const RankedTransport& e) { return e.kind == *current; });
  if (held == scored.end()) {
    log::debug(kLogTarget, "DORS: current transport unavailable, switching immediately",
               {kind_field("lost", *current), kind_field("fallback", best.kind)});
    return switch_to(current, best.kind, best.total, now);
  }
  if (*current == best.kind) return current;

  const float current_score = held->total;
  auto blocked_fields = [&] {
    return std::vector<log::Field>{kind_field("current", *current), score_field("current_score", current_score),
                                   kind_field("candidate", best.kind), score_field("candidate_score", best.total)};
  };

  // A total below 0 means demoted Internet. The candidate's lead is then far beyond the margin,
  // but the cooldown could still hold the link, so this move skips the gates.
  if (current_score < 0.0F && best.total >= 0.0F) {
    log::debug(kLogTarget, "DORS: leaving demoted Internet fallback for an available mesh transport (bypassing cooldown)",
               blocked_fields());
    return switch_to(current, best.kind, best.total, now);
  }

  bool move = false;
  if (forced_move_due(*current, now)) {
    // A failing link loses the protection of hysteresis, cooldown and stability, but the candidate
    // must still score above 10, so traffic does not move to a link that is worth little.
    move = best.total > 10.0F;
  } else {
    // With a margin of 15, 60 against 72 holds, while 60 against 76 goes on to the cooldown. That
    // counts whole seconds, so 19.9 s of 20 still holds, as does a clock set back before the last
    // switch.
    const bool hold = current_score >= best.total || best.total - current_score < config_.hysteresis_margin ||
                      (last_switch_at_ && whole_secs_between(*last_switch_at_, now) <
                                              static_cast<std::int64_t>(config_.switch_cooldown_secs));
    move = !hold && stability_confirms(best.kind, *current, now);
  }
  if (move) return switch_to(current, best.kind, best.total, now);
  log::debug(kLogTarget, "DORS: switch blocked by hysteresis/cooldown/stability", blocked_fields());
  return current;
}

bool DorsRouter::forced_move_due(TransportType current, UtcNanos now) const {
  if (consecutive_failures(current) >= config_.failure_threshold) return true;
  if (low_success(history(current), config_)) return true;
  if (current != TransportType::Ble) return false;
  const auto& ble = last_metrics_[slot(TransportType::Ble)];
  if (!ble || !ble->first.rssi_dbm || *ble->first.rssi_dbm > kForcedMoveRssiDbm) return false;
  // The stamp dates from the configured poor level, not from the fixed level checked above: with
  // the defaults, 15 s at -86 followed by 5 s at -91 make up the required 20. A missing stamp
  // counts as 0 s.
  const std::int64_t poor_for = ble_poor_signal_since_ ? whole_secs_between(*ble_poor_signal_since_, now) : 0;
  const std::uint64_t required = saturating_mul(config_.poor_signal_secs, std::uint64_t{2});
  return poor_for >= 0 && static_cast<std::uint64_t>(poor_for) >= required;
}

// Requires the lead to have lasted, at half the margin: with 15, window means of 70 and 63 differ
// by 7, under the 7.5 needed, however far ahead the candidate is this round. select_transport()
// has already recorded this round's totals with the same time, so both means include them.
bool DorsRouter::stability_confirms(TransportType best, TransportType current, UtcNanos now) const {
  const UtcNanos cutoff = secs_before(now, config_.stability_window_secs);
  const std::optional<float> best_mean = mean(scores_since(best, cutoff));
  const std::optional<float> current_mean = mean(scores_since(current, cutoff));
  if (!best_mean || !current_mean) return true;
  return *best_mean - *current_mean >= config_.hysteresis_margin / 2.0F;
}

std::optional<TransportType> DorsRouter::switch_to(std::optional<TransportType> from, TransportType to, float score,
                                                   UtcNanos now) {
  log::debug(kLogTarget, "DORS: transport switched",
             {kind_field("from", from), kind_field("to", to), score_field("score", score)});
  last_switch_at_ = now;
  current_ = to;
  return to;
}

void DorsRouter::override_current(TransportType kind) {
  // Logged before the assignment, while current_ still names the previous link.
  log::debug(kLogTarget, "DORS: current transport overridden by fallback",
             {kind_field("previous", current_), kind_field("new", kind)});
  current_ = kind;
  last_switch_at_ = clock_->now_unix_nanos();
}

EscalationVerdict DorsRouter::evaluate_escalation() const {
  const UtcNanos now = clock_->now_unix_nanos();
  EscalationVerdict verdict;
  const auto& ble = last_metrics_[slot(TransportType::Ble)];
  // The level comes from the last BLE metrics, and a missing one does not block. The reason is
  // worked out even when blocked, so a caller here sees both; the two methods below let the block
  // win.
  if (ble && ble->first.battery_level && *ble->first.battery_level < config_.escalation_min_battery_percent &&
      !ble->first.is_charging) {
    verdict.battery_block = true;
  }
  const LinkHistory* past = history(TransportType::Ble);
  const auto& failures = consecutive_failures_[slot(TransportType::Ble)];
  if (failures && *failures >= config_.failure_threshold) {
    verdict.reason = EscalationReason::RetryThreshold;
  } else if (ble_poor_signal_since_ && at_least_secs_passed(*ble_poor_signal_since_, now, config_.poor_signal_secs)) {
    verdict.reason = EscalationReason::PoorSignal;
  } else if (ble_congested_since_ && at_least_secs_passed(*ble_congested_since_, now, config_.congestion_secs) &&
             past != nullptr && !past->queue_depth.empty() &&
             *window_mean(past->queue_depth) >=
                 static_cast<float>(std::max<std::uint64_t>(config_.congestion_queue_threshold, 1))) {
    // The mean is tested beside the stamp because the stamp survives down to the release level:
    // with 50 and 0.5, a mean of 30 can keep the stamp but gives no reason to move.
    verdict.reason = EscalationReason::Congestion;
  } else if (low_ttl_seen_at_ && at_most_secs_passed(*low_ttl_seen_at_, now, config_.low_ttl_window_secs)) {
    verdict.reason = EscalationReason::LowTtl;
  } else if (low_success(past, config_)) {
    verdict.reason = EscalationReason::LowSuccessRate;
  }
  return verdict;
}

bool DorsRouter::should_escalate_to_wifi() const {
  const EscalationVerdict verdict = evaluate_escalation();
  return verdict.reason.has_value() && !verdict.battery_block;
}

std::optional<EscalationReason> DorsRouter::escalation_reason() const {
  const EscalationVerdict verdict = evaluate_escalation();
  if (verdict.battery_block) return std::nullopt;
  return verdict.reason;
}

}  // namespace velkor::transport::router

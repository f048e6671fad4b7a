/*
 * Turns a link's metrics, its history and the message into one total, and ranks links by it.
 * score_transport() computes seven terms on a 0 to 100 scale, weighs them with the link's profile
 * and adds the bonuses; score_all() and score_all_detailed() run it over the table and sort the
 * results. None of this changes the router, so select_transport() has to observe new metrics
 * before scoring if the window means are to reflect them.
 */
#include <algorithm>
#include <cmath>

#include "transport/router/dors_profile.h"
#include "transport/router/dors_router.h"

namespace velkor::transport::router {

using transport::TransportMetrics;

namespace {

// The RSSI curve: -50 and above 100, -70 → 70, -85 → 40, -100 and below 0.
float signal_from_rssi(float r) {
  if (r >= -50.0F) return 100.0F;
  // At -60 this gives 10 * 30 / 20 + 70 = 85; at -80 the next line gives 5 * 30 / 15 + 40 = 50.
  if (r >= -70.0F) return (r + 70.0F) * 30.0F / 20.0F + 70.0F;
  if (r >= -85.0F) return (r + 85.0F) * 30.0F / 15.0F + 40.0F;
  return std::max(0.0F, r + 100.0F) * 40.0F / 15.0F;
}

std::optional<float> metrics_success_rate(const TransportMetrics& m) {
  // A reported rate wins over the counts. With neither, the result is none rather than 0, so the
  // caller can turn to history or a default instead of treating an unused link as a failing one.
  if (m.success_rate) return clamp01(*m.success_rate);
  const std::uint64_t outcomes = std::uint64_t{m.success_count} + m.failure_count;
  if (outcomes != 0) return static_cast<float>(m.success_count) / static_cast<float>(outcomes);
  return std::nullopt;
}

std::optional<float> metrics_failure_rate(const TransportMetrics& m) {
  if (m.failure_rate) return clamp01(*m.failure_rate);
  const std::uint64_t outcomes = std::uint64_t{m.success_count} + m.failure_count;
  if (outcomes != 0) return static_cast<float>(m.failure_count) / static_cast<float>(outcomes);
  return std::nullopt;
}

// Takes off the energy cost, at most 40 points, then adjusts for the battery. Off the charger and
// at or below the low mark, a power-hungry link is scaled by level / low: Nostr starts at 55, a
// cost of 0.1 leaves 45, and level 10 against a mark of 20 halves that to 22.5. Other links gain
// there instead: Reticulum at level 10 rises from 75 to 93.
float energy_term(const DorsProfile& profile, const TransportMetrics& m, const DorsConfig& config) {
  float e = profile.energy_base;
  if (m.energy_cost) e = std::max(0.0F, e - std::min(40.0F, std::max(0.0F, *m.energy_cost * 100.0F)));
  if (m.battery_level) {
    const float level = static_cast<float>(std::min<std::uint8_t>(*m.battery_level, 100));
    const float low = static_cast<float>(std::max<std::uint8_t>(config.low_battery_percent, 1));
    if (m.is_charging) {
      e = std::min(100.0F, e + 10.0F);
    } else if (level > low) {
      if (profile.power_hungry) e = std::max(0.0F, e - 15.0F * std::max(0.0F, 1.0F - level / 100.0F));
    } else if (profile.power_hungry) {
      e = std::max(0.0F, e * (1.0F - (low - level) / low));
    } else {
      e = std::min(100.0F, std::max(0.0F, e + 20.0F * (1.0F - level / 100.0F)));
    }
  } else if (m.is_charging) {
    e = std::min(100.0F, e + 5.0F);
  }
  if (m.extended_scoring && profile.extended_energy_bias != 0.0F) {
    e = std::min(100.0F, std::max(0.0F, e + profile.extended_energy_bias));
  }
  return std::min(100.0F, std::max(0.0F, e));
}

// A queue of 25 against a reference of 50 gives 50, and a failure rate of 0.2 takes that to 30.
// Under extended scoring, a load level of 6 against 4 then cuts it by 0.4 * 0.5, to 24. The
// failure rate costs at most 40 points, the load at most 60 percent.
float backlog_term(float queue, float reference, const TransportMetrics& m, const DorsConfig& config) {
  float b = clamp01(1.0F - std::min(1.5F, queue / reference)) * 100.0F;
  if (auto failure = metrics_failure_rate(m)) b = std::max(0.0F, b - std::min(40.0F, std::max(0.0F, *failure * 100.0F)));
  if (m.extended_scoring) {
    const float ref = static_cast<float>(std::max<std::uint8_t>(config.load_level_reference, 1));
    const float load = static_cast<float>(m.load_level);
    if (load > ref) {
      b = std::max(0.0F, b * (1.0F - 0.4F * std::min(1.5F, (load - ref) / ref)));
    } else {
      b = std::min(100.0F, b + 5.0F);
    }
  }
  return std::min(100.0F, std::max(0.0F, b));
}

// Insertion sort: a comparator that falls back to the rank for NaN totals
// is not a strict weak order, so std::sort must not see it.
template <typename T, typename Before>
void insertion_sort(std::vector<T>& list, Before before) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    for (std::size_t j = i; j > 0 && before(list[j], list[j - 1]); --j) std::swap(list[j], list[j - 1]);
  }
}

template <typename T>
bool higher_total_then_rank(const T& a, const T& b) {
  if (a.total > b.total) return true;
  if (a.total < b.total) return false;
  return transport_rank(a.kind) < transport_rank(b.kind);
}

}  // namespace

int transport_rank(TransportType kind) {
  switch (kind) {
    case TransportType::Internet:
      return 0;
    case TransportType::WifiDirect:
      return 1;
    case TransportType::Ble:
      return 2;
    case TransportType::Reticulum:
      return 3;
    case TransportType::Nostr:
      return 4;
  }
  return 4;
}

void sort_by_total_then_rank(std::vector<RankedTransport>& list) {
  insertion_sort(list, higher_total_then_rank<RankedTransport>);
}

std::optional<RankedTransport> choose_best(const std::vector<RankedTransport>& list) {
  if (list.empty()) return std::nullopt;
  std::optional<float> highest;
  for (const RankedTransport& entry : list) {
    if (std::isfinite(entry.total) && (!highest || entry.total > *highest)) highest = entry.total;
  }
  const RankedTransport* best = nullptr;
  for (const RankedTransport& entry : list) {
    // Measuring each entry against the same highest total keeps the result independent of list
    // order, which pairwise tolerances would not. With Internet at 70.000 and BLE at 70.008,
    // Internet wins by rank. The entry that set the highest passes its own test, so best is set on
    // return.
    if (highest && !(std::isfinite(entry.total) && *highest - entry.total <= 0.01F)) continue;
    if (best == nullptr || transport_rank(entry.kind) < transport_rank(best->kind)) best = &entry;
  }
  return *best;
}

TransportScore DorsRouter::score_transport(TransportType kind, const core::Message& message,
                                           const TransportMetrics& m) const {
  const DorsProfile& profile = dors_profile(kind);
  const LinkHistory* past = history(kind);
  TransportScore s;
  s.kind = kind;

  if (profile.fixed_signal) {
    s.signal = *profile.fixed_signal;
  } else {
    std::optional<float> rssi;
    if (m.rssi_dbm) {
      rssi = static_cast<float>(*m.rssi_dbm);
    } else if (past) {
      rssi = window_mean(past->rssi);
    }
    s.signal = rssi ? signal_from_rssi(*rssi) : 50.0F;
  }

  s.hop_budget = 100.0F;
  // Both must be above 0, which also keeps the division defined. A ttl of 8 after 2 hops leaves
  // 75; more hops than ttl give 0.
  if (message.hop_count > 0 && message.ttl > 0) {
    const float ttl = static_cast<float>(message.ttl);
    s.hop_budget = std::max(0.0F, (ttl - static_cast<float>(message.hop_count)) / ttl * 100.0F);
  }

  if (m.bandwidth_bps) {
    s.bandwidth = std::min(100.0F, static_cast<float>(*m.bandwidth_bps) / profile.bandwidth_reference * 100.0F);
  } else {
    s.bandwidth = config_.prefer_online ? profile.bandwidth_default_online : profile.bandwidth_default;
  }

  // Queue and congestion take the window mean before the current reading, the reverse of signal
  // and delivery, so a single spike weighs less.
  std::optional<float> queue_mean = past ? window_mean(past->queue_depth) : std::nullopt;
  const float queue = queue_mean ? *queue_mean : static_cast<float>(m.queued_messages);
  const float reference = static_cast<float>(std::max<std::uint64_t>(config_.congestion_queue_threshold, 1));
  std::optional<float> congestion_mean = past ? window_mean(past->congestion) : std::nullopt;
  const float load = congestion_mean ? *congestion_mean : m.congestion;

  // Load 0.2 with a queue of 25 against 50 gives 80 - 15 = 65; the queue costs at most 30 points.
  s.headroom = std::max(0.0F, (1.0F - clamp01(load)) * 100.0F - 30.0F * std::min(1.0F, queue / reference));
  s.energy = energy_term(profile, m, config_);

  std::optional<float> success = metrics_success_rate(m);
  if (!success && past) success = window_mean(past->success);
  s.delivery = std::min(100.0F, clamp01(success.value_or(0.85F)) * 100.0F);

  s.backlog = backlog_term(queue, reference, m, config_);

  float preference = 0.0F;
  bool preference_matched = false;
  if (auto it = message.metadata.find("transport_preference"); it != message.metadata.end() && it->second == "internet") {
    preference = profile.internet_preference_bonus;
    preference_matched = true;
  }
  // The order must match the weights in DorsProfile, since the two arrays are paired by index.
  const std::array<float, 7> terms{s.signal, s.hop_budget, s.bandwidth, s.headroom, s.energy, s.delivery, s.backlog};
  float weighted = 0.0F;
  for (std::size_t i = 0; i < terms.size(); ++i) weighted += profile.weights[i] * terms[i];
  const float bonus = config_.prefer_online ? profile.base_bonus_online : profile.base_bonus;
  s.total = std::max(0.0F, bonus + preference + weighted);
  // Applied after the floor at 0, so a negative total marks a demoted Internet link and nothing
  // else; select_transport() relies on that sign. A total of 72 becomes -9928, which still wins
  // when Internet is the sole link available.
  if (kind == TransportType::Internet && !config_.prefer_online && !preference_matched) s.total -= 10000.0F;
  return s;
}

std::vector<RankedTransport> DorsRouter::score_all(const core::Message& message, const MetricsTable& table) const {
  std::vector<RankedTransport> list;
  list.reserve(table.size());
  for (const auto& [kind, metrics] : table) list.push_back({kind, score_transport(kind, message, metrics).total});
  sort_by_total_then_rank(list);
  return list;
}

std::vector<TransportScore> DorsRouter::score_all_detailed(const core::Message& message,
                                                           const MetricsTable& table) const {
  std::vector<TransportScore> list;
  list.reserve(table.size());
  for (const auto& [kind, metrics] : table) list.push_back(score_transport(kind, message, metrics));
  insertion_sort(list, higher_total_then_rank<TransportScore>);
  return list;
}

std::vector<TransportScore> DorsRouter::reported_scores(const std::optional<std::vector<TransportScore>>& detailed,
                                                        bool telemetry_details) {
  if (!detailed || !telemetry_details) return {};
  // Works on a copy and keeps the order of the raw totals.
  std::vector<TransportScore> reported = *detailed;
  for (TransportScore& s : reported) s.total = normalized_score(s.total);
  return reported;
}

}  // namespace velkor::transport::router

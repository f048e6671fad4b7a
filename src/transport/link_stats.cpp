/*
 * Folds delivery outcomes into moving averages and two counts, halving both counts together so
 * that their ratio roughly holds while newer outcomes weigh more.
 */
#include "transport/link_stats.h"

#include "platform/base/arith.h"

namespace velkor::transport {

void LinkStats::record_success(std::uint32_t latency_ms, std::uint8_t hops) {
  acked = saturating_add(acked, std::uint32_t{1});
  const auto latency = static_cast<float>(latency_ms);
  latency_avg = latency_avg ? 0.3F * latency + 0.7F * *latency_avg : latency;
  const auto hop = static_cast<float>(hops);
  hop_avg = hop_avg ? 0.2F * hop + 0.8F * *hop_avg : hop;
  halve_past_window();
}

void LinkStats::record_failure() {
  failed = saturating_add(failed, std::uint32_t{1});
  halve_past_window();
}

void LinkStats::halve_past_window() {
  // 9000 acked and 1001 failed sum to 10001 and become 4500 and 500.
  if (saturating_add(acked, failed) > kOutcomeWindow) {
    acked /= 2;
    failed /= 2;
  }
}

}  // namespace velkor::transport

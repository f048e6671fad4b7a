/*
 * Trims unfinished assemblies before table_ keeps them, hands them back only for a matching count,
 * and drops them past a horizon summed once from the default retry settings.
 */
#include "transport/ble/kept_fragments.h"

#include "protocol/protocol_config.h"
#include "reliability/retry_queue.h"

namespace velkor::transport::ble {

std::uint64_t kept_fragments_horizon_nanos() {
  static const std::uint64_t horizon = [] {
    const protocol::AckConfig ack;
    const protocol::RetryConfig retry;
    std::uint64_t millis = 0;
    for (std::uint32_t attempt = 0; attempt < retry.max_retries; ++attempt) {
      millis += ack.default_timeout_ms + reliability::retry_delay_ms(retry, attempt);
    }
    return millis * 1'000'000;
  }();
  return horizon;
}

void KeptFragments::keep(std::string id, Kept kept) {
  // Has to precede the table's keep(), which reads heap_bytes() to fix the entry's cost.
  kept.fragments.shrink();
  table_.keep(std::move(id), std::move(kept));
}

std::optional<KeptFragments::Kept> KeptFragments::take(std::string_view id, std::uint16_t count) {
  const Kept* held = table_.find(id);
  // A differing count leaves the entry in the table.
  if (held == nullptr || held->fragments.count() != count) return std::nullopt;
  return table_.take(id);
}

void KeptFragments::drop_stale(platform::time::Instant now) {
  table_.drop_stale(now, kept_fragments_horizon_nanos());
}

}  // namespace velkor::transport::ble

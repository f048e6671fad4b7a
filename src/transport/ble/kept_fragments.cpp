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

void KeptFragments::keep(std::string id, const Kept& kept) {
  table_.keep(std::move(id), Entry{.count = kept.count,
                                   .held = HeldFragments(kept.fragments),
                                   .last_fragment_at = kept.last_fragment_at});
}

std::optional<KeptFragments::Kept> KeptFragments::take(std::string_view id, std::uint16_t count) {
  const Entry* held = table_.find(id);
  if (held == nullptr || held->count != count) return std::nullopt;
  std::optional<Entry> entry = table_.take(id);
  return Kept{.count = entry->count,
              .fragments = entry->held.payloads(),
              .total_bytes = entry->held.joined().size(),
              .last_fragment_at = entry->last_fragment_at};
}

void KeptFragments::drop_stale(platform::time::Instant now) {
  table_.drop_stale(now, kept_fragments_horizon_nanos());
}

}  // namespace velkor::transport::ble

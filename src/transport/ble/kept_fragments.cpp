#include "transport/ble/kept_fragments.h"

#include <algorithm>

#include "protocol/protocol_config.h"
#include "reliability/retry_queue.h"
#include "transport/ble/send_marks.h"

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

void KeptFragments::erase(Table::iterator it) {
  bytes_ -= it->second.total_bytes;
  kept_.erase(it);
}

void KeptFragments::keep(std::string id, Kept kept) {
  forget(id);
  if (kept.total_bytes > limits_.entry_bytes || kept.total_bytes > limits_.bytes) return;
  while (!kept_.empty() && (kept_.size() >= limits_.entries || bytes_ + kept.total_bytes > limits_.bytes)) {
    erase(std::ranges::min_element(kept_, {}, [](const auto& entry) { return entry.second.last_fragment_at; }));
  }
  bytes_ += kept.total_bytes;
  kept_.emplace(std::move(id), std::move(kept));
}

std::optional<KeptFragments::Kept> KeptFragments::take(std::string_view id, std::uint16_t count) {
  const auto it = kept_.find(id);
  if (it == kept_.end() || it->second.count != count) return std::nullopt;
  Kept kept = std::move(it->second);
  erase(it);
  return kept;
}

const KeptFragments::Kept* KeptFragments::find(std::string_view id) const {
  const auto it = kept_.find(id);
  return it == kept_.end() ? nullptr : &it->second;
}

std::optional<std::string> KeptFragments::find_other_send(std::string_view id) const {
  const std::string_view message_id = unmarked_id(id);
  const Table::value_type* latest = nullptr;
  for (auto it = kept_.lower_bound(message_id); it != kept_.end() && it->first.starts_with(message_id); ++it) {
    if (it->first == id || unmarked_id(it->first) != message_id) continue;
    if (latest == nullptr || it->second.last_fragment_at > latest->second.last_fragment_at) latest = &*it;
  }
  if (latest == nullptr) return std::nullopt;
  return latest->first;
}

void KeptFragments::refresh(std::string_view id, platform::time::Instant at) {
  if (const auto it = kept_.find(id); it != kept_.end()) it->second.last_fragment_at = at;
}

void KeptFragments::forget(std::string_view id) {
  if (const auto it = kept_.find(id); it != kept_.end()) erase(it);
}

void KeptFragments::drop_stale(platform::time::Instant now) {
  const std::uint64_t horizon = kept_fragments_horizon_nanos();
  for (auto it = kept_.begin(); it != kept_.end();) {
    const auto next = std::next(it);
    if (now.nanos_since(it->second.last_fragment_at) > horizon) erase(it);
    it = next;
  }
}

void KeptFragments::clear() {
  kept_.clear();
  bytes_ = 0;
}

}  // namespace velkor::transport::ble

/*
 * Keeps a bounded, time-limited register of sent connection requests. Each call that depends on
 * age gets the current time from the caller, and there is no timer: expired records leave when a
 * new one is recorded or when they are taken or removed.
 */
#include "delivery/sent_connection_requests.h"

#include <algorithm>
#include <utility>

namespace velkor::delivery {

bool SentConnectionRequests::expired(const SentConnectionRequest& request, platform::time::Instant now) {
  constexpr std::uint64_t kLifetimeNanos = kSentConnectionRequestLifetimeSecs * 1'000'000'000;
  // The limit is 1.8e12 ns, and the comparison is strict, so a record of exactly that age is still
  // valid.
  return now.nanos_since(request.sent_at) > kLifetimeNanos;
}

void SentConnectionRequests::record(std::string message_id, std::string recipient, platform::time::Instant now) {
  // Clearing expired records first means a valid one is evicted only if the register is still
  // full.
  std::erase_if(records_, [&](const auto& record) { return expired(record.second, now); });
  if (records_.size() >= kMaxSentConnectionRequests) {
    const auto oldest = std::ranges::min_element(
        records_, [](const auto& a, const auto& b) { return a.second.sent_at < b.second.sent_at; });
    records_.erase(oldest);
  }
  records_.insert_or_assign(std::move(message_id),
                            SentConnectionRequest{.recipient = std::move(recipient), .sent_at = now});
}

std::optional<std::string> SentConnectionRequests::take(std::string_view message_id, platform::time::Instant now) {
  const auto it = records_.find(message_id);
  if (it == records_.end()) return std::nullopt;
  // Taken out before the age check, so an expired record is removed as well.
  auto node = records_.extract(it);
  if (expired(node.mapped(), now)) return std::nullopt;
  return std::move(node.mapped().recipient);
}

bool SentConnectionRequests::remove(std::string_view message_id) {
  const auto it = records_.find(message_id);
  if (it == records_.end()) return false;
  records_.erase(it);
  return true;
}

std::size_t SentConnectionRequests::remove_recipient(std::string_view recipient) {
  return std::erase_if(records_, [&](const auto& record) { return record.second.recipient == recipient; });
}

const SentConnectionRequest* SentConnectionRequests::find(std::string_view message_id) const {
  const auto it = records_.find(message_id);
  // The age is not checked here. The pointer is valid only until that record is erased.
  return it == records_.end() ? nullptr : &it->second;
}

}  // namespace velkor::delivery

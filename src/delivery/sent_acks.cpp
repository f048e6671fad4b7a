#include "delivery/sent_acks.h"

#include <utility>

namespace velkor::delivery {

std::optional<AckIdentity> SentAcks::find(const AckedFrom& from) const {
  const auto it = sent_.find(from.ack_for);
  if (it == sent_.end() || it->second.from != from) return std::nullopt;
  return it->second.identity;
}

void SentAcks::remember(AckedFrom from, AckIdentity identity) {
  if (const auto it = sent_.find(from.ack_for); it != sent_.end()) {
    it->second = Sent{.from = std::move(from), .identity = identity};
    return;
  }
  if (sent_.size() >= kMaxSentAcks) {
    sent_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(from.ack_for);
  std::string key = from.ack_for;
  sent_.emplace(std::move(key), Sent{.from = std::move(from), .identity = identity});
}

}  // namespace velkor::delivery

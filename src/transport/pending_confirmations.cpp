/*
 * Removes handed-out frames from the table one by one, by age or all together, and tells the
 * caller what was removed so it can do the counting.
 */
#include "transport/pending_confirmations.h"

namespace velkor::transport {

bool PendingConfirmations::settle(std::string_view message_id) {
  const auto it = entries_.find(message_id);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::uint64_t PendingConfirmations::expire(platform::time::Instant now, std::uint64_t timeout_nanos, bool inclusive) {
  std::uint64_t expired = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const std::uint64_t age = now.nanos_since(it->second);
    // With a timeout of 30, an entry aged 30 goes only when inclusive; at 31 it goes either way.
    if (inclusive ? age >= timeout_nanos : age > timeout_nanos) {
      it = entries_.erase(it);
      ++expired;
    } else {
      ++it;
    }
  }
  return expired;
}

std::uint64_t PendingConfirmations::clear() {
  const std::uint64_t n = entries_.size();
  entries_.clear();
  return n;
}

}  // namespace velkor::transport

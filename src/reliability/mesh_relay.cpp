#include "reliability/mesh_relay.h"

#include <algorithm>

#include "platform/base/arith.h"

namespace velkor::reliability {

MeshRelayState::MeshRelayState(const protocol::MeshRelayConfig& config,
                               std::shared_ptr<const platform::time::Clock> clock)
    : seen(config.seen_capacity, config.seen_ttl_secs, clock),
      forward_bucket(RelayBudget::from_config(config, clock->now_monotonic())),
      forward_reserve(std::min(forward_bucket.capacity * 0.5F, 5.0F)) {}

bool MeshRelayState::take_forward_token(platform::time::Instant now) {
  forward_bucket.refill(now);
  if (forward_bucket.tokens < 1.0F) return false;
  forward_bucket.tokens = std::max(forward_bucket.tokens - 1.0F, 0.0F);
  return true;
}

bool MeshRelayState::evict_lower_priority(core::MessagePriority p, platform::time::Instant now) {
  auto pick = [&](bool only_waiting) {
    auto victim = forward_queue.end();
    for (auto it = forward_queue.begin(); it != forward_queue.end(); ++it) {
      if (it->message.priority >= p || (only_waiting && it->due_at <= now)) continue;
      if (victim == forward_queue.end() || it->message.priority < victim->message.priority) victim = it;
    }
    return victim;
  };
  auto victim = pick(true);
  if (victim == forward_queue.end()) victim = pick(false);
  if (victim == forward_queue.end()) return false;
  const std::string id = victim->message.id.to_string();
  forward_queue.erase(victim);
  seen.forget_seen(id);
  queue_evictions = saturating_add(queue_evictions, std::uint64_t{1});
  return true;
}

}  // namespace velkor::reliability

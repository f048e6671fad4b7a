#include "reliability/mesh_relay.h"

#include "platform/base/arith.h"

namespace velkor::reliability {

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

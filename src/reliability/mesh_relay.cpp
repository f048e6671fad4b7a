/*
 * Holds the token arithmetic and the queue eviction behind relaying. For onward copies,
 * forward_budget_allows only checks and spend_forward_tokens pays, so a caller pairs them;
 * take_forward_token checks and pays in one step and may use up the reserve. Evicting a queued
 * frame also changes the seen set, which keeps the two in step.
 */
#include "reliability/mesh_relay.h"

#include <algorithm>

#include "platform/base/arith.h"

namespace velkor::reliability {

// forward_reserve reads forward_bucket.capacity, so the bucket must stay declared before it. A
// burst of 20 reserves 5 tokens, a burst of 4 reserves 2. The clock must not be null, as it is
// read here.
MeshRelayState::MeshRelayState(const protocol::MeshRelayConfig& config,
                               std::shared_ptr<const platform::time::Clock> clock)
    : seen(config.seen_capacity, config.seen_ttl_secs, clock),
      forward_bucket(RelayBudget::from_config(config, clock->now_monotonic())),
      forward_reserve(std::min(forward_bucket.capacity * 0.5F, 5.0F)),
      peer_burst(config.peer_burst > 0.0F ? config.peer_burst : 0.0F),
      peer_rate_per_sec(config.peer_rate_per_sec > 0.0F ? config.peer_rate_per_sec : 0.0F) {}

bool MeshRelayState::take_forward_token(platform::time::Instant now) {
  forward_bucket.refill(now);
  if (forward_bucket.tokens < 1.0F) return false;
  forward_bucket.tokens = std::max(forward_bucket.tokens - 1.0F, 0.0F);
  return true;
}

bool MeshRelayState::rate_limit_allows(std::string_view peer, platform::time::Instant now) {
  auto bucket = peer_buckets.find(peer);
  if (bucket == peer_buckets.end()) {
    if (peer_buckets.size() >= kMaxPeerBuckets) {
      auto fullest = peer_buckets.end();
      for (auto it = peer_buckets.begin(); it != peer_buckets.end(); ++it) {
        // All buckets are brought to the same instant before their tokens are compared. Dropping
        // the fullest loses the least, since a returning peer starts full anyway, while a drained
        // peer keeps its limit.
        it->second.refill(now);
        if (fullest == peer_buckets.end() || it->second.tokens >= fullest->second.tokens) fullest = it;
      }
      peer_buckets.erase(fullest);
    }
    bucket = peer_buckets
                 .emplace(std::string(peer),
                          RelayBudget{.tokens = peer_burst, .capacity = peer_burst, .refill_rate = peer_rate_per_sec,
                                      .refilled_at = now})
                 .first;
  }
  bucket->second.refill(now);
  if (bucket->second.tokens < 1.0F) return false;
  bucket->second.tokens -= 1.0F;
  return true;
}

bool MeshRelayState::forward_budget_allows(RelayBudget& budget, platform::time::Instant now) {
  forward_bucket.refill(now);
  // With a reserve of 5, the bucket must hold 6 tokens. Returning before `budget` is refilled
  // loses nothing: its next refill covers the whole time.
  if (forward_bucket.tokens < forward_reserve + 1.0F) return false;
  budget.refill(now);
  return budget.tokens >= 1.0F;
}

void MeshRelayState::spend_forward_tokens(RelayBudget& budget) {
  forward_bucket.tokens = std::max(forward_bucket.tokens - 1.0F, 0.0F);
  budget.tokens = std::max(budget.tokens - 1.0F, 0.0F);
}

// The pointer leads into the queue, so it must not be kept across an eviction.
QueuedRelayFrame* MeshRelayState::queued_frame(const platform::codec::Uuid& id, std::string_view sender) {
  for (QueuedRelayFrame& frame : forward_queue) {
    if (frame.message.id == id && frame.message.sender == sender) return &frame;
  }
  return nullptr;
}

bool MeshRelayState::evict_lower_priority(core::MessagePriority p, platform::time::Instant now) {
  auto pick = [&](bool only_waiting) {
    auto victim = forward_queue.end();
    for (auto it = forward_queue.begin(); it != forward_queue.end(); ++it) {
      if (it->message.priority >= p || (only_waiting && it->due_at <= now)) continue;
      // The strict comparison keeps the frame nearest the front among equal priorities.
      if (victim == forward_queue.end() || it->message.priority < victim->message.priority) victim = it;
    }
    return victim;
  };
  auto victim = pick(true);
  if (victim == forward_queue.end()) victim = pick(false);
  if (victim == forward_queue.end()) return false;
  // Taken before the erase, which destroys the message it is built from.
  const SeenKey key = SeenKey::of(victim->message);
  forward_queue.erase(victim);
  seen.forget_seen(key);
  queue_evictions = saturating_add(queue_evictions, std::uint64_t{1});
  return true;
}

}  // namespace velkor::reliability

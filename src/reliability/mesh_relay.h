// MeshRelayState: what keeps relaying bounded: the seen set of relayed
// frame ids, the forwarding queue with its full-queue rule (a newcomer may
// displace only a strictly lower-priority frame, preferring one not yet
// due), the per-peer admission buckets and the global forwarding bucket
// that onward forwarding and neighbour carry spend together. Not
// internally locked; lives under the engine's protocol lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "platform/time/clock.h"
#include "protocol/protocol_config.h"
#include "reliability/relay_budget.h"
#include "reliability/relay_seen_set.h"

namespace velkor::reliability {

// A relayed frame waiting to be sent onward.
struct QueuedRelayFrame {
  core::Message message;
  std::vector<std::string> holders;                // peers known to hold the frame already
  std::optional<std::string> arrival_peer;         // the neighbour that handed it over, when the link proved it
  std::optional<std::string> custody_class;        // the message's "__custody" metadata value
  std::optional<std::string> redelivery_neighbor;  // set on a held frame queued for one neighbour
  platform::time::Instant due_at;                  // not sent on before this instant
};

// Running counters of relaying as reported to the host, saturating. The
// queue length and the seen set's duplicates are read where they live.
struct MeshRelayCounters {
  std::uint64_t frames_relayed = 0;
  std::uint64_t send_attempts = 0;
  std::uint64_t frames_queued = 0;
  std::uint64_t already_seen = 0;
  std::uint64_t neighbour_held = 0;  // dropped because a neighbour already holds them
  std::uint64_t peer_rate_limited = 0;
  std::uint64_t queue_full = 0;
  std::uint64_t budget_exhausted = 0;
  std::uint64_t expired = 0;
  std::uint64_t hop_limit_reached = 0;
  std::uint64_t ttl_clamped = 0;
};

// Adds one to a relay counter, saturating.
inline void count_one(std::uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}

struct MeshRelayState {
  // The seen set from the section's capacity and lifetime; the forwarding
  // bucket full at `burst`, refilled at `rate_per_sec` (negatives as 0).
  MeshRelayState(const protocol::MeshRelayConfig& config, std::shared_ptr<const platform::time::Clock> clock);

  // Makes room in a full forwarding queue for a frame of priority `p`: the
  // lowest-priority frame below `p` that is not yet due, else the lowest
  // below `p` at all, nearest the front among equals. The evicted frame is
  // forgotten by the seen set so a later copy is accepted. False (queue
  // unchanged) when every queued frame has priority `p` or higher.
  bool evict_lower_priority(core::MessagePriority p, platform::time::Instant now);

  // Takes one token from the forwarding bucket after refilling it to `now`;
  // false (nothing taken) when less than one token is left.
  bool take_forward_token(platform::time::Instant now);

  // Admission from one neighbour: takes a token from its bucket (created
  // full at `peer_burst` on first use) after refilling it to `now`; false
  // (nothing taken) when less than one is left. A new peer arriving while
  // more than kMaxPeerBuckets - 1 peers have buckets first evicts the
  // fullest bucket after refilling all.
  bool rate_limit_allows(std::string_view peer, platform::time::Instant now);
  void forget_peer_bucket(std::string_view peer) { peer_buckets.erase(std::string(peer)); }

  // Whether onward forwarding may send one more copy: the forwarding
  // bucket keeps its reserve plus one token for this device's own carry,
  // then the relay budget `budget` (the relay role's) needs a whole token.
  // Takes nothing.
  bool forward_budget_allows(RelayBudget& budget, platform::time::Instant now);
  // One copy sent onward: a token from each bucket, neither below 0.
  void spend_forward_tokens(RelayBudget& budget);

  // The queued frame of the message `id` from `sender`; nullptr when none
  // is queued.
  QueuedRelayFrame* queued_frame(const platform::codec::Uuid& id, std::string_view sender);

  RelaySeenSet seen;
  RelayBudget forward_bucket;
  // Tokens onward forwarding leaves in the bucket: min(burst × 0.5, 5).
  float forward_reserve = 0.0F;
  std::deque<QueuedRelayFrame> forward_queue;  // queue order
  std::uint64_t queue_evictions = 0;           // saturating
  std::uint64_t frames_requeued = 0;           // put back after a tick found no taker; saturating
  MeshRelayCounters counters;
  // Admission buckets by neighbour; each keeps the rate and burst it was
  // created with.
  std::map<std::string, RelayBudget, std::less<>> peer_buckets;
  float peer_burst = 0.0F;
  float peer_rate_per_sec = 0.0F;
};

// At most this many neighbours have an admission bucket.
inline constexpr std::size_t kMaxPeerBuckets = 256;

}  // namespace velkor::reliability

// The pending decryption queue: encrypted messages that arrived before a
// usable session with their sender wait here, one first-in-first-out list
// per sender, bounded by count, bytes and age, until the session exists.
// Not thread-safe: the engine's protocol lock serialises every call. Peer
// ids passed in must not point into text the queue holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/time/clock.h"
#include "protocol/decryption_queue/pending_decrypt_entry.h"
#include "protocol/protocol_config.h"

namespace velkor::protocol {

// How many expired messages an enqueue clears on its way in.
inline constexpr std::size_t kEnqueueExpiryLimit = 64;

// One position in the arrival order across all peers. A reference whose
// sequence is no longer live is left behind and skipped later.
struct GlobalOrderRef {
  std::string peer;
  std::string message_id;
  std::uint64_t sequence = 0;
};

// Counters only grow (saturating) during the queue's life.
struct DecryptionQueueCounters {
  std::uint64_t enqueue_calls = 0;
  std::uint64_t evictions = 0;       // oldest-first evictions and expirations
  std::uint64_t overflow_drops = 0;  // both policies
  std::uint64_t expirations = 0;
  std::uint64_t eviction_failures = 0;
  std::uint64_t invariant_violations = 0;
};

class DecryptionQueue {
 public:
  // Enqueue times and drains read the clock's wall-clock time.
  explicit DecryptionQueue(std::shared_ptr<const platform::time::Clock> clock);

  // Parks `message` from `peer`. Before anything else the peer's expired
  // entries and up to kEnqueueExpiryLimit expired entries overall are
  // dropped. A message id the peer already holds is neither queued nor
  // refused. A restored message passes the time its record was first
  // written (`first_received_at_ms`), so that restarts do not renew its age;
  // a time later than now counts as now.
  EnqueueResult enqueue(const PendingQueueConfig& config, std::string_view peer, core::Message message,
                        std::uint8_t received_via, std::optional<std::int64_t> first_received_at_ms = std::nullopt);

  // Takes all of the peer's entries out, oldest first. Entries that expired
  // by now are dropped and not returned (the caller that needs them runs
  // expire_peer just before).
  std::vector<PendingDecryptEntry> drain_for_peer(const PendingQueueConfig& config, std::string_view peer);

  // Drops the peer's entries that are at least pending_ttl_ms old at `now`.
  std::vector<DroppedPendingEntry> expire_peer(const PendingQueueConfig& config, std::string_view peer,
                                               std::int64_t now_unix_nanos);

  // Drops expired entries across all peers, oldest first, at most `limit`;
  // the rest wait for the next call.
  std::vector<DroppedPendingEntry> expire_all(const PendingQueueConfig& config, std::int64_t now_unix_nanos,
                                              std::size_t limit);

  std::uint64_t total_count() const { return total_count_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  // Copies of the totals published after every operation.
  std::uint64_t count_gauge() const { return count_gauge_; }
  std::uint64_t bytes_gauge() const { return bytes_gauge_; }

  // A peer without entries has no list, no byte sum and no limit-hit count.
  std::size_t peers_held() const { return peers_.size(); }
  const std::deque<PendingDecryptEntry>* entries(std::string_view peer) const;
  std::uint64_t peer_bytes(std::string_view peer) const;
  std::optional<std::uint64_t> peer_count(std::string_view peer) const;
  std::optional<std::uint64_t> limit_hits(std::string_view peer) const;

  const std::deque<GlobalOrderRef>& global_order() const { return global_order_; }
  std::size_t live_count() const { return live_.size(); }
  bool is_live(std::uint64_t sequence) const { return live_.contains(sequence); }
  std::uint64_t next_sequence() const { return next_sequence_; }

  const DecryptionQueueCounters& counters() const { return counters_; }
  // Drops counted under "reason:limit" ("overflow_drop_newest:per_peer").
  std::uint64_t drop_count(DropReason reason, DropLimit limit) const;
  std::map<std::string, std::uint64_t> drop_counters() const;

 private:
  friend struct DecryptionQueueTestAccess;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  struct PeerState {
    std::deque<PendingDecryptEntry> entries;  // oldest first, ascending sequence
    std::set<platform::codec::Uuid> ids;      // the message ids of `entries`
    std::uint64_t bytes = 0;
    std::uint64_t limit_hits = 0;
  };
  enum class Admission { Admit, Duplicate, Refuse };

  PeerState* find_peer(std::string_view peer);
  const PeerState* find_peer(std::string_view peer) const;
  std::uint64_t list_length(std::string_view peer) const;

  // Steps before the insert; on Refuse `limit` names the bound.
  Admission admit(const PendingQueueConfig& config, std::string_view peer, const core::Message& message,
                  const std::string& message_id, std::uint64_t size, std::vector<DroppedPendingEntry>& dropped,
                  DropLimit& limit);
  bool evict_peer_oldest(std::string_view peer, DropLimit limit, std::vector<DroppedPendingEntry>& dropped);
  bool evict_global_to_fit(const PendingQueueConfig& config, std::string_view peer, const std::string& message_id,
                           std::uint64_t size, DropLimit limit, std::vector<DroppedPendingEntry>& dropped);

  // Removing one entry keeps the live set, the totals and the peer's byte
  // sum in step; its global order reference is left for pruning.
  std::optional<PendingDecryptEntry> remove_entry(std::string_view peer, std::uint64_t sequence);
  static std::deque<PendingDecryptEntry>::iterator find_entry(PeerState& state, std::uint64_t sequence);
  PendingDecryptEntry take_entry(PeerState& state, std::deque<PendingDecryptEntry>::iterator pos);
  std::optional<PendingDecryptEntry> evict_global_oldest(DropLimit limit);
  void prune_global_order();
  void release_if_empty(std::string_view peer);
  void publish_gauges();

  void record_drop(DropReason reason, DropLimit limit, std::string_view peer, std::string_view message_id,
                   std::string_view policy);
  void report_eviction_failure(DropLimit limit, std::string_view peer, std::string_view message_id,
                               std::string_view detail);
  void note_limit_hit(std::string_view peer, std::uint64_t per_peer_limit);
  void check_invariants(std::string_view context);

  std::shared_ptr<const platform::time::Clock> clock_;
  std::unordered_map<std::string, PeerState, TextHash, std::equal_to<>> peers_;
  std::deque<GlobalOrderRef> global_order_;
  std::unordered_set<std::uint64_t> live_;
  std::uint64_t total_count_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t count_gauge_ = 0;
  std::uint64_t bytes_gauge_ = 0;
  std::uint64_t next_sequence_ = 0;
  std::size_t deferred_checks_ = 0;
  DecryptionQueueCounters counters_;
  std::array<std::array<std::uint64_t, 5>, 3> drop_counts_{};  // [reason][limit]
};

}  // namespace velkor::protocol

/*
 * Parks encrypted messages in per-peer lists and keeps three views of them in step: each peer's
 * list with its id set and byte sum, the arrival order across peers, and the set of live sequence
 * numbers. An enqueue first expires old entries, then lets admit refuse the message or make room
 * for it, then inserts and checks the bounds again. Removal goes through take_entry, except in
 * drain_for_peer, which takes a whole peer at once. Neither searches the arrival order: a
 * reference whose sequence has left the live set is dead, and prune_global_order drops it later.
 */
#include "protocol/decryption_queue/decryption_queue.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::protocol {

namespace log = platform::log;

namespace {


// Expiry sweeps that drop this many at once are worth a warning.
constexpr std::size_t kExpirySpike = 25;

// Dead references behind a long-lived oldest entry are dropped in one pass
// once they outnumber the live ones and this slack.
constexpr std::size_t kCompactionSlack = 1024;

// An entry expires at exactly its time-to-live: 1,000 ms becomes 1,000,000,000 ns, and an age
// equal to that counts. A clock that has stepped back gives age 0 instead of a huge one.
// Subtracting as unsigned keeps the result right even for the smallest int64 enqueue time, where a
// signed subtraction could overflow. The product saturates, so a huge time-to-live does not wrap
// into a short one.
bool is_expired(const PendingDecryptEntry& entry, std::int64_t now, std::uint64_t ttl_ms) {
  const std::uint64_t elapsed =
      now > entry.enqueued_at_unix_nanos
          ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(entry.enqueued_at_unix_nanos)
          : 0;
  return elapsed >= saturating_mul<std::uint64_t>(ttl_ms, 1'000'000);
}

// Converts stored milliseconds to nanoseconds without letting either extreme overflow. A negative
// overflow becomes the oldest time there is and a positive one becomes now; any other time in the
// future is cut to now by the final min.
std::int64_t restored_time(std::int64_t first_received_at_ms, std::int64_t now) {
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(first_received_at_ms, std::int64_t{1'000'000}, &nanos)) {
    nanos = first_received_at_ms < 0 ? std::numeric_limits<std::int64_t>::min() : now;
  }
  return std::min(nanos, now);
}

}  // namespace

DecryptionQueue::DecryptionQueue(std::shared_ptr<const platform::time::Clock> clock) : clock_(std::move(clock)) {}

EnqueueResult DecryptionQueue::enqueue(const PendingQueueConfig& config, std::string_view peer, core::Message message,
                                       std::uint8_t received_via, std::optional<std::int64_t> first_received_at_ms) {
  counters_.enqueue_calls = saturating_add<std::uint64_t>(counters_.enqueue_calls, 1);
  // The text is taken before the message is moved away, because the refusal and rollback paths
  // still need it for their reports.
  std::string message_id = message.id.to_string();
  const std::int64_t now = clock_->now_unix_nanos();

  EnqueueResult result;
  // Expiry runs before admission so that dead entries neither use up the limits nor make a fresh
  // copy of the same message id look like a duplicate. The peer goes first because the sweep over
  // all peers stops after its own quota.
  result.dropped = expire_peer(config, peer, now);
  for (auto& expired : expire_all(config, now, kEnqueueExpiryLimit)) result.dropped.push_back(std::move(expired));

  // Common exit after admission. Expiry, eviction or rollback may have emptied this peer's list,
  // so its state is released before the gauges are published.
  auto finish = [&] {
    release_if_empty(peer);
    publish_gauges();
    return std::move(result);
  };
  // Hands the message back to the caller in the result. The reason is OverflowDropNewest under
  // either policy, since it is the incoming message that is lost; the configured policy goes along
  // as a separate label.
  auto refuse = [&](DropLimit limit, core::Message refused) {
    record_drop(DropReason::OverflowDropNewest, limit, peer, message_id, variant_name(config.overflow_policy));
    result.refused = RefusedPendingMessage{std::move(refused), DropReason::OverflowDropNewest};
    return finish();
  };

  const std::uint64_t size = pending_message_size(message);
  DropLimit limit = DropLimit::PerPeer;
  switch (admit(config, peer, message, message_id, size, result.dropped, limit)) {
    // The id is already waiting, so nothing is recorded as dropped; the result still carries
    // whatever expired on the way in.
    case Admission::Duplicate:
      return finish();
    case Admission::Refuse:
      return refuse(limit, std::move(message));
    case Admission::Admit:
      break;
  }

  // Numbers are handed out after admission, so a refused message uses none, and each peer's list
  // stays in ascending order for the binary search in find_entry.
  const std::uint64_t sequence = next_sequence_;
  next_sequence_ = saturating_add<std::uint64_t>(next_sequence_, 1);
  // Looked up only now because a global eviction inside admit can release this very peer; a
  // pointer taken before it would dangle.
  PeerState* state = find_peer(peer);
  if (state == nullptr) state = &peers_.try_emplace(std::string(peer)).first->second;
  // The id is read here, before the message is moved into its entry below.
  state->ids.insert(message.id);
  state->entries.push_back(PendingDecryptEntry{
      .peer = std::string(peer),
      .message_id = message_id,
      .message = std::move(message),
      .enqueued_at_unix_nanos = first_received_at_ms ? restored_time(*first_received_at_ms, now) : now,
      .sequence = sequence,
      .received_via = received_via,
      .size = size,
  });
  global_order_.push_back(GlobalOrderRef{std::string(peer), message_id, sequence});
  // The sequence must be live before prune_global_order runs, or the reference just added would be
  // treated as dead and thrown away.
  live_.insert(sequence);
  total_count_ = saturating_add<std::uint64_t>(total_count_, 1);
  total_bytes_ = saturating_add(total_bytes_, size);
  state->bytes = saturating_add(state->bytes, size);
  publish_gauges();
  prune_global_order();
  check_invariants("enqueue");

  // The admission steps already keep every bound; this last check makes sure
  // no path leaves the queue over one.
  const bool global_exceeded = total_bytes_ > config.max_bytes_global || total_count_ > config.max_pending_global;
  if (global_exceeded || state->entries.size() > config.max_pending_per_peer ||
      state->bytes > config.max_bytes_per_peer) {
    // The rollback takes the entry out of the list, the id set, the live set and the sums. Its
    // arrival reference stays behind as a dead one, and the message is recovered from the entry to
    // be returned as refused.
    auto rolled_back = remove_entry(peer, sequence);
    fault_unless(rolled_back.has_value(), "pending decryption entry vanished before its rollback");
    const DropLimit bound = global_exceeded ? DropLimit::Global : DropLimit::PerPeer;
    report_eviction_failure(bound, peer, message_id, "post-insert hard-bound check failed; rolled back enqueue");
    return refuse(bound, std::move(rolled_back->message));
  }
  result.accepted = true;
  return finish();
}

// Tests run from cheapest to widest: duplicate, size alone, peer count, peer bytes, global count,
// global bytes. Under DropNewest the first full bound refuses; under DropOldest entries are
// evicted into `dropped`, and those evictions stand even if a later step refuses.
DecryptionQueue::Admission DecryptionQueue::admit(const PendingQueueConfig& config, std::string_view peer,
                                                  const core::Message& message, const std::string& message_id,
                                                  std::uint64_t size, std::vector<DroppedPendingEntry>& dropped,
                                                  DropLimit& limit) {
  if (const PeerState* state = find_peer(peer); state != nullptr && state->ids.contains(message.id)) {
    return Admission::Duplicate;
  }
  auto refuse_at = [&limit](DropLimit bound) {
    limit = bound;
    return Admission::Refuse;
  };
  // A message larger than a whole budget could not fit even in an empty queue, so it is refused
  // before anything is evicted for it.
  if (size > config.max_bytes_per_peer) return refuse_at(DropLimit::PerPeerBytes);
  if (size > config.max_bytes_global) return refuse_at(DropLimit::GlobalBytes);

  if (list_length(peer) >= config.max_pending_per_peer) {
    note_limit_hit(peer, config.max_pending_per_peer);
    if (config.overflow_policy == OverflowPolicy::DropNewest) return refuse_at(DropLimit::PerPeer);
    // One eviction makes room when the list is exactly full: 3 entries at a limit of 3 become 2.
    // If a lower limit is passed than before, say 3 with 5 entries held, 4 remain and the check
    // below refuses.
    if (!evict_peer_oldest(peer, DropLimit::PerPeer, dropped)) {
      report_eviction_failure(DropLimit::PerPeer, peer, message_id, "drop_oldest failed to evict per-peer oldest");
      return refuse_at(DropLimit::PerPeer);
    }
    if (list_length(peer) >= config.max_pending_per_peer) {
      report_eviction_failure(DropLimit::PerPeer, peer, message_id, "per-peer limit still saturated after eviction");
      return refuse_at(DropLimit::PerPeer);
    }
  }

  if (saturating_add(peer_bytes(peer), size) > config.max_bytes_per_peer) {
    note_limit_hit(peer, config.max_pending_per_peer);
    if (config.overflow_policy == OverflowPolicy::DropNewest) return refuse_at(DropLimit::PerPeerBytes);
    // Evicts as many as needed. With a budget of 1,000, entries of 400 and 500 held and 300
    // incoming, 1,200 is over; dropping the 400 leaves 500 + 300 = 800, which fits. The oversize
    // check above means that an emptied list ends the loop.
    while (saturating_add(peer_bytes(peer), size) > config.max_bytes_per_peer) {
      if (!evict_peer_oldest(peer, DropLimit::PerPeerBytes, dropped)) {
        report_eviction_failure(DropLimit::PerPeerBytes, peer, message_id,
                                "drop_oldest failed to evict per-peer oldest for byte budget");
        return refuse_at(DropLimit::PerPeerBytes);
      }
    }
  }

  if (total_count_ >= config.max_pending_global) {
    if (log::enabled()) {
      log::warn(
          kDecryptionQueueLogTarget, "Pending encrypted queue at global pressure limit",
          {{"queue_size", std::to_string(total_count_)}, {"global_limit", std::to_string(config.max_pending_global)}});
    }
    if (config.overflow_policy == OverflowPolicy::DropNewest) return refuse_at(DropLimit::Global);
    // Size 0 is passed because this step counts entries, not bytes. The victims may belong to any
    // peer, including the sender of this message.
    if (!evict_global_to_fit(config, peer, message_id, 0, DropLimit::Global, dropped)) {
      return refuse_at(DropLimit::Global);
    }
  }

  if (saturating_add(total_bytes_, size) > config.max_bytes_global) {
    if (log::enabled()) {
      log::warn(kDecryptionQueueLogTarget, "Pending encrypted queue at global byte budget",
                {{"queue_bytes", std::to_string(total_bytes_)},
                 {"global_bytes_limit", std::to_string(config.max_bytes_global)}});
    }
    if (config.overflow_policy == OverflowPolicy::DropNewest) return refuse_at(DropLimit::GlobalBytes);
    if (!evict_global_to_fit(config, peer, message_id, size, DropLimit::GlobalBytes, dropped)) {
      return refuse_at(DropLimit::GlobalBytes);
    }
  }
  return Admission::Admit;
}

// Leaves the peer's state in place even when its last entry goes, so the limit-hit count survives
// until enqueue finishes. The drop is recorded before the entry is moved into `dropped`, as the
// record reads its peer and id.
bool DecryptionQueue::evict_peer_oldest(std::string_view peer, DropLimit limit,
                                        std::vector<DroppedPendingEntry>& dropped) {
  const PeerState* state = find_peer(peer);
  if (state == nullptr || state->entries.empty()) return false;
  auto evicted = remove_entry(peer, state->entries.front().sequence);
  if (!evicted) return false;
  record_drop(DropReason::OverflowDropOldest, limit, evicted->peer, evicted->message_id,
              variant_name(OverflowPolicy::DropOldest));
  dropped.push_back(DroppedPendingEntry{std::move(*evicted), DropReason::OverflowDropOldest});
  return true;
}

// Global count (`size` 0, room for one more entry) or global bytes (room for
// `size` more bytes): evicts the oldest entries across all peers until the
// incoming message fits; false when an eviction found nothing.
bool DecryptionQueue::evict_global_to_fit(const PendingQueueConfig& config, std::string_view peer,
                                          const std::string& message_id, std::uint64_t size, DropLimit limit,
                                          std::vector<DroppedPendingEntry>& dropped) {
  // The limit selects the measure. By count, 12 entries held against a limit of 10 means three
  // evictions, leaving 9 and a free place.
  const bool by_bytes = limit == DropLimit::GlobalBytes;
  auto over = [&] {
    return by_bytes ? saturating_add(total_bytes_, size) > config.max_bytes_global
                    : total_count_ >= config.max_pending_global;
  };
  while (over()) {
    auto evicted = evict_global_oldest(limit);
    if (!evicted) {
      report_eviction_failure(limit, peer, message_id,
                              by_bytes ? "drop_oldest failed to evict global oldest for byte budget"
                                       : "drop_oldest failed to evict global oldest");
      return !over();
    }
    dropped.push_back(DroppedPendingEntry{std::move(*evicted), DropReason::OverflowDropOldest});
  }
  return true;
}

std::vector<PendingDecryptEntry> DecryptionQueue::drain_for_peer(const PendingQueueConfig& config,
                                                                 std::string_view peer) {
  // The dropped entries are discarded here. If all of them had expired, the peer is released and
  // the lookup below finds nothing, which gives an empty result.
  expire_peer(config, peer, clock_->now_unix_nanos());
  std::vector<PendingDecryptEntry> drained;
  if (auto it = peers_.find(peer); it != peers_.end()) {
    // Extracting the node removes the list, id set, byte sum and limit-hit count in one step, so
    // the same message ids can be queued again afterwards. Only the queue-wide figures need
    // updating by hand in the loop.
    auto node = peers_.extract(it);
    drained.reserve(node.mapped().entries.size());
    for (auto& entry : node.mapped().entries) {
      live_.erase(entry.sequence);
      total_count_ = saturating_sub<std::uint64_t>(total_count_, 1);
      total_bytes_ = saturating_sub(total_bytes_, entry.size);
      drained.push_back(std::move(entry));
    }
  }
  publish_gauges();
  // The drained sequences have just left the live set, so references to them at the front can go
  // now.
  prune_global_order();
  check_invariants("drain_for_peer");
  return drained;
}

std::vector<DroppedPendingEntry> DecryptionQueue::expire_peer(const PendingQueueConfig& config, std::string_view peer,
                                                              std::int64_t now_unix_nanos) {
  std::vector<DroppedPendingEntry> dropped;
  const PeerState* state = find_peer(peer);
  if (state == nullptr) return dropped;
  // Sequences are collected first and removed afterwards, because erasing from the deque while
  // walking it would invalidate the iterators. The walk stops at the first entry that has not
  // expired.
  std::vector<std::uint64_t> expired;
  for (const auto& entry : state->entries) {
    if (!is_expired(entry, now_unix_nanos, config.pending_ttl_ms)) break;
    expired.push_back(entry.sequence);
  }
  for (std::uint64_t sequence : expired) {
    auto removed = remove_entry(peer, sequence);
    if (!removed) continue;
    record_drop(DropReason::TtlExpired, DropLimit::Ttl, removed->peer, removed->message_id,
                variant_name(config.overflow_policy));
    dropped.push_back(DroppedPendingEntry{std::move(*removed), DropReason::TtlExpired});
  }
  if (dropped.size() >= kExpirySpike) {
    log::warn(kDecryptionQueueLogTarget, "Pending encrypted message TTL eviction spike",
              {{"peer_id", std::string(peer)},
               {"expired", std::to_string(dropped.size())},
               {"ttl_ms", std::to_string(config.pending_ttl_ms)}});
  }
  release_if_empty(peer);
  publish_gauges();
  return dropped;
}

// Works from the front of the arrival order and stops at the limit, at an empty order or at the
// first front entry that has not expired. A limit of 0 drops nothing.
std::vector<DroppedPendingEntry> DecryptionQueue::expire_all(const PendingQueueConfig& config,
                                                             std::int64_t now_unix_nanos, std::size_t limit) {
  std::vector<DroppedPendingEntry> dropped;
  while (dropped.size() < limit) {
    // Repeated each round so that the front reference is a live one; removals elsewhere leave dead
    // references behind.
    prune_global_order();
    if (global_order_.empty()) break;
    // A front reference whose entry cannot be found counts as not expired;
    // the global eviction reports and discards it.
    const GlobalOrderRef& front = global_order_.front();
    PeerState* state = find_peer(front.peer);
    if (state == nullptr) break;
    auto pos = find_entry(*state, front.sequence);
    if (pos == state->entries.end() || !is_expired(*pos, now_unix_nanos, config.pending_ttl_ms)) break;
    PendingDecryptEntry removed = take_entry(*state, pos);
    // This ends the lifetime of `front`, so the lines below use the peer text held by the removed
    // entry.
    global_order_.pop_front();
    record_drop(DropReason::TtlExpired, DropLimit::Ttl, removed.peer, removed.message_id,
                variant_name(config.overflow_policy));
    release_if_empty(removed.peer);
    dropped.push_back(DroppedPendingEntry{std::move(removed), DropReason::TtlExpired});
  }
  if (dropped.size() >= kExpirySpike) {
    log::warn(kDecryptionQueueLogTarget, "Pending encrypted message TTL eviction spike",
              {{"expired", std::to_string(dropped.size())}, {"ttl_ms", std::to_string(config.pending_ttl_ms)}});
  }
  publish_gauges();
  return dropped;
}

// Returns nothing when the peer or sequence is unknown. An emptied peer stays in the map, and
// releasing it is left to the callers, which may still hold or need its state.
std::optional<PendingDecryptEntry> DecryptionQueue::remove_entry(std::string_view peer, std::uint64_t sequence) {
  PeerState* state = find_peer(peer);
  if (state == nullptr) return std::nullopt;
  auto pos = find_entry(*state, sequence);
  if (pos == state->entries.end()) return std::nullopt;
  return take_entry(*state, pos);
}

// Binary search that relies on ascending sequences. In 4, 7, 9 a search for 8 lands on 9, and the
// equality test turns that into end().
std::deque<PendingDecryptEntry>::iterator DecryptionQueue::find_entry(PeerState& state, std::uint64_t sequence) {
  auto pos = std::ranges::lower_bound(state.entries, sequence, {}, &PendingDecryptEntry::sequence);
  return pos != state.entries.end() && pos->sequence == sequence ? pos : state.entries.end();
}

// `pos` must point at an entry, not at end(). The entry is moved out before the erase, and its id
// and size are then read from the moved copy to update the sets and sums.
PendingDecryptEntry DecryptionQueue::take_entry(PeerState& state, std::deque<PendingDecryptEntry>::iterator pos) {
  PendingDecryptEntry entry = std::move(*pos);
  state.entries.erase(pos);
  state.ids.erase(entry.message.id);
  live_.erase(entry.sequence);
  total_count_ = saturating_sub<std::uint64_t>(total_count_, 1);
  total_bytes_ = saturating_sub(total_bytes_, entry.size);
  state.bytes = saturating_sub(state.bytes, entry.size);
  return entry;
}

std::optional<PendingDecryptEntry> DecryptionQueue::evict_global_oldest(DropLimit limit) {
  prune_global_order();
  if (global_order_.empty()) return std::nullopt;
  // Moved out before the pop so that the peer text stays valid for the lookup, the warning and the
  // release below.
  GlobalOrderRef ref = std::move(global_order_.front());
  global_order_.pop_front();
  if (!live_.contains(ref.sequence)) return std::nullopt;
  auto evicted = remove_entry(ref.peer, ref.sequence);
  if (!evicted) {
    log::warn(kDecryptionQueueLogTarget, "Failed to evict pending message by global order reference",
              {{"peer_id", ref.peer}, {"message_id", ref.message_id}, {"sequence", std::to_string(ref.sequence)}});
    return std::nullopt;
  }
  record_drop(DropReason::OverflowDropOldest, limit, evicted->peer, evicted->message_id,
              variant_name(OverflowPolicy::DropOldest));
  // This may release the peer whose message is being admitted, if the oldest entry was its last
  // one.
  release_if_empty(ref.peer);
  return evicted;
}

void DecryptionQueue::prune_global_order() {
  while (!global_order_.empty() && !live_.contains(global_order_.front().sequence)) global_order_.pop_front();
  // The full pass is put off until it pays. With 600 live entries, 1,200 references are kept since
  // 600 is not above 600, while 1,300 are compacted since 650 is.
  if (global_order_.size() > kCompactionSlack && global_order_.size() / 2 > live_.size()) {
    std::erase_if(global_order_, [this](const GlobalOrderRef& ref) { return !live_.contains(ref.sequence); });
  }
}

// Does nothing for an unknown peer or one that still has entries. Releasing also forgets the
// limit-hit count, so a returning peer starts again from zero.
void DecryptionQueue::release_if_empty(std::string_view peer) {
  if (auto it = peers_.find(peer); it != peers_.end() && it->second.entries.empty()) peers_.erase(it);
}

// Evictions and removals change the totals without touching the gauges, which keep their last
// published values until an operation gets here.
void DecryptionQueue::publish_gauges() {
  count_gauge_ = total_count_;
  bytes_gauge_ = total_bytes_;
}

// The transparent hash allows lookup by string_view without building a string. The pointer stays
// valid while other peers are added or removed, until this peer itself is erased.
DecryptionQueue::PeerState* DecryptionQueue::find_peer(std::string_view peer) {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

const DecryptionQueue::PeerState* DecryptionQueue::find_peer(std::string_view peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

std::uint64_t DecryptionQueue::list_length(std::string_view peer) const {
  const PeerState* state = find_peer(peer);
  return state == nullptr ? 0 : state->entries.size();
}

// The pointer refers to the queue's own list, so it must not be kept past a call that can release
// the peer.
const std::deque<PendingDecryptEntry>* DecryptionQueue::entries(std::string_view peer) const {
  const PeerState* state = find_peer(peer);
  return state == nullptr ? nullptr : &state->entries;
}

std::uint64_t DecryptionQueue::peer_bytes(std::string_view peer) const {
  const PeerState* state = find_peer(peer);
  return state == nullptr ? 0 : state->bytes;
}

// Unlike list_length, which gives 0, an absent or empty list is reported as no value.
std::optional<std::uint64_t> DecryptionQueue::peer_count(std::string_view peer) const {
  const PeerState* state = find_peer(peer);
  if (state == nullptr || state->entries.empty()) return std::nullopt;
  return state->entries.size();
}

std::optional<std::uint64_t> DecryptionQueue::limit_hits(std::string_view peer) const {
  const PeerState* state = find_peer(peer);
  if (state == nullptr || state->limit_hits == 0) return std::nullopt;
  return state->limit_hits;
}

}  // namespace velkor::protocol

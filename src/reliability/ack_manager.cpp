/*
 * Keeps one wait per message id in an ordered map and moves it through its life: insert or track
 * registers it, collect_timed_out marks and reports it once overdue, record_retry clears the mark
 * and restarts its clock, and acknowledge or prune_timed_out removes it. The timed_out mark ties
 * these together, as it stops repeated reports, shields a wait from eviction and makes it eligible
 * for pruning. When the register is full, insert and has_room_for use the same victim search, so
 * the two have to agree on which waits count as overdue.
 */
#include "reliability/ack_manager.h"

#include <string>

#include "platform/base/arith.h"
#include "platform/time/clock.h"
#include "protocol/protocol_config.h"
#include "protocol/protocol_event.h"

namespace velkor::reliability {

namespace {

using platform::time::Instant;

// Whole milliseconds since the send, truncated toward zero.
bool has_timed_out(const PendingAck& wait, Instant now) { return now.millis_since(wait.sent_at) >= wait.timeout_ms; }

using Waits = std::map<Uuid, PendingAck>;

// The wait the limit path takes for a new one of `priority`: the lowest
// priority below it, the oldest send among equals, the first met among
// waits equal in both; `marked` waits are never taken.
template <typename Marked>
Waits::const_iterator eviction_victim(const Waits& waits, core::MessagePriority priority, Marked marked) {
  auto victim = waits.end();
  for (auto it = waits.begin(); it != waits.end(); ++it) {
    const PendingAck& wait = it->second;
    if (marked(wait)) continue;
    // Strict comparisons keep the earlier entry on a full tie, which in map order is the lowest
    // id.
    if (victim == waits.end() || wait.priority < victim->second.priority ||
        (wait.priority == victim->second.priority && wait.sent_at < victim->second.sent_at)) {
      victim = it;
    }
  }
  // Checking the best candidate is enough, since no other unmarked wait has a lower priority. With
  // Low waits sent at 5 and 3, a new Medium one takes the wait sent at 3, while a new Low one
  // takes none.
  if (victim != waits.end() && victim->second.priority >= priority) return waits.end();
  return victim;
}

}  // namespace

protocol::ProtocolEvent ack_evicted_event(const AckEviction& eviction) {
  return protocol::ProtocolEvent::AckEvicted{.message_id = eviction.message_id.to_string(),
                                             .priority = std::string(core::priority_variant_name(eviction.priority)),
                                             .reason = "capacity"};
}

AckManager::AckManager(const protocol::AckConfig& config, std::shared_ptr<const platform::time::Clock> clock)
    : default_timeout_ms_(config.default_timeout_ms),
      max_pending_acks_(config.max_pending_acks),
      clock_(std::move(clock)) {}

std::expected<std::optional<AckEviction>, ReliabilityError> AckManager::insert(const Uuid& message_id,
                                                                               std::optional<std::uint64_t> timeout_ms,
                                                                               core::MessagePriority priority) {
  std::optional<AckEviction> eviction;
  // A limit of 0 refuses an insert into an empty register, because there is no victim to find.
  if (waits_.size() >= max_pending_acks_) {
    collect_timed_out();
    // Timed-out waits are never evicted: they stay until pruned or acknowledged.
    const auto victim = eviction_victim(waits_, priority, [](const PendingAck& wait) { return wait.timed_out; });
    if (victim == waits_.end()) return std::unexpected(ReliabilityError::limit_reached(kAckLimitReachedText));
    // Copied out before the erase, which invalidates the iterator.
    eviction = AckEviction{victim->second.priority, victim->first};
    waits_.erase(victim);
  }
  waits_.insert_or_assign(message_id, PendingAck{.message_id = message_id,
                                                 .timeout_ms = timeout_ms.value_or(default_timeout_ms_),
                                                 .attempts = 0,
                                                 .sent_at = clock_->now_monotonic(),
                                                 .priority = priority,
                                                 .timed_out = false});
  return eviction;
}

std::expected<std::optional<AckEviction>, ReliabilityError> AckManager::track(const Uuid& message_id,
                                                                              std::optional<std::uint64_t> timeout_ms) {
  return insert(message_id, timeout_ms, core::MessagePriority::Medium);
}

bool AckManager::has_room_for(core::MessagePriority priority) const {
  if (waits_.size() < max_pending_acks_) return true;
  const Instant now = clock_->now_monotonic();
  // Stands in for the marking that insert does first, since this method is const. A change to the
  // time-out rule in one place must reach the other, or the answer here stops matching insert.
  const auto overdue = [now](const PendingAck& wait) { return wait.timed_out || has_timed_out(wait, now); };
  return eviction_victim(waits_, priority, overdue) != waits_.end();
}

std::optional<PendingAck> AckManager::acknowledge(const Uuid& message_id) {
  auto node = waits_.extract(message_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

bool AckManager::is_pending(const Uuid& message_id) const { return waits_.contains(message_id); }

bool AckManager::is_overdue(const Uuid& message_id) const {
  const auto it = waits_.find(message_id);
  // Reads the mark alone: a wait already past its time-out gives false until collect_timed_out or
  // a full insert has marked it.
  return it != waits_.end() && it->second.timed_out;
}

std::vector<PendingAck> AckManager::collect_timed_out() {
  const Instant now = clock_->now_monotonic();
  std::vector<PendingAck> reported;
  for (auto& [id, wait] : waits_) {
    if (wait.timed_out || !has_timed_out(wait, now)) continue;
    // Set before the copy is taken, so the returned wait carries the mark as well.
    wait.timed_out = true;
    reported.push_back(wait);
  }
  return reported;
}

void AckManager::record_retry(const Uuid& message_id) {
  auto it = waits_.find(message_id);
  if (it == waits_.end()) return;
  PendingAck& wait = it->second;
  wait.attempts = saturating_add(wait.attempts, std::uint32_t{1});
  wait.sent_at = clock_->now_monotonic();
  // Without this the wait would be skipped by every later collect_timed_out, and a second time-out
  // would go unreported.
  wait.timed_out = false;
}

void AckManager::set_attempt(const Uuid& message_id, std::uint32_t attempt) {
  auto it = waits_.find(message_id);
  if (it != waits_.end()) it->second.attempts = attempt;
}

void AckManager::set_timeout(const Uuid& message_id, std::uint64_t timeout_ms) {
  auto it = waits_.find(message_id);
  // The send time and mark stay as they are. Lowering the time-out to 300 for an unmarked wait
  // sent 400 ms ago makes the next collect_timed_out report it.
  if (it != waits_.end()) it->second.timeout_ms = timeout_ms;
}

void AckManager::prune_timed_out(std::uint64_t age_ms) {
  const Instant now = clock_->now_monotonic();
  std::uint64_t age = 0;
  if (__builtin_mul_overflow(age_ms, std::uint64_t{platform::time::kNanosPerMilli}, &age)) age = 0;
  // Age runs from the last send, not from the marking: a wait with a time-out of 5000 ms is
  // already old enough for an age of 3000 when it gets marked.
  std::erase_if(waits_, [now, age](const auto& item) {
    return item.second.timed_out && now.nanos_since(item.second.sent_at) >= age;
  });
}

void AckManager::reconfigure(const protocol::AckConfig& config) {
  default_timeout_ms_ = config.default_timeout_ms;
  // Nothing is trimmed here. With 10 waits and a new limit of 4, inserting a new id evicts one and
  // adds one, so the size stays 10 until acknowledgements or pruning reduce it.
  max_pending_acks_ = config.max_pending_acks;
}

}  // namespace velkor::reliability

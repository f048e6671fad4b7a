// Runtime configuration updates: each validates a full copy of the live
// configuration with the new section in place and changes nothing unless
// the whole copy passes.
#include "platform/base/arith.h"
#include "platform/time/clock.h"
#include "protocol/config_validation.h"
#include "engine/velkor.h"
#include "reliability/ack_manager.h"
#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"

namespace velkor::engine {

namespace {

// Whole milliseconds from `from` to `to`, rounded up; 0 when `to` is not
// later.
std::uint64_t millis_between(platform::time::Instant from, platform::time::Instant to) {
  const std::uint64_t span = to.nanos_since(from);
  return span / 1'000'000 + (span % 1'000'000 != 0 ? 1 : 0);
}

std::expected<void, ProtocolError> validate_with(const ProtocolConfig& live, auto&& change) {
  ProtocolConfig trial = live;
  change(trial);
  return validate_config(trial);
}

}  // namespace

std::expected<void, ProtocolError> Velkor::update_ack_config(std::uint64_t default_timeout_ms,
                                                             std::uint64_t max_pending_acks) {
  const AckConfig ack{.default_timeout_ms = default_timeout_ms, .max_pending_acks = max_pending_acks};
  if (auto valid = validate_with(config_, [&](ProtocolConfig& c) { c.ack = ack; }); !valid) return valid;
  ack_manager_->reconfigure(ack);
  config_.ack = ack;
  return {};
}

std::expected<void, ProtocolError> Velkor::update_retry_config(const RetryConfig& retry) {
  if (auto valid = validate_with(config_, [&](ProtocolConfig& c) { c.retry = retry; }); !valid) return valid;
  auto rebuilt = std::make_unique<reliability::RetryQueue>(retry, clock_);
  // Each scheduled retry keeps its due time and attempt, and one waiting in
  // turn its place in the send order; one already past the new outbox
  // lifetime is dropped as the queue's own upkeep would.
  const platform::time::Instant now = clock_->now_monotonic();
  for (const reliability::RetryEntry& entry : retry_queue_->drain_all()) {
    if (now.millis_since(entry.enqueued_at) >= retry.outbox_max_lifetime_ms) continue;
    if (entry.in_turn) {
      rebuilt->enqueue_in_turn(entry.message, entry.attempt);
    } else {
      rebuilt->enqueue(entry.message, entry.attempt, millis_between(now, entry.next_retry_at));
    }
  }
  retry_queue_ = std::move(rebuilt);
  config_.retry = retry;
  // A shorter lifetime may have made parked messages due at once.
  pending_session_next_expiry();
  expire_pending_session_messages(clock_->now_unix_nanos());
  return {};
}

std::expected<void, ProtocolError> Velkor::update_dedup_config(const DedupConfig& dedup) {
  if (auto valid = validate_with(config_, [&](ProtocolConfig& c) { c.reliability.dedup = dedup; }); !valid) {
    return valid;
  }
  deduplicator_->reconfigure(dedup);
  config_.reliability.dedup = dedup;
  dedup_dirty_count_ = saturating_add(dedup_dirty_count_, std::uint32_t{1});
  return {};
}

std::expected<void, ProtocolError> Velkor::update_relay_config(const RelaySettings& relay) {
  if (auto valid = validate_with(config_, [&](ProtocolConfig& c) { c.relay = relay; }); !valid) return valid;
  config_.relay = relay;
  return {};
}

}  // namespace velkor::engine

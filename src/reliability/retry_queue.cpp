/*
 * Holds messages in a map sorted by due time, rank and queuing number, with an index from id text
 * to map key. The three ways of queuing all end in insert, which refuses an id already in the
 * index. Whatever removes an entry must remove its index record too, or that id could not be
 * queued again. Due times and ages use the monotonic clock; the wall clock serves only the time
 * returned to the caller.
 */
#include "reliability/retry_queue.h"

#include <algorithm>
#include <cmath>

#include "platform/base/arith.h"
#include "platform/time/clock.h"

namespace velkor::reliability {

namespace {

using platform::time::Instant;
using platform::time::kNanosPerMilli;
constexpr std::uint32_t kMaxExponent = 0x7fff'ffff;

// base^n by repeated squaring and multiplication, so every platform gets
// the same bits.
double integer_power(double base, std::uint32_t n) {
  // For n = 5 (binary 101) the result takes in base, skips base^2 and takes in base^4, so three
  // rounds are enough.
  double result = 1.0;
  while (true) {
    if ((n & 1U) != 0) result *= base;
    n /= 2;
    if (n == 0) break;
    base *= base;
  }
  return result;
}

// Flips the priority because the map sorts ascending: value 3 becomes rank 0 and value 0 becomes
// rank 3, both ahead of kInTurn at 4.
std::uint8_t urgency(core::MessagePriority priority) {
  return static_cast<std::uint8_t>(3 - static_cast<std::uint8_t>(priority));
}

}  // namespace

std::uint64_t retry_delay_ms(const protocol::RetryConfig& config, std::uint32_t attempt) {
  const std::uint32_t n = std::min(attempt, kMaxExponent);
  const double max_delay = static_cast<double>(config.max_delay_ms);
  // An initial delay of 1000 with multiplier 2 gives 8000 at attempt 3, which a maximum of 5000
  // cuts to 5000.
  double delay =
      static_cast<double>(config.initial_delay_ms) * integer_power(static_cast<double>(config.backoff_multiplier), n);
  // Zero times an overflowed power is NaN, and std::min would pass that through, so it is tested
  // first.
  delay = std::isnan(delay) ? max_delay : std::min(delay, max_delay);
  return saturating_cast<std::uint64_t>(delay);
}

RetryQueue::RetryQueue(const protocol::RetryConfig& config, std::shared_ptr<const platform::time::Clock> clock)
    : config_(config), clock_(std::move(clock)) {}

std::optional<std::int64_t> RetryQueue::schedule_retry(const core::Message& message, std::uint32_t attempt) {
  return enqueue(message, attempt, retry_delay_ms(config_, attempt));
}

std::optional<std::int64_t> RetryQueue::enqueue(const core::Message& message, std::uint32_t attempt,
                                                std::uint64_t delay_ms) {
  return insert(message, attempt, saturating_mul(delay_ms, std::uint64_t{kNanosPerMilli}), urgency(message.priority));
}

std::optional<std::int64_t> RetryQueue::enqueue_in_turn(const core::Message& message, std::uint32_t attempt) {
  // No delay and the last rank: it sorts after a low-priority entry due at this same instant, but
  // before anything due later.
  return insert(message, attempt, 0, kInTurn);
}

std::optional<std::int64_t> RetryQueue::insert(const core::Message& message, std::uint32_t attempt,
                                               std::uint64_t delay_nanos, std::uint8_t rank) {
  std::string id = message.id.to_string();
  if (index_.contains(id)) return std::nullopt;
  const Instant now = clock_->now_monotonic();
  // The sequence number keeps two keys from being equal, so entries with the same due time and
  // rank do not collide in the map.
  const Order order{Instant{saturating_add(now.nanos, delay_nanos)}, rank, next_sequence_++};
  entries_.emplace(order, RetryEntry{.message = message,
                                     .enqueued_at = now,
                                     .next_retry_at = order.next_retry_at,
                                     .attempt = attempt,
                                     .in_turn = rank == kInTurn});
  index_.emplace(std::move(id), order);
  return saturating_add(clock_->now_unix_nanos(), clamp_cast<std::int64_t>(delay_nanos));
}

bool RetryQueue::holds_in_turn_for(std::string_view recipient) const {
  // An entry in turn is due from its queuing on: only the due ones are looked at.
  const Instant now = clock_->now_monotonic();
  for (const auto& [order, entry] : entries_) {
    // The map is sorted by due time, so nothing after this entry is due either.
    if (order.next_retry_at > now) break;
    if (order.urgency == kInTurn && entry.message.recipient == recipient) return true;
  }
  return false;
}

std::optional<RetryEntry> RetryQueue::pop_due() {
  if (entries_.empty()) return std::nullopt;
  auto top = entries_.begin();
  if (clock_->now_monotonic() < top->first.next_retry_at) return std::nullopt;
  auto node = entries_.extract(top);
  // The extracted node still owns the message, so its id can be read before the entry is moved
  // out.
  index_.erase(node.mapped().message.id.to_string());
  return std::move(node.mapped());
}

std::vector<RetryEntry> RetryQueue::drain_all() {
  std::vector<RetryEntry> drained;
  drained.reserve(entries_.size());
  for (auto& [order, entry] : entries_) drained.push_back(std::move(entry));
  entries_.clear();
  index_.clear();
  return drained;
}

bool RetryQueue::remove(std::string_view id_text) {
  auto it = index_.find(id_text);
  if (it == index_.end()) return false;
  // The index stores the whole map key, so the entry is erased without a search through the queue.
  entries_.erase(it->second);
  index_.erase(it);
  return true;
}

std::uint64_t RetryQueue::maintain() {
  const Instant now = clock_->now_monotonic();
  const std::uint64_t lifetime = config_.outbox_max_lifetime_ms;
  std::uint64_t dropped = 0;
  // Walks the whole queue, since the order is by due time and says nothing about age. A lifetime
  // of 0 drops every entry.
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Whole milliseconds, truncated toward zero.
    if (now.millis_since(it->second.enqueued_at) < lifetime) {
      ++it;
      continue;
    }
    // Must come before the erase below, which destroys the message the id is read from.
    index_.erase(it->second.message.id.to_string());
    it = entries_.erase(it);
    ++dropped;
  }
  return dropped;
}

RetryQueueStats RetryQueue::stats() const {
  const Instant now = clock_->now_monotonic();
  RetryQueueStats stats;
  stats.total = entries_.size();
  for (const auto& [order, entry] : entries_) {
    // The same limit as in pop_due: an entry due exactly now counts.
    if (order.next_retry_at <= now) ++stats.due;
    switch (entry.message.priority) {
      case core::MessagePriority::Critical:
        ++stats.critical;
        break;
      case core::MessagePriority::High:
        ++stats.high;
        break;
      case core::MessagePriority::Medium:
        ++stats.medium;
        break;
      case core::MessagePriority::Low:
        ++stats.low;
        break;
    }
  }
  return stats;
}

bool RetryQueue::contains(std::string_view id_text) const { return index_.find(id_text) != index_.end(); }

}  // namespace velkor::reliability

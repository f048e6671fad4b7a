// RetryQueue: messages waiting for their next send attempt, ordered by due
// time (then higher priority, then queuing order), each id at most once,
// with exponential backoff and a lifetime bound; a message queued in turn
// goes after everything due before it, whatever its priority. Due times
// and ages count on the monotonic clock: a device clock set back or forward
// delays no resend. Not internally locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/message.h"
#include "platform/time/clock.h"
#include "protocol/protocol_config.h"

namespace velkor::reliability {

struct RetryEntry {
  core::Message message;  // an owned copy
  platform::time::Instant enqueued_at;
  platform::time::Instant next_retry_at;
  std::uint32_t attempt = 0;
  bool in_turn = false;  // queued with enqueue_in_turn
  friend bool operator==(const RetryEntry&, const RetryEntry&) = default;
};

struct RetryQueueStats {
  std::uint64_t total = 0;
  std::uint64_t due = 0;
  std::uint64_t critical = 0;
  std::uint64_t high = 0;
  std::uint64_t medium = 0;
  std::uint64_t low = 0;
  friend bool operator==(const RetryQueueStats&, const RetryQueueStats&) = default;
};

// initial × multiplier^min(attempt, 2^31 − 1) in double precision, capped
// at the maximum (NaN gives the maximum), truncated to whole milliseconds.
std::uint64_t retry_delay_ms(const protocol::RetryConfig& config, std::uint32_t attempt);

class RetryQueue {
 public:
  RetryQueue(const protocol::RetryConfig& config, std::shared_ptr<const platform::time::Clock> clock);

  // enqueue with the backoff delay of `attempt`.
  std::optional<std::int64_t> schedule_retry(const core::Message& message, std::uint32_t attempt);
  // Queues a copy due delay_ms from now (a due time past the last
  // representable instant is clamped to it) and answers that time as hosts
  // are shown it, wall-clock Unix nanoseconds now plus the delay; nothing
  // when the id is already queued (the first entry stays as it was).
  std::optional<std::int64_t> enqueue(const core::Message& message, std::uint32_t attempt, std::uint64_t delay_ms);

  // Queues a copy due now, after every entry due by now and every one
  // queued in turn before it, whatever the priorities, and answers the
  // wall-clock time now; nothing when the id is already queued.
  std::optional<std::int64_t> enqueue_in_turn(const core::Message& message, std::uint32_t attempt);
  // Whether a message to the recipient waits in turn.
  bool holds_in_turn_for(std::string_view recipient) const;

  // The earliest entry, removed, when it is due; otherwise nothing.
  std::optional<RetryEntry> pop_due();
  // Every entry, removed, earliest first.
  std::vector<RetryEntry> drain_all();
  // Removes the entry with that id text; false when none is queued.
  bool remove(std::string_view id_text);
  // Drops entries queued outbox_max_lifetime_ms or longer ago; answers how many.
  std::uint64_t maintain();

  RetryQueueStats stats() const;
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view id_text) const;
  const protocol::RetryConfig& config() const { return config_; }

 private:
  // Due time first; at the same instant the higher priority, then the
  // earlier queuing, so equal entries come out in a reproducible order.
  struct Order {
    platform::time::Instant next_retry_at;
    std::uint8_t urgency;  // 3 − priority, or kInTurn
    std::uint64_t sequence;
    auto operator<=>(const Order&) const = default;
  };
  // After every priority at the same instant: in turn is queuing order.
  static constexpr std::uint8_t kInTurn = 4;

  // Queues a copy due that long from now at that rank unless the id is queued.
  std::optional<std::int64_t> insert(const core::Message& message, std::uint32_t attempt, std::uint64_t delay_nanos,
                                     std::uint8_t rank);
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  protocol::RetryConfig config_;
  std::map<Order, RetryEntry> entries_;
  std::unordered_map<std::string, Order, TextHash, std::equal_to<>> index_;  // id text → position
  std::uint64_t next_sequence_ = 0;
  std::shared_ptr<const platform::time::Clock> clock_;
};

}  // namespace velkor::reliability

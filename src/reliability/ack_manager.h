// AckManager: the register of messages waiting for a delivery
// acknowledgement, with time-outs reported once, retries that restart the
// clock, and a bound that only evicts waits of strictly lower priority.
// Waits count on the monotonic clock: a device clock set back or forward
// delays no resend. Not internally locked; every call runs under the
// engine's protocol lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/message_priority.h"
#include "platform/codec/uuid.h"
#include "platform/time/clock.h"
#include "reliability/reliability_error.h"

namespace velkor::protocol {
struct AckConfig;
class ProtocolEvent;
}  // namespace velkor::protocol

namespace velkor::reliability {

using platform::codec::Uuid;

struct PendingAck {
  Uuid message_id;
  std::uint64_t timeout_ms = 0;     // after sent_at
  std::uint32_t attempts = 0;       // counted by the retry machinery; 0 when registered
  platform::time::Instant sent_at;  // the (last) send
  core::MessagePriority priority = core::MessagePriority::Medium;
  bool timed_out = false;  // the time-out has been reported (or marked by the limit path)
  friend bool operator==(const PendingAck&, const PendingAck&) = default;
};

// A wait removed to make room for a newer one.
struct AckEviction {
  core::MessagePriority priority = core::MessagePriority::Low;
  Uuid message_id;
  friend bool operator==(const AckEviction&, const AckEviction&) = default;
};

inline constexpr const char* kAckLimitReachedText =
    "Maximum pending ACKs limit reached (no lower priority ACKs to evict)";

// "protocol.ack.evicted" for an eviction: the evicted id, its priority as
// "Low" … "Critical", reason "capacity".
protocol::ProtocolEvent ack_evicted_event(const AckEviction& eviction);

class AckManager {
 public:
  // An empty register with the section's default time-out and limit.
  AckManager(const protocol::AckConfig& config, std::shared_ptr<const platform::time::Clock> clock);

  // Registers (or re-registers, resetting attempts and clock) a wait. At
  // the limit, time-outs are marked first, then the lowest-priority unmarked
  // wait (oldest send among equals, lowest id among equals in both) is
  // evicted if its priority is strictly lower; otherwise LimitReached and
  // nothing is written.
  std::expected<std::optional<AckEviction>, ReliabilityError> insert(const Uuid& message_id,
                                                                     std::optional<std::uint64_t> timeout_ms,
                                                                     core::MessagePriority priority);
  // insert with priority medium: how the engine registers every wait.
  std::expected<std::optional<AckEviction>, ReliabilityError> track(const Uuid& message_id,
                                                                    std::optional<std::uint64_t> timeout_ms);
  // Whether insert with this priority would succeed now, decided without
  // marking or changing anything (a wait past its time-out counts as marked).
  bool has_room_for(core::MessagePriority priority) const;

  // Removes the wait and returns it; nothing for an unknown id.
  std::optional<PendingAck> acknowledge(const Uuid& message_id);
  bool is_pending(const Uuid& message_id) const;
  // Whether the wait's time-out was reported (its resend is scheduled).
  bool is_overdue(const Uuid& message_id) const;

  // Marks and returns (as copies, in id order) every unmarked wait whose
  // time-out has passed; each wait is reported once until record_retry.
  std::vector<PendingAck> collect_timed_out();

  // After a re-send: attempts + 1 (saturating), clock restarted, mark
  // cleared. Unknown ids are ignored.
  void record_retry(const Uuid& message_id);
  // Stores the attempt number. Unknown ids are ignored.
  void set_attempt(const Uuid& message_id, std::uint32_t attempt);
  // Stores the wait's time-out, counted from its last send. Unknown ids
  // are ignored.
  void set_timeout(const Uuid& message_id, std::uint64_t timeout_ms);

  // Removes marked waits sent at or before now − age; an age too large to
  // count in nanoseconds counts as zero. Unmarked waits stay whatever their
  // age.
  void prune_timed_out(std::uint64_t age_ms);

  // Takes a new default time-out and limit and keeps every wait, each with
  // the time-out it was registered with; a lower limit applies to the next
  // insert, so nothing awaited is lost.
  void reconfigure(const protocol::AckConfig& config);

  std::size_t size() const { return waits_.size(); }
  std::uint64_t default_timeout_ms() const { return default_timeout_ms_; }
  std::uint64_t max_pending_acks() const { return max_pending_acks_; }

 private:
  std::map<Uuid, PendingAck> waits_;  // ordered, so every walk is reproducible
  std::uint64_t default_timeout_ms_;
  std::uint64_t max_pending_acks_;
  std::shared_ptr<const platform::time::Clock> clock_;
};

}  // namespace velkor::reliability

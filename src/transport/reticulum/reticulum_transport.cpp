/*
 * Holds outbound messages until the host pulls them as frames, and counts how those frames fared.
 * send() queues and wakes the host, get_next_message() serialises the head of the queue and
 * registers its id as pending, and confirm_sent() or report_send_failure() settles that id.
 * Received bytes go the other way, through the on_data_received calls into the queue that
 * receive() pops. Lock guards are temporaries or sit in short blocks, so each is released before
 * the next is taken.
 */
#include "transport/reticulum/reticulum_transport.h"

#include <fmt/format.h>

#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "transport/log_target.h"

namespace velkor::transport::reticulum {

namespace log = platform::log;
using core::lock_or_recover;

namespace {

constexpr std::string_view kReticulumTarget = "velkor_transport::reticulum";
constexpr float kCongestionDivisor = 50.0F;

}  // namespace

ReticulumTransport::ReticulumTransport(std::string local_user_id, std::shared_ptr<const platform::time::Clock> clock)
    : local_user_id_(std::move(local_user_id)), clock_(std::move(clock)) {}

TransportStatus ReticulumTransport::status() const { return *lock_or_recover(status_); }

TransportMetrics ReticulumTransport::metrics() const { return *lock_or_recover(metrics_); }

TransportResult<void> ReticulumTransport::send(const core::Message& message) {
  if (const TransportStatus current = status(); current != TransportStatus::Available) {
    return std::unexpected(TransportError::not_available(fmt::format("Reticulum transport is {}", status_name(current))));
  }
  std::size_t length = 0;
  {
    auto queue = lock_or_recover(outbound_);
    queue->push_back(message);
    length = queue->size();
  }
  lock_or_recover(metrics_)->set_queue_depth(length, kCongestionDivisor);
  // Copied out so that the call below runs with no lock held; a notifier that replaces itself
  // through set_on_messages_available() would otherwise wait for a lock its own thread holds.
  const MessagesAvailableNotifier notifier = *lock_or_recover(on_messages_available_);
  if (notifier) notifier();
  return {};
}

TransportResult<std::optional<core::Message>> ReticulumTransport::receive() { return pop_front(inbound_); }

TransportResult<void> ReticulumTransport::stop() {
  *lock_or_recover(status_) = TransportStatus::Disconnected;
  // The status is already Disconnected, so new send() calls are refused while the queues empty.
  // Messages still queued are dropped without counting as failures.
  fail_all_pending();
  lock_or_recover(outbound_)->clear();
  lock_or_recover(inbound_)->clear();
  return {};
}

void ReticulumTransport::set_status(TransportStatus status) {
  TransportStatus old;
  {
    auto stored = lock_or_recover(status_);
    old = *stored;
    *stored = status;
  }
  if (status != TransportStatus::Available) {
    // Pending frames are settled just on the step out of Available; Unavailable to Disconnected
    // ends here. Unlike stop(), neither case touches the queues.
    if (old != TransportStatus::Available) return;
    fail_all_pending();
    if (const std::size_t queued = lock_or_recover(outbound_)->size(); queued > 0) {
      log::warn(kReticulumTarget,
                fmt::format("Reticulum transport disconnected with {} messages in queue (will retry)", queued),
                {field("pending_messages", queued), field("new_status", status_name(status))});
    }
    return;
  }
  if (const std::size_t queued = lock_or_recover(outbound_)->size(); queued > 0) {
    log::info(kReticulumTarget, fmt::format("Reticulum transport available, {} messages pending in queue", queued),
              {field("pending_messages", queued)});
  }
}

TransportResult<void> ReticulumTransport::on_data_received(ByteView bytes) { return push_received_bytes(inbound_, bytes); }

TransportResult<void> ReticulumTransport::on_data_received_from(ByteView bytes, std::string_view peer_id) {
  return push_received_bytes_from(inbound_, bytes, peer_id);
}

TransportResult<std::optional<OutboundFrame>> ReticulumTransport::get_next_message() {
  const platform::time::Instant now = clock_->now_monotonic();
  // Timeouts are checked on each pull, before the queue is looked at, so overdue frames are
  // counted even when there is nothing to send.
  const std::uint64_t expired =
      lock_or_recover(pending_confirmations_)->expire(now, RETICULUM_CONFIRMATION_TIMEOUT_NANOS, false);
  if (expired > 0) lock_or_recover(metrics_)->add_failures(clamp_cast<std::uint32_t>(expired));

  std::optional<core::Message> next;
  {
    auto queue = lock_or_recover(outbound_);
    if (queue->empty()) return std::nullopt;
    next = std::move(queue->front());
    queue->pop_front();
  }
  std::string key = next->id.to_string();
  auto bytes = serialize_for_transport(*next);
  // The message has already left the queue, so one that cannot be serialised does not block those
  // behind it and gets no pending entry.
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Registered before the frame is handed out, so that a confirmation arriving at once finds its
  // entry, and before the key is moved from.
  lock_or_recover(pending_confirmations_)->add(key, now);
  return OutboundFrame{.key = std::move(key), .bytes = std::move(*bytes), .message = std::move(next)};
}

void ReticulumTransport::set_on_messages_available(MessagesAvailableNotifier notifier) {
  // Outlives the inner block, so the old notifier and whatever it captured are destroyed after the
  // lock is released.
  MessagesAvailableNotifier previous;
  {
    auto slot = lock_or_recover(on_messages_available_);
    previous = std::exchange(*slot, std::move(notifier));
  }
}

void ReticulumTransport::confirm_sent(std::string_view message_id) {
  if (lock_or_recover(pending_confirmations_)->settle(message_id)) lock_or_recover(metrics_)->add_successes(1);
}

void ReticulumTransport::report_send_failure(std::string_view message_id) {
  if (lock_or_recover(pending_confirmations_)->settle(message_id)) lock_or_recover(metrics_)->add_failures(1);
}

void ReticulumTransport::fail_all_pending() {
  const auto count = clamp_cast<std::uint32_t>(lock_or_recover(pending_confirmations_)->clear());
  if (count > 0) lock_or_recover(metrics_)->add_failures(count);
}

}  // namespace velkor::transport::reticulum

/*
 * Carries messages from the outbound queue to the polling host and counts how each pulled frame
 * ended. send queues a message, get_next_message pulls it as JSON and registers its id text as
 * pending, and confirm_sent or report_send_failure settles that entry. Expiry and disconnection
 * settle what is left as failures. An outcome is counted only when an entry leaves the pending
 * set, so a late or repeated report changes no figure.
 */
#include "transport/internet/internet_transport.h"

#include <fmt/format.h>

#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "transport/log_target.h"

namespace velkor::transport::internet {

namespace log = platform::log;
using core::lock_or_recover;

namespace {

constexpr std::string_view kInternetTarget = "velkor_transport::internet";
constexpr float kCongestionDivisor = 25.0F;

}  // namespace

InternetTransport::InternetTransport(std::string local_user_id, std::shared_ptr<const platform::time::Clock> clock)
    : local_user_id_(std::move(local_user_id)), clock_(std::move(clock)) {}

// The guard is a temporary that lives until the return value has been copied, so the caller gets a
// snapshot taken under the lock.
TransportStatus InternetTransport::status() const { return *lock_or_recover(status_); }

TransportMetrics InternetTransport::metrics() const { return *lock_or_recover(metrics_); }

std::size_t InternetTransport::outbound_length() const { return lock_or_recover(outbound_)->size(); }

TransportResult<void> InternetTransport::send(const core::Message& message) {
  // The status lock is released before the queue is locked. A message accepted just as the link
  // goes down waits in the queue, which neither stop nor set_status empties.
  if (status() != TransportStatus::Available) {
    return std::unexpected(TransportError::not_available("Internet transport is not available"));
  }
  auto queue = lock_or_recover(outbound_);
  queue->push_back(message);
  // The depth is recorded while the queue is still locked, so concurrent sends report their sizes
  // in order. This nests the metrics lock inside the outbound lock; code that takes both must keep
  // that order to avoid a deadlock.
  lock_or_recover(metrics_)->set_queue_depth(queue->size(), kCongestionDivisor);
  return {};
}

TransportResult<std::optional<core::Message>> InternetTransport::receive() { return pop_front(inbound_); }

TransportResult<void> InternetTransport::stop() {
  fail_all_pending();
  *lock_or_recover(status_) = TransportStatus::Disconnected;
  return {};
}

void InternetTransport::set_status(TransportStatus status) {
  TransportStatus old;
  {
    // The inner scope releases the status lock before the pending frames, the queue and the log
    // are touched.
    auto stored = lock_or_recover(status_);
    old = *stored;
    *stored = status;
  }
  if (status != TransportStatus::Available) {
    // Only leaving Available fails the pending frames; a change between two other states, such as
    // Unavailable to Disconnected, ends here.
    if (old != TransportStatus::Available) return;
    fail_all_pending();
    if (const std::size_t queued = outbound_length(); queued > 0) {
      log::warn(kInternetTarget, fmt::format("Internet transport disconnected with {} messages in queue (will retry)", queued),
                {field("pending_messages", queued), field("new_status", status_name(status))});
    }
    return;
  }
  if (const std::size_t queued = outbound_length(); queued > 0) {
    log::info(kInternetTarget, fmt::format("Internet transport available, {} messages pending in queue", queued),
              {field("pending_messages", queued)});
  }
}

TransportResult<void> InternetTransport::on_data_received(ByteView bytes) { return push_received_bytes(inbound_, bytes); }

TransportResult<void> InternetTransport::on_data_received_from(ByteView bytes, std::string_view peer_id) {
  return push_received_bytes_from(inbound_, bytes, peer_id);
}

TransportResult<std::optional<OutboundFrame>> InternetTransport::get_next_message() {
  const platform::time::Instant now = clock_->now_monotonic();
  // Expiry happens only in this call, and before the empty-queue return, so polling an idle link
  // still settles old frames. A frame pulled at 0 s with polls at 10 s and 40 s is counted as
  // failed at 40 s.
  const std::uint64_t expired =
      lock_or_recover(pending_confirmations_)->expire(now, INTERNET_CONFIRMATION_TIMEOUT_NANOS, true);
  if (expired > 0) {
    log::warn(kInternetTarget, "Pending confirmations expired, recorded as failures", {field("expired_count", expired)});
    lock_or_recover(metrics_)->add_failures(clamp_cast<std::uint32_t>(expired));
  }

  std::optional<core::Message> next;
  std::size_t length = 0;
  {
    // The lock covers only the removal, so encoding the message does not block send.
    auto queue = lock_or_recover(outbound_);
    if (queue->empty()) return std::nullopt;
    length = queue->size();
    next = std::move(queue->front());
    queue->pop_front();
  }
  std::string key = next->id.to_string();
  auto bytes = json_for_transport(*next);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Registered after encoding, so a message that cannot be encoded leaves no pending entry, and
  // before the return, so the host's confirmation finds it. The key is still needed for the frame
  // below.
  lock_or_recover(pending_confirmations_)->add(key, now);
  lock_or_recover(metrics_)->queued_messages = length - 1;
  return OutboundFrame{.key = std::move(key), .bytes = std::move(*bytes), .message = std::move(next)};
}

void InternetTransport::confirm_sent(std::string_view message_id) {
  // A frame that already expired or was failed by a disconnect is no longer pending, so confirming
  // it late does not add a success on top of the failure.
  if (!lock_or_recover(pending_confirmations_)->settle(message_id)) {
    log::debug(kInternetTarget, "confirm_sent: unknown or already-resolved message", {field("message_id", message_id)});
    return;
  }
  auto m = lock_or_recover(metrics_);
  m->add_successes(1);
  log::trace(kInternetTarget, "confirm_sent: recorded success",
             {field("message_id", message_id), field("success_count", m->success_count)});
}

void InternetTransport::report_send_failure(std::string_view message_id) {
  // The failure is only counted here; the message is not put back on the outbound queue.
  if (!lock_or_recover(pending_confirmations_)->settle(message_id)) {
    log::debug(kInternetTarget, "report_send_failure: unknown or already-resolved message",
               {field("message_id", message_id)});
    return;
  }
  auto m = lock_or_recover(metrics_);
  m->add_failures(1);
  log::trace(kInternetTarget, "report_send_failure: recorded failure",
             {field("message_id", message_id), field("failure_count", m->failure_count)});
}

void InternetTransport::fail_all_pending() {
  const auto count = clamp_cast<std::uint32_t>(lock_or_recover(pending_confirmations_)->clear());
  // Stopping an idle link, or one whose frames set_status already failed, logs nothing and leaves
  // the metrics alone.
  if (count == 0) return;
  log::warn(kInternetTarget, "Failing all pending confirmations due to transport disconnect", {field("count", count)});
  lock_or_recover(metrics_)->add_failures(count);
}

}  // namespace velkor::transport::internet

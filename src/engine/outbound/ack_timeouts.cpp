// Overdue acknowledgements: below the retry limit the message is queued
// again (a file chunk within the back-off its transfer allows); at the
// limit a parked recipient's probe is parked again and any other message
// is given up with "protocol.message.failed".
#include <fmt/format.h>

#include "delivery/outbox.h"
#include "delivery/send_events.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

// Takes the overdue acknowledgements from the ack manager and sends each down one of two roads by
// its attempt count: with max_retries at 3, attempts 0 to 2 go to retry_timed_out and 3 or more to
// give_up_timed_out. Both roads find the message by id and tell the host through events. A message
// that ends here is retired only after its failure event has been delivered. The first error stops
// the pass and is returned to the caller.
std::expected<void, ProtocolError> Velkor::process_ack_timeouts() {
  for (const reliability::PendingAck& timed_out : ack_manager_->collect_timed_out()) {
    const std::expected<void, ProtocolError> handled =
        timed_out.attempts < config_.retry.max_retries ? retry_timed_out(timed_out.message_id, timed_out.attempts)
                                                       : give_up_timed_out(timed_out.message_id, timed_out.attempts);
    if (!handled) return handled;
  }
  return {};
}

// Queues the message again and announces the retry. When neither outbox lookup knows the id there
// is nothing to resend, so the message is reported as failed and retired instead.
std::expected<void, ProtocolError> Velkor::retry_timed_out(const platform::codec::Uuid& message_id,
                                                           std::uint32_t attempts) {
  const delivery::OutboxEntry* entry = outbox_->find(message_id);
  if (entry == nullptr) entry = outbox_->find_chunk(message_id);
  const std::string id_text = message_id.to_string();
  if (entry != nullptr) {
    // Message and transport are copied out of the entry, so nothing below depends on the entry
    // staying in place while the retry queue and router are called.
    const core::Message message = entry->message;
    const std::optional<protocol::TransportType> last = entry->last_transport;
    // A file chunk brings its own delay, computed from the attempt count; for other messages the
    // retry queue chooses the time.
    const std::optional<std::int64_t> next =
        message.content_type == core::ContentType::FileChunk
            ? retry_queue_->enqueue(message, attempts, chunk_retry_delay_ms(attempts))
            : retry_queue_->schedule_retry(message, attempts);
    // The failure is charged to the transport that last carried the message, even when the queue
    // gives no retry time. With no transport on record, none is charged.
    if (last) transports_->router().record_failure(*last);
    // Without a time from the queue there is no retry to announce, and the call still succeeds.
    // The event carries the time divided by a million with the remainder dropped: 2'500'900'000
    // becomes 2'500.
    if (next) {
      emit_event(ProtocolEvent::MessageRetrying{.message_id = id_text,
                                                .recipient = message.recipient,
                                                .retry_count = attempts,
                                                .next_retry_at = *next / 1'000'000});
    }
    return {};
  }
  {
    // If the state cannot be locked, the error returns before the message is retired. On success
    // the guard ends with the block, so retiring runs without it.
    auto state = lock_shared_state();
    if (!state) {
      log::error(kSendLogTarget,
                 fmt::format("Failed to lock shared state for missing outbox entry event: {}", state.error().display()));
      return std::unexpected(std::move(state.error()));
    }
    (*state)->deliver_event(ProtocolEvent::MessageFailed{
        .message_id = id_text, .reason = "Message missing from outbox (cannot retry)", .retry_count = attempts});
  }
  (void)retire_outbound_message(message_id, "missing outbox entry");
  return {};
}

// Ends a message whose retries are used up, unless its recipient is parked.
std::expected<void, ProtocolError> Velkor::give_up_timed_out(const platform::codec::Uuid& message_id,
                                                             std::uint32_t attempts) {
  const std::string id_text = message_id.to_string();
  // Retries spent on a parked recipient were reachability probes: the
  // message waits on, parked.
  if (const delivery::OutboxEntry* entry = outbox_entry_for(message_id);
      entry != nullptr && is_parked_recipient(entry->message.recipient)) {
    // The recipient is copied so that parking does not work on a string owned by the outbox entry
    // it is dealing with.
    const std::string recipient = entry->message.recipient;
    log::debug(kSendLogTarget, "ACK budget exhausted by reachability probes; re-parking instead of settling",
               {log::field("message_id", id_text), log::field("recipient", recipient)});
    // Returning here skips the failure event, the retirement and the sent-request register, so a
    // parked connection request keeps its record. The count handed on is the outbox entry's own,
    // not the attempts of this timeout.
    park_unreachable_dm(message_id, recipient, entry->attempt_count, false);
    return {};
  }

  // A value here means the message was a connection request on the register, which earns it a
  // second, more specific event below.
  std::optional<std::string> request_recipient = take_sent_record(message_id);
  {
    // Both events go out under one guard, the general failure first and the connection request's
    // after it. The guard is released before the message is retired.
    auto state = lock_shared_state();
    if (!state) {
      log::error(kProtocolLogTarget,
                 fmt::format("Failed to lock shared state for message failed event: {}", state.error().display()));
      return std::unexpected(std::move(state.error()));
    }
    (*state)->deliver_event(
        ProtocolEvent::MessageFailed{.message_id = id_text, .reason = "Max retries exceeded", .retry_count = attempts});
    if (request_recipient) {
      log::warn(kProtocolLogTarget, "Connection request undeliverable: max retries exceeded",
                {log::field("recipient", *request_recipient), log::field("message_id", id_text)});
      (*state)->deliver_event(delivery::event_connection_request_undeliverable(std::move(*request_recipient), id_text,
                                                                               "max_retries_exceeded"));
    }
  }
  (void)retire_outbound_message(message_id, "max retries exceeded");
  return {};
}

}  // namespace velkor::engine

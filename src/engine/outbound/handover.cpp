// Handing a finished outbound message to the links and settling the
// outcome: bookkeeping and the sent event on acceptance, deferral and the
// deferred event on refusal (a refusal is not a failure of the call).
#include <fmt/format.h>

#include "delivery/send_events.h"
#include "delivery/transport_outcomes.h"
#include "engine/velkor.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"
#include "reliability/ack_manager.h"
#include "reliability/deduplicator.h"
#include "reliability/reliability_error.h"
#include "reliability/retry_queue.h"
#include "transport/transport_manager.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_via_transports(core::Message message) {
  if (deduplicator_->contains(message.id)) return std::unexpected(ProtocolError::internal("Duplicate message"));
  if (auto room = ack_room_for(message); !room) {
    (void)take_resend_record(message, false);
    return std::unexpected(std::move(room.error()));
  }
  deduplicator_->record_outbound(message.id);
  const std::optional<TransportType> previous = transports_->current();

  std::optional<TransportType> used;
  if (const std::optional<TransportType> direct = transports_->direct_link_transport(message.recipient)) {
    if (auto sent = transports_->send_via(message, *direct); sent) {
      used = direct;
    } else {
      transports_->router().record_failure(*direct);
      log::debug(kProtocolLogTarget, "Direct mesh link refused the frame; falling back to transport selection",
                 {log::field("message_id", message.id.to_string()),
                  log::field("transport", protocol::transport_text_or_none(direct)),
                  log::field("error", sent.error().display())});
    }
  }
  if (!used) {
    auto sent = transports_->send_with_fallback(message);
    if (!sent) {
      const std::optional<TransportType> named = transports_->current() ? transports_->current() : previous;
      const std::optional<std::int64_t> next_retry_at = defer_after_send_error(message, named);
      log::warn(kProtocolLogTarget, "Send failed, message deferred",
                {log::field("message_id", message.id.to_string()), log::field("error", sent.error().display())});
      emit_event(delivery::event_message_deferred(message.id, message.recipient, sent.error().reason_code(), 0,
                                                  next_retry_at));
      return message.id;
    }
    used = transports_->current();
    if (!used) throw InternalFault("a transport accepted the message but none is current");
  }
  if (auto accepted = after_transport_accept(message, *used); !accepted) return std::unexpected(accepted.error());
  if (auto reported = report_transport_switch(previous, used); !reported) return std::unexpected(reported.error());
  if (auto emitted = emit_message_sent(message); !emitted) return std::unexpected(emitted.error());
  return message.id;
}

std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_via_forced_transport(core::Message message,
                                                                                      TransportType kind) {
  if (deduplicator_->contains(message.id)) return std::unexpected(ProtocolError::internal("Duplicate message"));
  if (auto room = ack_room_for(message); !room) {
    (void)take_resend_record(message, false);
    return std::unexpected(std::move(room.error()));
  }
  deduplicator_->record_outbound(message.id);
  const std::optional<TransportType> previous = transports_->current();
  auto sent = transports_->send_via(message, kind);
  if (sent) {
    if (auto accepted = after_transport_accept(message, kind); !accepted) return std::unexpected(accepted.error());
    if (auto reported = report_transport_switch(previous, kind); !reported) return std::unexpected(reported.error());
    if (auto emitted = emit_message_sent(message); !emitted) return std::unexpected(emitted.error());
    return message.id;
  }
  const std::optional<std::int64_t> next_retry_at = defer_after_send_error(message, kind);
  transports_->router().record_failure(kind);
  log::warn(kProtocolLogTarget, "Send via forced transport failed, message deferred",
            {log::field("message_id", message.id.to_string()), log::field("transport", protocol::transport_text(kind)),
             log::field("error", sent.error().display())});
  emit_event(
      delivery::event_message_deferred(message.id, message.recipient, sent.error().reason_code(), 0, next_retry_at));
  return message.id;
}

std::expected<void, ProtocolError> Velkor::emit_message_sent(const core::Message& message) {
  auto state = lock_shared_state();
  if (!state) {
    log::error(kProtocolLogTarget, fmt::format("Failed to lock shared state for message sent event: {}", state.error().display()));
    return std::unexpected(std::move(state.error()));
  }
  (*state)->deliver_event(delivery::event_message_sent(message));
  return {};
}

std::expected<void, ProtocolError> Velkor::report_transport_switch(std::optional<TransportType> previous,
                                                                   std::optional<TransportType> used) {
  if (!used || used == previous) return {};
  auto state = lock_shared_state();
  if (!state) {
    log::error(kProtocolLogTarget,
               fmt::format("Failed to lock shared state for transport switch event: {}", state.error().display()));
    return std::unexpected(std::move(state.error()));
  }
  (*state)->deliver_event(delivery::event_transport_switched(previous, *used, "DORS selected better transport"));
  return {};
}

std::expected<bool, ProtocolError> Velkor::register_for_ack(const core::Message& message) {
  if (!message.requires_ack || ack_manager_->is_pending(message.id)) return false;
  auto tracked = ack_manager_->track(message.id, std::nullopt);
  if (!tracked) return std::unexpected(reliability::to_protocol_error(tracked.error()));
  if (*tracked) emit_event(reliability::ack_evicted_event(**tracked));
  return true;
}

std::expected<void, ProtocolError> Velkor::ack_room_for(const core::Message& message) const {
  if (!message.requires_ack || ack_manager_->is_pending(message.id)) return {};
  return ack_room_for_new_wait();
}

std::expected<void, ProtocolError> Velkor::ack_room_for_new_wait() const {
  // track registers every wait at medium priority.
  if (ack_manager_->has_room_for(core::MessagePriority::Medium)) return {};
  return std::unexpected(reliability::to_protocol_error(
      reliability::ReliabilityError::limit_reached(reliability::kAckLimitReachedText)));
}

void Velkor::hold_for_ack_room(const core::Message& message) {
  enforce_outbox_capacity(message);
  (void)retry_queue_->schedule_retry(message, 0);
  log::debug(kProtocolLogTarget, "Acknowledgement register full; message held for a later retry",
             {log::field("message_id", message.id.to_string()), log::field("recipient", message.recipient)});
}

std::expected<void, ProtocolError> Velkor::after_transport_accept(const core::Message& message, TransportType used) {
  outbox_upsert(message, used, 1);
  if (auto registered = register_for_ack(message); !registered) return std::unexpected(registered.error());
  if (!may_reach_recipient(message.recipient)) {
    const std::uint32_t carried = hand_to_neighbors(message);
    if (carried > 0) {
      log::debug(kProtocolLogTarget, "Transport accepted a recipient it cannot reach; also handed to neighbors",
                 {log::field("message_id", message.id.to_string()), log::field("recipient", message.recipient),
                  log::field("handed_to_mesh", carried)});
    }
  }
  return {};
}

std::optional<std::int64_t> Velkor::defer_after_send_error(const core::Message& message,
                                                           std::optional<TransportType> transport) {
  enforce_outbox_capacity(message);
  const std::uint32_t handed = hand_to_neighbors(message);
  const std::optional<std::int64_t> next = retry_queue_->schedule_retry(message, 0);
  log::warn(kProtocolLogTarget, "Deferred message due to send error",
            {log::field("message_id", message.id.to_string()),
             log::field("transport", protocol::transport_text_or_none(transport)), log::field("handed_to_mesh", handed)});
  return next;
}

bool Velkor::may_reach_recipient(std::string_view peer) {
  const std::vector<TransportType> available = transports_->available_types();
  if (transport_outcomes_->may_reach_over(peer, available, clock_->now_monotonic())) return true;
  return transports_->direct_link_transport(peer).has_value();
}

}  // namespace velkor::engine

// Handing a finished outbound frame to the links, the one place every
// sender goes through, and settling the outcome: bookkeeping and the sent
// event on acceptance, deferral and the deferred event on refusal (a
// refusal is not a failure of the call).
#include <fmt/format.h>

#include "delivery/outbox.h"
#include "delivery/send_events.h"
#include "delivery/transport_outcomes.h"
#include "engine/outbound/hand_over.h"
#include "engine/velkor.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"
#include "platform/time/clock.h"
#include "core/sender_hash_memo.h"
#include "reliability/ack_manager.h"
#include "reliability/deduplicator.h"
#include "reliability/reliability_error.h"
#include "reliability/retry_queue.h"
#include "transport/transport_manager.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

namespace {

// What a send the host asked for wants around the hand-over; a named link
// is the only one tried and is blamed for a refusal.
HandOver host_send_hand_over(std::optional<TransportType> link) {
  // direct_first and blame_named_link are both derived from link and are opposites: nullopt gives
  // true and false, a named link gives false and true. Setting one by hand would break the pairing
  // that hand_over's two branches expect.
  return HandOver{.claim_new_id = true,
                  .record_first = true,
                  .link = link,
                  .direct_first = !link,
                  .settle_acceptance = true,
                  .report_switch = true,
                  .sent_event = true,
                  .blame_named_link = link.has_value(),
                  .refuse_too_large = true,
                  .defer_refused = true,
                  .announce_deferral = true};
}

}  // namespace

// Duplicate checks and outbound records must build their key the same way, or a recorded id would
// not be found again. hand_over and send_internal_message therefore both take it from here, with
// the local user as the sender.
reliability::SeenKey Velkor::own_seen_key(const platform::codec::Uuid& id) {
  return reliability::SeenKey{.id = id, .sender = sender_hashes_->of(local_user_id_)};
}

// Three outcomes reach the caller. An unexpected error means the send was refused or the
// bookkeeping after acceptance failed; a HandedOver with a refusal means the links said no and the
// message may have been deferred; one without a refusal means a link took the frame. A caller that
// tests the expected alone therefore counts a deferral as success.
std::expected<HandedOver, ProtocolError> Velkor::hand_over(const core::Message& message, const HandOver& how) {
  // Remembers whether this call stored the outbox record, so that the too-large path below
  // withdraws that one and no other.
  bool recorded_first = false;
  if (how.claim_new_id) {
    const reliability::SeenKey key = own_seen_key(message.id);
    // Comes before anything is stored or dropped. Unlike the refusals below, this one leaves the
    // resend record alone, since what is kept under the id may belong to the earlier send.
    if (deduplicator_->contains(key)) return std::unexpected(ProtocolError::internal("Duplicate message"));
    if (how.settle_acceptance) {
      // Asked before a link sees the frame, because the wait itself is registered in
      // after_transport_accept, when the frame can no longer be called back.
      if (auto room = ack_room_for(message); !room) {
        (void)take_resend_record(message, false);
        return std::unexpected(std::move(room.error()));
      }
    }
    if (how.record_first) {
      auto recorded = store_outbox_record_before_send(message, true);
      if (!recorded) {
        (void)take_resend_record(message, false);
        return std::unexpected(std::move(recorded.error()));
      }
      recorded_first = *recorded;
    }
    // Recorded after the refusals above, so a send turned away for lack of room or a failed store
    // does not leave its id behind as a duplicate. A later refusal by the links does not undo it.
    deduplicator_->record_outbound(key);
  }
  // Read before the attempt, since sending can change the current link. report_transport_switch
  // compares this value with the link that took the frame.
  const std::optional<TransportType> previous = transports_->current();

  std::optional<TransportType> used;
  std::optional<ProtocolError> refusal;
  if (how.link) {
    // A named link gets a single attempt and no fallback; its error becomes the refusal directly.
    if (auto sent = transports_->send_via(message, *how.link); sent) {
      used = how.link;
    } else {
      refusal = std::move(sent.error());
    }
  } else {
    // A refusal on the direct link is not stored in refusal. used stays empty instead, which sends
    // control on to transport selection, and the outcome there decides.
    if (const std::optional<TransportType> direct =
            how.direct_first ? transports_->direct_link_transport(message.recipient) : std::nullopt) {
      if (auto sent = transports_->send_via(message, *direct); sent) {
        used = direct;
      } else {
        // A frame that is too large says nothing about the health of the link, so that refusal is
        // not counted as a failure against it.
        if (!too_large_for_every_link(sent.error())) transports_->router().record_failure(*direct);
        log::debug(kProtocolLogTarget, "Direct mesh link refused the frame; falling back to transport selection",
                   {log::field("message_id", message.id.to_string()),
                    log::field("transport", protocol::transport_text_or_none(direct)),
                    log::field("error", sent.error().display())});
      }
    }
    if (!used) {
      if (auto sent = transports_->send_with_fallback(message); sent) {
        // send_with_fallback reports success without naming the link, so the current one is read
        // afterwards. The throw keeps the rule that an accepted frame has a link, which the
        // dereference of used further down relies on.
        used = transports_->current();
        if (!used) throw InternalFault("a link accepted the frame but none is current");
      } else {
        refusal = std::move(sent.error());
      }
    }
  }

  // Must stand before the general refusal block. A forced link that refuses for size thus leaves
  // here with no failure counted against it, no retry scheduled and no deferred event.
  if (refusal && how.refuse_too_large && too_large_for_every_link(*refusal)) {
    (void)take_resend_record(message, false);
    if (recorded_first) {
      outbox_->forget_stored_ahead(message.id);
      delete_outbox_record(message.id);
    }
    log::warn(kProtocolLogTarget, "Send refused: no link can carry the message",
              {log::field("message_id", message.id.to_string()), log::field("error", refusal->display())});
    return std::unexpected(std::move(*refusal));
  }
  if (refusal) {
    // The link to report for a refusal: the forced one, else the one current now, else the one
    // current before the attempt. If selection ended with no current link and previous held one,
    // previous is named.
    const std::optional<TransportType> named =
        how.link ? how.link : (transports_->current() ? transports_->current() : previous);
    std::optional<std::int64_t> next_retry_at;
    // Stays empty when deferral is off or no retry time was given, and the deferred event then
    // carries no time.
    if (how.defer_refused) next_retry_at = defer_after_send_error(message, named);
    if (how.blame_named_link && how.link) transports_->router().record_failure(*how.link);
    if (how.announce_deferral) {
      // Only a host send announces, and it names a link when it forced one.
      if (how.link) {
        log::warn(kProtocolLogTarget, "Send via forced transport failed, message deferred",
                  {log::field("message_id", message.id.to_string()),
                   log::field("transport", protocol::transport_text(*how.link)),
                   log::field("error", refusal->display())});
      } else {
        log::warn(kProtocolLogTarget, "Send failed, message deferred",
                  {log::field("message_id", message.id.to_string()), log::field("error", refusal->display())});
      }
      // Reads the reason code while refusal still holds its value; the return below moves it out.
      emit_event(delivery::event_message_deferred(message.id, message.recipient, refusal->reason_code(), 0,
                                                  next_retry_at));
    }
    // Returned as a value, not as an error: taken() is false, and the caller decides whether that
    // matters.
    return HandedOver{.link = named, .refusal = std::move(refusal)};
  }

  // Runs for every accepted frame, whichever steps were asked for; a refused frame has returned
  // before this point.
  note_released_frame(message);
  if (how.settle_acceptance) {
    // used holds a link here, because each path that leaves refusal empty has set it.
    if (auto accepted = after_transport_accept(message, *used); !accepted) return std::unexpected(accepted.error());
  }
  if (how.report_switch) {
    if (auto reported = report_transport_switch(previous, used); !reported) return std::unexpected(reported.error());
  }
  // Comes last, so the host does not hear of a sent message whose bookkeeping returned an error.
  if (how.sent_event) {
    if (auto emitted = emit_message_sent(message); !emitted) return std::unexpected(emitted.error());
  }
  return HandedOver{.link = used, .refusal = std::nullopt};
}

// The id comes back for a deferred message as well as for an accepted one; the host tells them
// apart by the sent and deferred events.
std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_via_transports(core::Message message) {
  if (auto handed = hand_over(message, host_send_hand_over(std::nullopt)); !handed) {
    return std::unexpected(std::move(handed.error()));
  }
  return message.id;
}

std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_via_forced_transport(core::Message message,
                                                                                      TransportType kind) {
  if (auto handed = hand_over(message, host_send_hand_over(kind)); !handed) {
    return std::unexpected(std::move(handed.error()));
  }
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
  // An empty previous counts as a change, so the first link to carry a frame is reported too; the
  // same link twice in a row is not.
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

// True means a new wait was registered by this call. False covers both a message that wants no
// acknowledgement and one already waiting, as when it is sent again.
std::expected<bool, ProtocolError> Velkor::register_for_ack(const core::Message& message) {
  if (!message.requires_ack || ack_manager_->is_pending(message.id)) return false;
  auto tracked = ack_manager_->track(message.id, std::nullopt);
  if (!tracked) return std::unexpected(reliability::to_protocol_error(tracked.error()));
  // Making room for this wait can push out another one, and that loss is reported here.
  if (*tracked) emit_event(reliability::ack_evicted_event(**tracked));
  return true;
}

std::expected<void, ProtocolError> Velkor::ack_room_for(const core::Message& message) const {
  // Must stay the same condition as in register_for_ack. If the two drifted apart, messages
  // needing no room would be refused, or the lack of room would show up after a link had the
  // frame.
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
  // Capacity is enforced before the message is queued, in the same order as in
  // defer_after_send_error.
  enforce_outbox_capacity(message);
  (void)retry_queue_->schedule_retry(message, 0);
  log::debug(kProtocolLogTarget, "Acknowledgement register full; message held for a later retry",
             {log::field("message_id", message.id.to_string()), log::field("recipient", message.recipient)});
}

std::expected<void, ProtocolError> Velkor::after_transport_accept(const core::Message& message, TransportType used) {
  outbox_upsert(message, used, 1);
  auto registered = register_for_ack(message);
  // Done for a new wait alone: a message already waiting returns false above and keeps the resend
  // count it has.
  if (!registered) return std::unexpected(registered.error());
  // Without retries the first send is the last one.
  if (*registered) count_ack_resends(message.id, 0);
  // A link accepting the frame does not prove that it leads to the recipient. Without a sign that
  // it may, neighbours get copies as well.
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
  const std::optional<std::int64_t> next_nanos = retry_queue_->schedule_retry(message, 0);
  log::warn(kProtocolLogTarget, "Deferred message due to send error",
            {log::field("message_id", message.id.to_string()),
             log::field("transport", protocol::transport_text_or_none(transport)), log::field("handed_to_mesh", handed)});
  if (!next_nanos) return std::nullopt;
  // Integer division drops the remainder: 1,500,999,999 nanoseconds become 1500 milliseconds.
  return *next_nanos / platform::time::kNanosPerMilli;
}

bool Velkor::may_reach_recipient(std::string_view peer) {
  const std::vector<TransportType> available = transports_->available_types();
  // Past outcomes over the links available now are asked first; a direct mesh link to the peer is
  // enough when they give no hope.
  if (transport_outcomes_->may_reach_over(peer, available, clock_->now_monotonic())) return true;
  return transports_->direct_link_transport(peer).has_value();
}

}  // namespace velkor::engine

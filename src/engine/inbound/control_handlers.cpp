// The control handlers the dispatch runs itself: session confirmation
// probes and acknowledgements, the connection handshake, presence, typing
// indicators and read receipts. Malformed messages are logged and
// consumed, so the sender's acknowledgement settles them.
#include "delivery/notice_payloads.h"
#include "delivery/sent_connection_requests.h"
#include "engine/inbound/control_payloads.h"
#include "engine/velkor.h"
#include "protocol/log_targets.h"
#include "platform/log/log.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kConfirmAckContent = "__MLS_CONFIRM_ACK__";

}  // namespace

// When the shared state cannot be locked, the event is dropped without a log line and the caller
// is not told. Handlers therefore finish their own state changes without depending on delivery. On
// success the lock result stays in scope for the whole call.
void Velkor::deliver_event_quietly(ProtocolEvent event) {
  if (auto state = lock_shared_state()) (*state)->deliver_event(std::move(event));
}

// Confirms the local session from the peer's answer to a probe. Every check has to pass before
// anything changes: a session exists, the event may confirm it, and the new state is stored. An
// early return leaves the pending queues as they were.
void Velkor::handle_confirmation_ack(std::string_view sender) {
  const std::expected<bool, ProtocolError> session = mls_has_session(sender);
  if (!session) {
    log::warn(kDispatchLogTarget, "Failed to validate local MLS session for confirmation ack",
              {log::field("sender", sender), log::field("error", session.error().display())});
    return;
  }
  // The outer result says whether the lookup worked, the inner value whether a session exists. A
  // failed lookup is a warning; an absent session is an ordinary case and logged at debug level.
  if (!*session) {
    log::debug(kDispatchLogTarget, "Ignoring confirmation ack without local MLS session", {log::field("sender", sender)});
    return;
  }
  if (!source_event_may_confirm(sender, "confirmation_ack_received")) {
    log::debug(kDispatchLogTarget, "Skipping ack confirmation until welcome send is at least attempted",
               {log::field("sender", sender)});
    return;
  }
  // The event name has to be the same one just passed to source_event_may_confirm, so that the
  // check and the transition concern the same cause.
  if (auto confirmed = transition_session_state(sender, "confirmation_ack_received"); !confirmed) {
    log::warn(kDispatchLogTarget, "Failed to persist session confirmation after ack",
              {log::field("sender", sender), log::field("error", confirmed.error().display())});
    return;
  }
  // Pending work is released only once the confirmation is stored. Moving these calls above the
  // transition would release it for a session whose confirmation may yet fail.
  flush_pending_messages(sender);
  drain_pending_decrypts(sender);
}

// Unlike the acknowledgement handler, this one goes on when confirming is skipped or fails,
// because the peer is waiting for an answer. Only a failed lookup, an absent session or an own
// Welcome in flight ends it without a reply.
void Velkor::handle_confirmation_probe(std::string_view sender) {
  const std::expected<bool, ProtocolError> session = mls_has_session(sender);
  if (!session) {
    log::warn(kDispatchLogTarget, "Failed to validate local MLS session for confirmation probe",
              {log::field("sender", sender), log::field("error", session.error().display())});
    return;
  }
  if (!*session) {
    log::debug(kDispatchLogTarget, "Ignoring confirmation probe without local MLS session", {log::field("sender", sender)});
    return;
  }
  // Only a side waiting on a session it created itself probes. While our
  // own Welcome is still on its way, the peer holds its own session, not
  // ours: an answer would confirm a group the other lacks and stop the
  // Welcome that settles which session both keep.
  if (own_welcome_in_flight(sender)) {
    log::debug(kDispatchLogTarget, "Ignoring confirmation probe while both sides hold a session of their own",
               {log::field("sender", sender)});
    return;
  }
  // Three outcomes: not yet allowed, allowed but not stored, and stored. Only the last releases
  // pending work, and all three fall through to the reply. Returning from either of the first two
  // would leave the peer's probe unanswered.
  if (!source_event_may_confirm(sender, "confirmation_probe_received")) {
    log::debug(kDispatchLogTarget, "Skipping probe confirmation until welcome send is at least attempted",
               {log::field("sender", sender)});
  } else if (auto confirmed = transition_session_state(sender, "confirmation_probe_received"); !confirmed) {
    log::warn(kDispatchLogTarget, "Failed to persist session confirmation after probe",
              {log::field("sender", sender), log::field("error", confirmed.error().display())});
  } else {
    flush_pending_messages(sender);
    drain_pending_decrypts(sender);
  }
  // The reply goes out whenever a session exists, also when confirming it
  // was skipped or could not be stored.
  if (auto sent = send_internal_message(sender, std::string(kConfirmAckContent), core::MessagePriority::High); !sent) {
    log::warn(kDispatchLogTarget, "Failed to send session confirmation ack",
              {log::field("sender", sender), log::field("error", sent.error().display())});
  }
}

// Keeps no record of the request here: whatever follows is up to the host, which gets the key
// package and the initial message in the event.
void Velkor::handle_connection_request(std::string_view sender, std::string_view payload) {
  auto request = read_connection_request_payload(payload);
  if (!request) {
    log::warn(kDispatchLogTarget, "Failed to parse connection request payload", {log::field("sender", sender)});
    return;
  }
  // This line has to stay ahead of the event, which takes the name by move; logging afterwards
  // would read a moved-from string.
  log::info(kDispatchLogTarget, "Received connection request",
            {log::field("sender", sender), log::field("sender_name", request->sender_name)});
  // The sender is a borrowed view, so the event gets its own copy and does not depend on the
  // caller's buffer.
  deliver_event_quietly(ProtocolEvent::ConnectionRequestReceived{.sender = std::string(sender),
                                                                 .sender_name = std::move(request->sender_name),
                                                                 .timestamp = request->timestamp_ms,
                                                                 .key_package = std::move(request->key_package),
                                                                 .initial_message = std::move(request->initial_message)});
}

void Velkor::handle_connection_accepted(std::string_view sender, std::string_view payload) {
  // The answer settles the request whether or not its payload reads.
  sent_connection_requests_->remove_recipient(sender);
  // From here on only the host's event depends on the payload. With a malformed one the host hears
  // nothing, yet the sent request is already gone.
  auto accepted = read_connection_accepted_payload(payload);
  if (!accepted) {
    log::warn(kDispatchLogTarget, "Failed to parse connection accepted payload", {log::field("sender", sender)});
    return;
  }
  log::info(kDispatchLogTarget, "Connection request accepted",
            {log::field("sender", sender), log::field("accepted_by_name", accepted->accepted_by_name)});
  deliver_event_quietly(ProtocolEvent::ConnectionAccepted{.accepted_by = std::string(sender),
                                                          .accepted_by_name = std::move(accepted->accepted_by_name),
                                                          .timestamp = accepted->timestamp_ms,
                                                          .key_package = std::move(accepted->key_package)});
}

// A rejection brings no payload and names no request, so the sent request is looked up by the peer
// it went to.
void Velkor::handle_connection_rejected(std::string_view sender) {
  sent_connection_requests_->remove_recipient(sender);
  log::info(kDispatchLogTarget, "Connection request rejected", {log::field("sender", sender)});
  deliver_event_quietly(ProtocolEvent::ConnectionRejected{.rejected_by = std::string(sender)});
}

// Here the peer withdraws a request it made itself, so the requests this device has sent are left
// alone, unlike on acceptance or rejection.
void Velkor::handle_connection_cancelled(std::string_view sender) {
  log::info(kDispatchLogTarget, "Connection request cancelled", {log::field("sender", sender)});
  deliver_event_quietly(ProtocolEvent::ConnectionRequestCancelled{.cancelled_by = std::string(sender)});
}

// Passes on a peer's statement about itself. The event is marked with the Peer source and leaves
// last_seen_ms unset, so the host should not expect that value from this path.
void Velkor::handle_presence(std::string_view sender, std::string_view payload) {
  auto presence = read_presence_payload(payload);
  if (!presence) {
    log::warn(kDispatchLogTarget, "Failed to parse Presence payload");
    return;
  }
  // Zero is accepted; -1 and anything lower is dropped before the host hears of it.
  if (presence->timestamp_ms < 0) {
    log::warn(kDispatchLogTarget, "Dropping presence update with negative timestamp");
    return;
  }
  log::debug(kDispatchLogTarget, "Received presence update",
             {log::field("sender", sender), log::field("status", protocol::code_spelling(presence->status))});
  deliver_event_quietly(ProtocolEvent::PresenceUpdated{.peer_id = std::string(sender),
                                                       .status = presence->status,
                                                       .timestamp = presence->timestamp_ms,
                                                       .last_seen_ms = std::nullopt,
                                                       .source = protocol::PresenceSource::Peer});
}

// The payload must parse, carry a timestamp of zero or more and name a conversation. The first
// check that fails ends the handling, so the host gets no partly filled indicator.
void Velkor::handle_typing_indicator(std::string_view sender, std::string_view payload) {
  auto typing = read_typing_indicator_payload(payload);
  if (!typing) {
    log::warn(kDispatchLogTarget, "Failed to parse TypingIndicator payload");
    return;
  }
  if (typing->timestamp_ms < 0) {
    log::warn(kDispatchLogTarget, "Dropping typing indicator with negative timestamp");
    return;
  }
  // Without a conversation id the host could not tell where to show the indicator, so it is
  // dropped instead of being delivered with an empty one.
  if (typing->conversation_id.empty()) {
    log::warn(kDispatchLogTarget, "Dropping typing indicator with empty conversation_id");
    return;
  }
  log::debug(kDispatchLogTarget, "Received typing indicator",
             {log::field("sender", sender), log::field("is_typing", typing->is_typing ? "true" : "false")});
  deliver_event_quietly(ProtocolEvent::TypingIndicatorReceived{.sender = std::string(sender),
                                                               .conversation_id = std::move(typing->conversation_id),
                                                               .is_typing = typing->is_typing,
                                                               .timestamp = typing->timestamp_ms});
}

// A receipt reaches the host whole or not at all. It needs a timestamp of zero or more and between
// one and kMaxReadReceiptIds message ids.
void Velkor::handle_read_receipt(std::string_view sender, std::string_view payload) {
  auto receipt = read_read_receipt_payload(payload);
  if (!receipt) {
    log::warn(kDispatchLogTarget, "Failed to parse ReadReceipt payload");
    return;
  }
  if (receipt->timestamp_ms < 0) {
    log::warn(kDispatchLogTarget, "Dropping read receipt with negative timestamp");
    return;
  }
  if (receipt->message_ids.empty()) {
    log::warn(kDispatchLogTarget, "Dropping read receipt with empty message_ids");
    return;
  }
  // The limit itself is allowed. One id more drops the entire receipt rather than cutting the
  // list, so none of its messages is reported as read. The list's length is set by the peer, and
  // this bounds what one receipt can hand to the host.
  if (receipt->message_ids.size() > delivery::kMaxReadReceiptIds) {
    log::warn(kDispatchLogTarget, "Dropping read receipt exceeding max message_ids",
              {log::field("count", receipt->message_ids.size())});
    return;
  }
  // The count is read before the event below takes the list by move.
  log::debug(kDispatchLogTarget, "Received read receipt",
             {log::field("sender", sender), log::field("count", receipt->message_ids.size())});
  deliver_event_quietly(ProtocolEvent::ReadReceiptReceived{
      .sender = std::string(sender), .message_ids = std::move(receipt->message_ids), .timestamp = receipt->timestamp_ms});
}

}  // namespace velkor::engine

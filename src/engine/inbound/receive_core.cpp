// The receive core: every inbound frame, whatever link carried it, passes
// here in a fixed order (addressing, block and clock, acknowledgement
// settlement, duplicates, dispatch, content, encryption policy, delivery).
#include <exception>

#include "core/lamport.h"
#include "core/sender_hash_memo.h"
#include "protocol/ack_metadata_keys.h"
#include "engine/inbound/control_payloads.h"
#include "engine/inbound/inbound_state.h"
#include "engine/velkor.h"
#include "protocol/log_targets.h"
#include "platform/log/log.h"
#include "platform/time/holdable_clock.h"
#include "protocol/rich_payload.h"
#include "reliability/deduplicator.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

namespace {

constexpr std::string_view kPlaintextRejectedDetail = "Inbound plaintext message rejected by encryption policy";

bool is_acknowledgement(const core::Message& frame) {
  return frame.metadata.contains(std::string(protocol::kAckForKey));
}

}  // namespace

std::optional<core::Message> Velkor::receive_message_core() { return receive_step(DeliveredMessage::Returned); }

bool Velkor::receive_into_events() { return receive_step(DeliveredMessage::EventOnly).has_value(); }

std::optional<core::Message> Velkor::receive_step(DeliveredMessage delivered) {
  bool running = false;
  {
    auto state = lock_shared_state();
    if (!state) {
      log::error(kReceiveLogTarget, "Failed to lock shared state in receive_message");
      return std::nullopt;
    }
    if (!(*state)->inbound_ready.empty()) {
      core::Message ready = std::move((*state)->inbound_ready.front());
      (*state)->inbound_ready.pop_front();
      return ready;
    }
    running = (*state)->run_state == LifecycleState::Running;
  }
  if (running) process_session_confirmations("receive_message_poll");

  while (auto next = transports_->receive_next()) {
    // One frame is handled at one instant: its steps share a clock reading.
    const platform::time::ClockHold frame_instant(*clock_);
    const TransportType transport = next->first;
    // A message is one of its sender's: what anyone else sends under its id
    // is another message. The sender is the one the frame claims; the
    // gates and the session refuse a claim its frame does not prove, and
    // what they refuse is forgotten.
    const reliability::SeenKey key{.id = next->second.id, .sender = sender_hashes_->of(next->second.sender)};
    // A message for this node that is not an acknowledgement was taken when
    // its key is held as received once it was handled: received now, or a
    // duplicate; a refused one had its key forgotten.
    const bool judged = next->second.recipient == local_user_id_ && !is_acknowledgement(next->second);
    std::optional<core::Message> message;
    try {
      message = accept_inbound_frame(std::move(next->second), key, transport, delivered);
    } catch (const std::exception& fault) {
      // A fault while handling one frame must not take the host down; the
      // frame is dropped and its key forgotten so a resend is judged afresh.
      log::error(kReceiveLogTarget, "Dropped an inbound frame after an internal fault",
                 {log::field("message_id", key.id.to_string()), log::field("error", fault.what())});
      forget_refused(key);
    }
    transports_->settle_received(transport, key.id, key.sender, judged && deduplicator_->contains(key));
    if (message) return message;
  }
  return std::nullopt;
}

void Velkor::watch_sender_authentication() { inbound_->authenticated_senders.emplace(); }

std::set<std::string, std::less<>> Velkor::take_authenticated_senders() {
  std::set<std::string, std::less<>> proved;
  if (inbound_->authenticated_senders) proved = std::move(*inbound_->authenticated_senders);
  inbound_->authenticated_senders.reset();
  return proved;
}

void Velkor::note_authenticated_sender(std::string_view sender) {
  if (inbound_->authenticated_senders) inbound_->authenticated_senders->emplace(sender);
}

std::optional<core::Message> Velkor::accept_inbound_frame(core::Message frame, const reliability::SeenKey& key,
                                                          TransportType transport, DeliveredMessage delivered) {
  // Addressing: the recipient test comes first, so a frame for this node
  // that claims this node as sender is an ordinary frame for this node.
  if (frame.recipient != local_user_id_) {
    if (frame.sender == local_user_id_) {
      log::debug(kReceiveLogTarget, "Dropping inbound frame forging our own origin",
                 {log::field("message_id", frame.id.to_string()), log::field("recipient", frame.recipient)});
      return std::nullopt;
    }
    admit_for_relay(std::move(frame), key);
    return std::nullopt;
  }

  // A blocked sender never moves the clock.
  const bool blocked = is_user_blocked(frame.sender);
  if (!blocked && frame.lamport_clock != 0) {
    core::lamport_observe(lamport_clock_, frame.lamport_clock);
    maybe_persist_lamport_clock(lamport_clock_);
  }

  // Straight from its sender, so the air between us carries again; a
  // Welcome waiting on that goes out before the frame is handled.
  if (frame.hop_count == 0) note_frame_from_peer(frame.sender);

  // Acknowledgements are never deduplicated, acknowledged or delivered.
  if (is_acknowledgement(frame)) {
    if (!blocked) settle_acknowledgement(frame);
    return std::nullopt;
  }

  if (deduplicator_->refresh(key)) {
    if (frame.requires_ack && !blocked) {
      acknowledge_received(frame, transport, "Failed to send delivery ACK for duplicate message");
    }
    return std::nullopt;
  }

  if (blocked) {
    log::debug(kReceiveLogTarget, "Dropping message from blocked user",
               {log::field("sender", frame.sender), log::field("message_id", frame.id.to_string())});
    return std::nullopt;
  }

  if (deduplicator_->record_inbound(key)) note_seen_id_recorded();

  DispatchOutcome outcome = dispatch_inbound_message(frame, transport);
  bool policy_satisfied = false;
  switch (outcome.kind) {
    case DispatchOutcome::Kind::Handled:
      if (frame.requires_ack) {
        acknowledge_received(frame, transport, "Failed to send delivery ACK for internal message", outcome.unopened);
      }
      // A seal that did not open proves no sender: a copy that opens is still taken.
      if (outcome.unopened) forget_refused(key);
      return std::nullopt;
    case DispatchOutcome::Kind::Rejected:
    case DispatchOutcome::Kind::Unacknowledged:
      forget_refused(key);
      return std::nullopt;
    case DispatchOutcome::Kind::Plaintext:
      protocol::apply_decrypted_content(frame, std::move(outcome.plaintext));
      policy_satisfied = true;
      break;
    case DispatchOutcome::Kind::NotControl:
      break;
  }

  if (frame.content_type == core::ContentType::FileChunk) {
    const ChunkOutcome chunk = handle_inbound_content(frame, transport);
    const bool unopened = chunk == ChunkOutcome::HandledUnopened;
    if ((chunk == ChunkOutcome::Handled || unopened) && frame.requires_ack) {
      acknowledge_received(frame, transport, "Failed to send delivery ACK for media chunk", unopened);
    }
    if (chunk != ChunkOutcome::Handled) forget_refused(key);
    return std::nullopt;
  }

  if (!policy_satisfied && !inbound_plaintext_allowed(frame.sender)) {
    log::warn(kReceiveLogTarget, "Rejecting unencrypted inbound message (encryption policy)",
              {log::field("message_id", frame.id.to_string()), log::field("sender", frame.sender)});
    warn_plaintext_receive_rejected(frame.sender, kPlaintextRejectedDetail);
    forget_refused(key);
    return std::nullopt;
  }

  if (!deliver_received(frame, key, transport, delivered)) return std::nullopt;
  return frame;
}

bool Velkor::deliver_received(core::Message& message, const reliability::SeenKey& key, TransportType transport,
                              DeliveredMessage delivered) {
  const auto encrypted = message.metadata.find("encrypted");
  // A member the caller still wants is copied into the event, otherwise moved.
  const auto hand_over = [delivered]<typename T>(T& member) -> T {
    if (delivered == DeliveredMessage::EventOnly) return std::move(member);
    return member;
  };
  ProtocolEvent event = ProtocolEvent::MessageReceived{
      .message_id = message.id.to_string(),
      .sender = message.sender,  // the acknowledgement goes back to it after delivery
      .recipient = hand_over(message.recipient),
      .content = hand_over(message.content),
      .hop_count = message.hop_count,
      .transport = std::string(protocol::transport_text(transport)),
      .timestamp = message.timestamp,
      .lamport_clock = message.lamport_clock,
      .reply_to_msg = message.reply_to_msg ? std::optional(message_id_text(*message.reply_to_msg)) : std::nullopt,
      .reply_context = hand_over(message.reply_context),
      .content_type = std::string(core::content_type_name(message.content_type)),
      .media_metadata = hand_over(message.media_metadata),
      .forward_info = hand_over(message.forwarded_from),
      .encrypted = encrypted != message.metadata.end() && encrypted->second == "true",
      .app_id = hand_over(message.app_id)};
  {
    auto state = lock_shared_state();
    if (!state) {
      // Neither delivered nor acknowledged: a resend is judged afresh.
      log::error(kReceiveLogTarget, "Failed to lock shared state for message received event");
      forget_refused(key);
      return false;
    }
    (*state)->deliver_event(std::move(event));
  }
  // Acknowledged only once the host has the message, so a sender never
  // hears of a delivery the host did not get.
  if (message.requires_ack) acknowledge_received(message, transport, "Failed to send delivery ACK");
  return true;
}

void Velkor::acknowledge_received(const core::Message& message, TransportType transport,
                                  std::string_view failure_text, bool unopened) {
  std::string error;
  try {
    auto sent = build_ack_message(message, transport, unopened);
    if (sent) return;
    error = sent.error().display();
  } catch (const std::exception& fault) {
    // The frame stays accepted: its resend is deduplicated and acknowledged again.
    error = fault.what();
  }
  log::error(kReceiveLogTarget, std::string(failure_text),
             {log::field("message_id", message.id.to_string()), log::field("error", error)});
}

void Velkor::forget_refused(const reliability::SeenKey& key) {
  if (deduplicator_->forget(key)) note_seen_id_recorded();
}

void Velkor::push_ready_message(core::Message message) {
  auto state = shared_->lock_or_recover();
  state->inbound_ready.push_back(std::move(message));
}

}  // namespace velkor::engine

// Messages the engine sends on its own behalf, and the three peer notices
// a host can ask for.
#include "delivery/notice_payloads.h"
#include "delivery/resend_record.h"
#include "engine/outbound/identifier_checks.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/deduplicator.h"

namespace velkor::engine {

namespace log = platform::log;

// The id rules are checked before the block list, so a malformed id gives the argument error and
// not the blocked one. send_internal_message does not look at the block list itself, so host
// notices must pass through here first.
std::expected<void, ProtocolError> Velkor::check_peer_recipient(std::string_view peer) const {
  if (auto valid = validate_user_id(peer); !valid) return std::unexpected(std::move(valid.error()));
  if (is_user_blocked(peer)) return std::unexpected(ProtocolError::user_blocked(std::string(peer)));
  return {};
}

std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_internal_message(
    std::string_view recipient, std::string content, std::optional<core::MessagePriority> priority,
    const delivery::ResendRecord* resend, std::shared_ptr<const group_mesh::GroupCopySeal> seal) {
  {
    // The inner scope releases the shared state before the message is built and sent. hand_over
    // can take the same lock again through report_transport_switch, so it must not be held across
    // that call.
    auto state = lock_shared_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->run_state != LifecycleState::Running) return std::unexpected(ProtocolError::not_started());
  }
  auto message = build_control_message(recipient, std::move(content), priority, std::nullopt, std::nullopt);
  if (!message) return std::unexpected(std::move(message.error()));
  if (auto signed_frame = sign_control_message(*message); !signed_frame) {
    return std::unexpected(std::move(signed_frame.error()));
  }
  // Keyed by the id that building has just assigned, and stored before the hand-over, because
  // custody_class_for looks the record up while neighbours are being served.
  if (resend != nullptr) outbox_insert(message->id, *resend);
  if (seal) group_mesh_->copy_seals.keep(message->id, std::move(seal));
  // Undoes the two entries made above for a send that fails. hand_over drops the resend record in
  // some of its own refusals but knows nothing of the seal, so the seal has to be forgotten here.
  const auto unsent = [&] {
    (void)take_resend_record(*message, false);
    group_mesh_->copy_seals.forget(message->id);
  };
  // Group traffic decrypts only so far out of order: a peer's waiting
  // messages go first.
  if (const reliability::SeenKey key = own_seen_key(message->id); !deduplicator_->contains(key)) {
    auto waiting = wait_in_turn(*message);
    if (!waiting) {
      unsent();
      return std::unexpected(std::move(waiting.error()));
    }
    // True means the message now waits behind earlier ones and no link is tried. hand_over would
    // have recorded the id, so it is done here instead, and the caller gets the id as for any
    // other send.
    if (*waiting) {
      deduplicator_->record_outbound(key);
      return message->id;
    }
  }
  // Stored, acknowledged and deferred like a host send, but without the sent and deferred events:
  // the host did not ask for this message. No direct link is preferred either.
  auto handed = hand_over(*message, HandOver{.claim_new_id = true,
                                             .record_first = true,
                                             .settle_acceptance = true,
                                             .report_switch = true,
                                             .refuse_too_large = true,
                                             .defer_refused = true});
  if (!handed) {
    unsent();
    return std::unexpected(std::move(handed.error()));
  }
  // Deferred, not failed: unsent is not called, so the resend record and the seal remain for the
  // retry.
  if (!handed->taken()) {
    log::warn(kProtocolLogTarget, "Internal message send failed, message deferred",
              {log::field("message_id", message->id.to_string()), log::field("recipient", message->recipient),
               log::field("error", handed->refusal->display())});
  }
  return message->id;
}

std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_typing_indicator(std::string_view recipient,
                                                                                  std::string_view conversation_id,
                                                                                  bool is_typing) {
  if (auto checked = check_peer_recipient(recipient); !checked) return std::unexpected(checked.error());
  if (conversation_id.empty()) {
    return std::unexpected(ProtocolError::invalid_argument("conversation_id must not be empty"));
  }
  // Low is passed explicitly, since a control message without a priority is built as Medium.
  auto id = send_internal_message(
      recipient, delivery::typing_indicator_content(conversation_id, is_typing, clock_->now_unix_millis()),
      core::MessagePriority::Low);
  if (!id) return id;
  log::debug(kProtocolLogTarget, "Sent typing indicator",
             {log::field("recipient", recipient), log::field("is_typing", is_typing ? "true" : "false")});
  return id;
}

std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_presence_update(std::string_view recipient,
                                                                                 PresenceStatus status) {
  if (auto checked = check_peer_recipient(recipient); !checked) return std::unexpected(checked.error());
  // Returns an id when the update was deferred or queued too, so the log line below does not prove
  // that a link took it.
  auto id = send_internal_message(recipient, delivery::presence_update_content(status, clock_->now_unix_millis()),
                                  core::MessagePriority::Low);
  if (!id) return id;
  log::debug(kProtocolLogTarget, "Sent presence update",
             {log::field("recipient", recipient), log::field("status", code_spelling(status))});
  return id;
}

std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_read_receipt(std::string_view recipient,
                                                                              std::vector<std::string> message_ids) {
  if (auto checked = check_peer_recipient(recipient); !checked) return std::unexpected(checked.error());
  // Both bounds are checked before any content is built: an empty list is refused, a list of
  // exactly kMaxReadReceiptIds passes, and one more is refused.
  if (message_ids.empty()) return std::unexpected(ProtocolError::invalid_argument("message_ids must not be empty"));
  if (message_ids.size() > delivery::kMaxReadReceiptIds) {
    return std::unexpected(ProtocolError::invalid_argument(
        "message_ids exceeds maximum of " + std::to_string(delivery::kMaxReadReceiptIds)));
  }
  auto id = send_internal_message(recipient, delivery::read_receipt_content(message_ids, clock_->now_unix_millis()),
                                  core::MessagePriority::Low);
  if (!id) return id;
  log::debug(kProtocolLogTarget, "Sent read receipt", {log::field("recipient", recipient)});
  return id;
}

}  // namespace velkor::engine

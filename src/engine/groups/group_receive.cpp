// The inbound handlers of group traffic: "__GRP_MLS_MSG__" copies are
// de-duplicated, decrypted and delivered (or buffered with their
// acknowledgement withheld), "__GRP_MLS_COMMIT__" commits applied (or
// buffered); whatever advanced a group retries what waited for it.
#include "engine/groups/group_lookup.h"
#include "engine/inbound/control_payloads.h"
#include "engine/velkor.h"
#include "group_mesh/bounded_base64.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/message_payload.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/reserved_prefixes.h"
#include "platform/text/utf8.h"
#include "platform/time/rfc3339.h"

namespace velkor::engine {

namespace log = platform::log;


// Carries inbound group messages and commits from the duplicate test to delivery, buffering or
// refusal. A message is parsed, tested against the seen ids, decoded and decrypted; the kind of
// the decrypt outcome then decides whether it is delivered and which DispatchOutcome goes back to
// the caller. A commit passes the same seen test but returns nothing. When either one advances a
// group, the waiting commits are drained before the waiting messages, since a message can need the
// epoch that a commit brings.
DispatchOutcome Velkor::handle_group_mls_message(const core::Message& carrier, std::string_view sender,
                                                 std::string_view payload_text,
                                                 std::optional<protocol::TransportType> arrival) {
  auto payload = group_mesh::GroupMlsMessagePayload::parse(payload_text);
  if (!payload) {
    log::warn(kGroupMeshLogTarget, "Failed to parse GroupMlsMessage payload", {log::field("sender", sender)});
    // A repeat of this text would parse no better, so it ends here as handled, before an id is
    // noted as seen.
    return DispatchOutcome::handled();
  }
  const std::string carrier_id = message_id_text(carrier.id);
  // A reference into payload that is used down to the final event. The moves below take other
  // fields of payload and must leave group_id in place.
  const std::string& group_id = payload->group_id;
  auto& seen = group_mesh_->seen_group_message_ids;
  const auto carrier_key = group_mesh::SeenGroupMessage::of(sender, carrier_id);
  // A copy its sender sealed anew replaces the one waiting under its id.
  const bool sealed_anew = drop_pending_sealed_otherwise(carrier_id, payload->ciphertext);
  // Either id marks a duplicate: the carrier's, or the inner message id when the payload has one.
  // A copy sealed anew skips both tests, because its carrier id may still be noted from the copy
  // it replaces.
  if (!sealed_anew &&
      (seen.contains(carrier_key) ||
       (payload->message_id && seen.contains(group_mesh::SeenGroupMessage::of(sender, *payload->message_id))))) {
    // While the first copy is still buffered the message has not been delivered, so its repeat
    // must not be acknowledged either. Both ids are tried, since the first copy may have come
    // under another carrier id.
    if (is_group_message_pending(group_id, carrier_id) ||
        (payload->message_id && is_group_message_pending(group_id, *payload->message_id))) {
      log::debug(kGroupMeshLogTarget, "Duplicate of a still-pending group message, deferring ACK",
                 {log::field("group_id", group_id), log::field("msg_id", carrier_id)});
      return DispatchOutcome::unacknowledged();
    }
    log::debug(kGroupMeshLogTarget, "Duplicate group message, skipping",
               {log::field("group_id", group_id), log::field("msg_id", carrier_id)});
    return DispatchOutcome::handled();
  }
  // Noted before decoding and decryption, so undecodable or dropped messages stay known as seen.
  // Rejected and BehindWindow take the id out again; Retry leaves it in and relies on the pending
  // test above to hold back the acknowledgement of repeats.
  note_seen_group_message_id(sender, carrier_id);
  auto ciphertext = group_mesh::decode_base64_bounded(payload->ciphertext);
  if (!ciphertext) {
    log::warn(kGroupMeshLogTarget, "Failed to decode group message ciphertext",
              {log::field("group_id", group_id), log::field("error", ciphertext.error())});
    return DispatchOutcome::handled();
  }
  GroupDecryptOutcome outcome = decrypt_group_payload(group_id, std::move(*ciphertext), sender);
  switch (outcome.kind) {
    case GroupDecryptOutcome::Kind::Plaintext:
      break;
    // There is no text to deliver, but the group may have moved on. Commits are drained first, so
    // that the messages drained after them meet the newest state.
    case GroupDecryptOutcome::Kind::Consumed:
      drain_pending_commits(group_id);
      drain_pending_group_messages(group_id);
      return DispatchOutcome::handled();
    case GroupDecryptOutcome::Kind::Rejected:
      // A genuine copy under the same carrier id must not meet a duplicate.
      seen.erase(carrier_key);
      return DispatchOutcome::rejected();
    case GroupDecryptOutcome::Kind::BehindWindow:
      // Left unacknowledged, so its sender sends it again sealed anew under
      // the same carrier id, which must not meet a duplicate.
      seen.erase(carrier_key);
      return DispatchOutcome::unacknowledged();
    case GroupDecryptOutcome::Kind::Retry:
      // The decoded bytes were moved into decrypt_group_payload, so the base64 text is what is
      // kept for the later try. The reply, forward and arrival details go along because payload
      // and carrier are gone by then.
      buffer_pending_group_message(group_id, group_mesh::PendingGroupMessage{
                                                 .sender = std::string(sender),
                                                 .message_id = carrier_id,
                                                 .ciphertext = std::move(payload->ciphertext),
                                                 .payload_message_id = std::move(payload->message_id),
                                                 .event_timestamp = std::nullopt,
                                                 .reply_to = std::move(payload->reply_to),
                                                 .forward_info = std::move(payload->forward_info),
                                                 .received_at = clock_->now_monotonic(),
                                                 .arrival_transport = arrival});
      return DispatchOutcome::unacknowledged();
    case GroupDecryptOutcome::Kind::NotMlsFraming:
    case GroupDecryptOutcome::Kind::Dropped:
      return DispatchOutcome::handled();
    // The report names the committer found while decrypting, not the sender of the carrier.
    case GroupDecryptOutcome::Kind::UnauthorizedCommit:
      report_unauthorized_membership_change(group_id, outcome.committer, std::move(outcome.added),
                                            std::move(outcome.removed), "sender_not_admin", true);
      return DispatchOutcome::handled();
  }
  // Only Plaintext gets this far, as each other kind has returned. The test comes before the bytes
  // are treated as text, for the prefix test as well as for the event.
  if (!platform::text::is_valid_utf8(ByteView(outcome.plaintext))) {
    log::warn(kGroupMeshLogTarget, "Decrypted group payload is not valid UTF-8, dropping",
              {log::field("group_id", group_id)});
    return DispatchOutcome::handled();
  }
  std::string text(as_text(outcome.plaintext));
  // Sync frames travel as ordinary group ciphertexts and can be told apart only after decryption.
  // They cause no received event here, and the handler gets a view into the local text that is
  // valid only during the call.
  if (text.starts_with(protocol::kDataSyncPrefix)) {
    handle_sync_frame_bytes(group_id, sender, std::string_view(text).substr(protocol::kDataSyncPrefix.size()));
    return DispatchOutcome::handled();
  }
  // The host sees the inner message id if there is one, else the carrier id. Noting it as well
  // catches the same message under another carrier: after m1 arrived under c1, both are seen, and
  // a copy of m1 under c2 stops at the duplicate test.
  const std::string delivered_id = payload->message_id.value_or(carrier_id);
  if (delivered_id != carrier_id) {
    seen.insert_or_assign(group_mesh::SeenGroupMessage::of(sender, delivered_id), clock_->now_monotonic());
  }
  // This is the local clock at the moment of delivery, not a time given by the sender.
  std::string timestamp = platform::time::format_rfc3339(clock_->now_unix_nanos(), platform::time::UtcSuffix::PlusZero);
  log::info(kGroupMeshLogTarget, "Decrypted mesh group message", {log::field("group_id", group_id)});
  SurfacedGroupPayload surfaced = surface_group_payload(std::move(text), std::move(payload->forward_info), sender);
  emit_event(ProtocolEvent::GroupMessageReceived{.group_id = group_id,
                                                 .sender = std::string(sender),
                                                 .content = std::move(surfaced.content),
                                                 .timestamp = std::move(timestamp),
                                                 .message_id = delivered_id,
                                                 .reply_to_msg = std::move(payload->reply_to),
                                                 .forward_info = std::move(surfaced.forward_info),
                                                 .media_metadata = std::move(surfaced.media_metadata),
                                                 .content_type = std::move(surfaced.content_type)});
  return DispatchOutcome::handled();
}

void Velkor::handle_group_commit_message(std::string_view carrier_id, std::string_view sender,
                                         std::string_view payload) {
  if (group_mesh_->seen_group_message_ids.contains(group_mesh::SeenGroupMessage::of(sender, carrier_id))) {
    log::debug(kGroupMeshLogTarget, "Duplicate commit message, skipping", {log::field("msg_id", carrier_id)});
    return;
  }
  // Noted before processing and not taken back, so a deferred commit gets its later tries from the
  // buffer and not from a repeated copy, which the test above drops.
  note_seen_group_message_id(sender, carrier_id);
  const GroupCommitOutcome outcome = process_group_commit(sender, payload);
  if (outcome.kind == GroupCommitOutcome::Kind::Applied) {
    drain_pending_commits(outcome.group_id);
    drain_pending_group_messages(outcome.group_id);
  } else if (outcome.kind == GroupCommitOutcome::Kind::Deferred) {
    // Keeps the sender and the payload text as received, the same two inputs that
    // process_group_commit took. An outcome of Done needs neither draining nor buffering.
    buffer_pending_commit(outcome.group_id, group_mesh::PendingCommit{.sender = std::string(sender),
                                                                      .message_id = std::string(carrier_id),
                                                                      .payload = std::string(payload),
                                                                      .received_at = clock_->now_monotonic(),
                                                                      .retry_count = 0});
  }
}

}  // namespace velkor::engine

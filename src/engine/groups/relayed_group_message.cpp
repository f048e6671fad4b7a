// Group messages the Internet relay delivers ("__GROUP_MSG__"): a member's
// broadcast, normally the group's MLS ciphertext in base64. Each relay id
// is handled once; the ciphertext is decrypted like a mesh copy (buffered
// when it runs ahead of the group, draining what waited after a commit),
// and plain text naming a group held under MLS is refused: nothing
// authenticates its claimed sender.
#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/bounded_base64.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/relay_notice_payloads.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"
#include "protocol/log_targets.h"
#include "protocol/reserved_prefixes.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kPlaintextGroupRejectedDetail =
    "Plaintext group message rejected: the named group is secured with MLS, so unauthenticated plaintext cannot be "
    "attributed to the claimed sender";

// Delivered as it came: no decryption, so nothing inside it is unpacked.
ProtocolEvent::GroupMessageReceived as_received(group_mesh::GroupMessageReceivedPayload payload,
                                                bool with_forward_info) {
  // The payload is taken by value so that its strings can be moved on. Media metadata and content
  // type stay empty because the content is not looked into, and forward info is passed on only if
  // the caller asks for it.
  return ProtocolEvent::GroupMessageReceived{
      .group_id = std::move(payload.group_id),
      .sender = std::move(payload.sender),
      .content = std::move(payload.content),
      .timestamp = std::move(payload.timestamp),
      .message_id = std::move(payload.message_id),
      .reply_to_msg = std::move(payload.reply_to_msg),
      .forward_info = with_forward_info ? std::move(payload.forward_info) : std::nullopt,
      .media_metadata = std::nullopt,
      .content_type = std::nullopt};
}

}  // namespace

// Tells whether plain text naming this group must be refused. Without MLS set up, or with an id
// that does not parse, no such group can be held, so the answer is false.
bool Velkor::group_held_under_mls(std::string_view group_id) {
  if (!mls_initialized()) return false;
  auto id = parse_group_id_owned(group_id);
  if (!id) return false;
  auto guard = lock_mls_read(mls_->manager);
  if (!guard) return true;  // unknown counts as held
  auto exists = (**guard)->has_group(id->text());
  // A failed lookup also answers true, as the failed lock does: when in doubt, plain text is
  // refused rather than shown under a sender that nobody has checked.
  return !exists || *exists;
}

// Runs in a fixed order: parse, skip repeats, decode, decrypt, then sort the plain text into sync
// frames and messages for the host. Only a Plaintext outcome gets past the switch; every other
// kind is finished inside it.
void Velkor::handle_relayed_group_message(std::string_view payload_text) {
  auto payload = group_mesh::GroupMessageReceivedPayload::parse(payload_text);
  if (!payload) {
    log::warn(kDispatchLogTarget, "Failed to parse GroupMessageReceived payload");
    return;
  }
  // Both ids are copied because the payload is moved from on several paths below while they are
  // still needed for logs, buffering and the final event.
  const std::string group_id = payload->group_id;
  const std::string message_id = payload->message_id;
  log::info(kDispatchLogTarget, "Group message received",
            {log::field("group_id", group_id), log::field("message_id", message_id)});
  // With no cached members and no MLS there is nothing to decrypt with, so the message goes to the
  // host as it came. This path returns before the repeat check and leaves no mark in the seen ids.
  if (!group_mesh_->group_members.contains(group_id) && !mls_initialized()) {
    emit_event(as_received(std::move(*payload), false));
    return;
  }
  auto& seen = group_mesh_->seen_group_message_ids;
  // The key joins sender and message id, so the same id from two senders counts as two messages.
  const auto seen_key = group_mesh::SeenGroupMessage::of(payload->sender, message_id);
  if (seen.contains(seen_key)) {
    log::debug(kGroupMeshLogTarget, "Duplicate relay group message, skipping",
               {log::field("group_id", group_id), log::field("msg_id", message_id)});
    return;
  }
  // Marked before decryption, so that a second copy does not reach MLS. A message key there is
  // meant to be used once, and decrypting the same ciphertext again would fail.
  note_seen_group_message_id(payload->sender, message_id);

  auto ciphertext = group_mesh::decode_base64_bounded(payload->content);
  // Content that does not decode as base64 cannot be a ciphertext, so it is treated as plain text
  // and shown only if the group is not held under MLS.
  if (!ciphertext) {
    if (!group_held_under_mls(group_id)) {
      emit_event(as_received(std::move(*payload), true));
      return;
    }
    log::warn(kGroupMeshLogTarget, "SECURITY: dropping non-MLS plaintext naming an MLS-secured group (sender spoofing)",
              {log::field("group_id", group_id), log::field("sender", payload->sender)});
    emit_event(ProtocolEvent::SecurityWarning{.peer_id = payload->sender,
                                              .reason_code = protocol::SecurityWarningCode::PlaintextReceiveRejected,
                                              .reason = std::string(kPlaintextGroupRejectedDetail)});
    // The mark made above is taken back. Otherwise refused text bearing a member's name and a
    // message id would use up that pair, and the real ciphertext arriving later would be skipped
    // as a repeat.
    seen.erase(seen_key);
    return;
  }

  GroupDecryptOutcome outcome = decrypt_group_payload(group_id, std::move(*ciphertext), payload->sender);
  switch (outcome.kind) {
    case GroupDecryptOutcome::Kind::Plaintext:
      break;
    case GroupDecryptOutcome::Kind::Consumed:
      // A commit carries no text for the host but moves the group to a new epoch. Waiting commits
      // go first because they may move it further, and the buffered messages are then tried
      // against the newest state.
      drain_pending_commits(group_id);
      drain_pending_group_messages(group_id);
      return;
    case GroupDecryptOutcome::Kind::Retry:
      // No link to acknowledge on: the relay's time stamp goes with it.
      buffer_pending_group_message(group_id, group_mesh::PendingGroupMessage{
                                                 .sender = std::move(payload->sender),
                                                 .message_id = message_id,
                                                 .ciphertext = std::move(payload->content),
                                                 .payload_message_id = std::nullopt,
                                                 .event_timestamp = std::move(payload->timestamp),
                                                 .reply_to = std::move(payload->reply_to_msg),
                                                 .forward_info = std::move(payload->forward_info),
                                                 .received_at = clock_->now_monotonic(),
                                                 .arrival_transport = std::nullopt});
      return;
    case GroupDecryptOutcome::Kind::NotMlsFraming:
      emit_event(as_received(std::move(*payload), true));
      return;
    case GroupDecryptOutcome::Kind::UnauthorizedCommit:
      // The commit's sender and the members it would have added or removed go into the report. No
      // message event follows.
      report_unauthorized_membership_change(group_id, outcome.committer, std::move(outcome.added),
                                            std::move(outcome.removed), "sender_not_admin", true);
      return;
    case GroupDecryptOutcome::Kind::Rejected:
    case GroupDecryptOutcome::Kind::BehindWindow:
    case GroupDecryptOutcome::Kind::Dropped:
      // These three kinds end with a log line only, and the host gets no event.
      log::warn(kGroupMeshLogTarget, "Failed to decrypt relay group message via MLS, dropping",
                {log::field("group_id", group_id)});
      return;
  }
  // Checked before the bytes become text, because the prefix test and the event's content below
  // both work on a string.
  if (!platform::text::is_valid_utf8(ByteView(outcome.plaintext))) {
    log::warn(kGroupMeshLogTarget, "Decrypted relay group payload is not valid UTF-8, dropping",
              {log::field("group_id", group_id)});
    return;
  }
  std::string text(as_text(outcome.plaintext));
  // Sync frames travel as group messages but are not chat: the part after the prefix goes to the
  // sync handler, and no message event is emitted for it.
  if (text.starts_with(protocol::kDataSyncPrefix)) {
    handle_sync_frame_bytes(group_id, payload->sender, std::string_view(text).substr(protocol::kDataSyncPrefix.size()));
    return;
  }
  // Forward info goes in from the relay's payload, and the event then uses what comes back in
  // surfaced. The sender is read here, so this call has to come before the event moves it away.
  SurfacedGroupPayload surfaced = surface_group_payload(std::move(text), std::move(payload->forward_info), payload->sender);
  emit_event(ProtocolEvent::GroupMessageReceived{.group_id = group_id,
                                                 .sender = std::move(payload->sender),
                                                 .content = std::move(surfaced.content),
                                                 .timestamp = std::move(payload->timestamp),
                                                 .message_id = message_id,
                                                 .reply_to_msg = std::move(payload->reply_to_msg),
                                                 .forward_info = std::move(surfaced.forward_info),
                                                 .media_metadata = std::move(surfaced.media_metadata),
                                                 .content_type = std::move(surfaced.content_type)});
}

}  // namespace velkor::engine

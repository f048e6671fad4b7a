// The send road of a group message: the member list, the rule that decides
// whether rich extras survive, one MLS encryption, then one relay broadcast
// or one "__GRP_MLS_MSG__" copy per member, and the event that reports the
// outcome.
#include <algorithm>

#include "delivery/resend_record.h"
#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/outbound/forward_checks.h"
#include "engine/outbound/hand_over.h"
#include "engine/outbound/payload_path.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/message_payload.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/reserved_prefixes.h"
#include "protocol/rich_payload.h"
#include "transport/transport_error.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {


// The sent event carries ids as text, while callers of the send methods get them as Uuid values;
// this bridges the two and keeps their order.
std::vector<std::string> id_texts(const std::vector<platform::codec::Uuid>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const platform::codec::Uuid& id : ids) texts.push_back(id.to_string());
  return texts;
}

}  // namespace

// Sends plain text, with an optional reply, to the whole group. On success the list holds one id
// when the relay broadcast took the message, or one id for each member copy that was sent.
std::expected<std::vector<platform::codec::Uuid>, ProtocolError> Velkor::send_group_message(
    std::string_view group_id, std::string text, std::optional<core::MessagePriority> priority,
    std::optional<std::string> reply_to) {
  // Internal notices travel as ordinary message text that starts with a reserved prefix, so user
  // text starting with one could be taken for a notice by the receiver.
  if (protocol::is_reserved_internal_prefix(text)) {
    return std::unexpected(
        ProtocolError::invalid_argument("Message content must not start with a reserved internal prefix"));
  }
  // With no forward information, no media metadata and the Text type, this request is never rich,
  // so it skips the capability check and goes straight to encryption.
  return send_group_payload(GroupSendRequest{.group_id = std::string(group_id),
                                             .text = std::move(text),
                                             .priority = priority.value_or(core::MessagePriority::Medium),
                                             .reply_to = std::move(reply_to),
                                             .forward_info = std::nullopt,
                                             .media_metadata = std::nullopt,
                                             .content_type = core::ContentType::Text});
}

// Forwards an existing message with its content, media metadata and type. A reply link of the
// original is not carried over, and the priority is Medium unless the caller gives one.
std::expected<std::vector<platform::codec::Uuid>, ProtocolError> Velkor::forward_message_to_group_core(
    const core::Message& original, std::string_view group_id, std::optional<core::MessagePriority> priority) {
  auto forward_info = checked_forward_info(original);
  if (!forward_info) return std::unexpected(std::move(forward_info.error()));
  const protocol::RichSendExtras extras{
      .reply_context = std::nullopt, .media_metadata = original.media_metadata, .forward_info = *forward_info};
  // The size of the extras is checked before the group is touched, so extras that are too large
  // fail without an encryption or an event. The extras object holds its own copy of forward_info,
  // which is why the original can be moved into the request below.
  if (auto sized = protocol::check_rich_extras_size(extras); !sized) return std::unexpected(std::move(sized.error()));
  return send_group_payload(GroupSendRequest{.group_id = std::string(group_id),
                                             .text = original.content,
                                             .priority = priority.value_or(core::MessagePriority::Medium),
                                             .reply_to = std::nullopt,
                                             .forward_info = std::move(*forward_info),
                                             .media_metadata = original.media_metadata,
                                             .content_type = original.content_type});
}

// The shared road of both senders above: find the members, settle the rich extras, encrypt once,
// then try the relay broadcast and fall back to one copy per member. Errors up to the encryption
// return before anything of the message is sent.
std::expected<std::vector<platform::codec::Uuid>, ProtocolError> Velkor::send_group_payload(GroupSendRequest request) {
  // The cached member list, else the roster's (cached now, without the
  // unproven-leaf report).
  std::vector<std::string> members;
  if (auto cached = group_mesh_->group_members.find(request.group_id); cached != group_mesh_->group_members.end()) {
    members = cached->second;
  } else {
    auto roster = read_group_roster(mls_->manager, request.group_id);
    if (!roster) return std::unexpected(std::move(roster.error()));
    members = std::move(roster->members);
    group_mesh_->group_members.insert_or_assign(request.group_id, members);
  }

  // A reply does not make a message rich, since reply_to travels in the outer payload. A text with
  // only a reply stays plain; the same text with forward information is rich.
  const bool rich = request.media_metadata || request.forward_info || request.content_type != core::ContentType::Text;
  if (rich) {
    GroupRichReadiness readiness = rich_readiness_of(members);
    if (readiness.ready) {
      // The extras travel inside the ciphertext; the outer payload carries
      // no forward information then.
      auto body = build_rich_body(request.text,
                                  protocol::RichSendExtras{.reply_context = std::nullopt,
                                                           .media_metadata = request.media_metadata,
                                                           .forward_info = request.forward_info},
                                  request.content_type);
      if (!body) return std::unexpected(std::move(body.error()));
      // From here on the text is the rich body. It is what gets encrypted and also what the
      // fan-out receives as plaintext for its resend record.
      request.text = std::move(*body);
      // Without this reset the forward information would be copied into the outer payload below
      // and travel outside the ciphertext too.
      request.forward_info.reset();
    } else {
      // The message does not wait for the missing capabilities; it goes on as plain text. This
      // call must stay ahead of the event below, which moves the list of unknown members away.
      if (!readiness.unknown_members.empty()) backfill_rich_capability(readiness.unknown_members);
      // Only media metadata is reported as dropped. Forward information is still in the request on
      // this branch and goes out in the outer payload.
      if (request.media_metadata) {
        log::warn(kGroupMeshLogTarget,
                  "Group not fully rich-capable, dropping rich media metadata (members will receive the text "
                  "without the media attachment)",
                  {log::field("group_id", request.group_id)});
        emit_event(ProtocolEvent::GroupRichExtrasDropped{.group_id = request.group_id,
                                                         .unknown_members = std::move(readiness.unknown_members)});
      }
    }
  }

  // Starts as an error only because it must hold something; the block below either assigns it or
  // returns. Declaring it outside lets the guard end before the result is used.
  std::expected<mls::GroupSeal, mls::MlsError> sealed = std::unexpected(mls::MlsError{});
  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto id = parse_group_id_owned(request.group_id);
    if (!id) return std::unexpected(std::move(id.error()));
    // The message is encrypted once for the whole group. The broadcast and the member copies all
    // carry this same ciphertext and epoch.
    sealed = (**guard)->seal_group_message(id->text(), as_bytes(request.text));
  }
  if (!sealed) return std::unexpected(protocol_error_from_mls(sealed.error()));
  // Recorded as soon as the encryption succeeds, before any sending, so the record does not depend
  // on how delivery turns out.
  group_mesh::record_group_frame_sent(*group_mesh_, request.group_id, sealed->message.epoch, true);

  // reply_to and forward_info are moved out of the request here; after this only its group id,
  // priority and text may be read.
  const GroupCiphertext ciphertext{.group_id = request.group_id,
                                   .message_id = std::nullopt,
                                   .ciphertext = platform::codec::base64_standard(sealed->message.ciphertext),
                                   .epoch = sealed->message.epoch,
                                   .reply_to = std::move(request.reply_to),
                                   .forward_info = std::move(request.forward_info)};
  // Counts the members other than this user: for {me, bob, cat} it is 2.
  const auto others = static_cast<std::uint32_t>(
      std::count_if(members.begin(), members.end(), [&](const std::string& m) { return m != local_user_id_; }));

  // A broadcast that fails is not an error for the caller: control falls through to the member
  // copies, which reuse the ciphertext already made.
  if (relay_broadcast_usable(request.group_id)) {
    if (auto broadcast = send_relay_broadcast(ciphertext, request.priority); broadcast) {
      emit_event(ProtocolEvent::GroupMessageSent{
          .group_id = request.group_id, .message_ids = {broadcast->to_string()}, .member_count = others});
      return std::vector<platform::codec::Uuid>{*broadcast};
    }
  }

  GroupFanOut fan_out = fan_out_group_message(ciphertext, members, request.priority, request.text,
                                              group_mesh::copy_seal_of(request.group_id, *sealed));
  // The test on others keeps a group with no other member from counting as a failure. Such a send
  // returns an empty list and reports a sent message with a member count of 0.
  if (others > 0 && fan_out.message_ids.empty()) {
    emit_event(ProtocolEvent::GroupMessagePartialFailure{
        .group_id = request.group_id, .failed_members = std::move(fan_out.failed), .succeeded_members = {}});
    // Refused for its size as a text would be.
    if (fan_out.too_large) return std::unexpected(std::move(*fan_out.too_large));
    return std::unexpected(
        transport::to_protocol_error(transport::TransportError::send_failed("All group message sends failed")));
  }
  // Some copies went out, so the call succeeds with their ids, and the partial-failure event
  // replaces the sent event. For {me, bob, cat} with cat failing, it names cat as failed and bob
  // as succeeded, and one id is returned.
  if (!fan_out.failed.empty()) {
    emit_event(ProtocolEvent::GroupMessagePartialFailure{.group_id = request.group_id,
                                                         .failed_members = std::move(fan_out.failed),
                                                         .succeeded_members = std::move(fan_out.succeeded)});
    return std::move(fan_out.message_ids);
  }
  // The ids are turned to text for the event before the list itself is moved to the caller in the
  // return.
  emit_event(ProtocolEvent::GroupMessageSent{.group_id = request.group_id,
                                             .message_ids = id_texts(fan_out.message_ids),
                                             .member_count = static_cast<std::uint32_t>(fan_out.message_ids.size())});
  return std::move(fan_out.message_ids);
}

// Puts the caller's prefix in front of the serialized payload. The prefix is a parameter, so the
// same ciphertext can be framed for different roads.
std::string GroupCiphertext::framed(std::string_view prefix) const {
  return std::string(prefix) + group_mesh::GroupMlsMessagePayload{.group_id = group_id,
                                                                  .ciphertext = ciphertext,
                                                                  .epoch = epoch,
                                                                  .reply_to = reply_to,
                                                                  .forward_info = forward_info,
                                                                  .message_id = message_id}
                                   .serialize();
}

// Sends one copy to each member but this user and sorts the outcomes. It raises no events; the
// caller judges the result from the succeeded, failed and too_large fields.
GroupFanOut Velkor::fan_out_group_message(const GroupCiphertext& ciphertext, const std::vector<std::string>& members,
                                          core::MessagePriority priority, std::optional<std::string_view> plaintext,
                                          std::shared_ptr<const group_mesh::GroupCopySeal> seal) {
  const std::string content = ciphertext.framed(group_mesh::kGroupMessagePrefix);
  std::optional<delivery::ResendRecord> resend;
  if (plaintext) {
    // The extras and media fields stay empty and the type stays Text, because for a rich message
    // the plaintext handed in is already the body that contains the extras.
    resend = delivery::ResendRecord{.plaintext = std::string(*plaintext),
                                    .extras = std::nullopt,
                                    .priority = priority,
                                    .reply_to = std::nullopt,
                                    .content_type = core::ContentType::Text,
                                    .media_metadata = std::nullopt,
                                    .forwarded_from = std::nullopt};
  }
  GroupFanOut result;
  for (const std::string& member : members) {
    if (member == local_user_id_) continue;
    // All copies share the one framed string, resend record and seal, but each successful send
    // yields its own message id. The record is passed as a pointer to a local object, null when no
    // plaintext was given.
    auto sent = send_internal_message(member, content, priority, resend ? &*resend : nullptr, seal);
    if (sent) {
      result.message_ids.push_back(*sent);
      result.succeeded.push_back(member);
    } else {
      log::warn(kGroupMeshLogTarget, "Failed to send group message to member",
                {log::field("group_id", ciphertext.group_id), log::field("member", member),
                 log::field("error", sent.error().display())});
      result.failed.push_back(member);
      // Keeps the first size error only, and the loop goes on. The error is moved away here, so
      // the log call that reads it has to stay above.
      if (!result.too_large && too_large_for_every_link(sent.error())) result.too_large = std::move(sent.error());
    }
  }
  return result;
}

}  // namespace velkor::engine

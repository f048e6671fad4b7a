// The road of a forwarded message: a message received earlier, sent again
// to another user with its content, content type and media description and
// the forwarding provenance one hop further, at most 100 hops.
#include <fmt/format.h>

#include "delivery/outbox.h"
#include "engine/outbound/forward_checks.h"
#include "engine/outbound/identifier_checks.h"
#include "engine/velkor.h"
#include "protocol/reserved_prefixes.h"
#include "protocol/rich_payload.h"
#include "sealed/envelope.h"

namespace velkor::engine {

// Turns a message received earlier into a new outbound one. checked_forward_info refuses what may
// not be forwarded and yields the provenance record for the next hop; forward_message_core then
// checks engine state, recipient, sizes and acknowledgement room before anything is built. The
// payload path either queues the forward, and its id is returned at once, or hands back a payload
// to send. On that second road the message gets its type, media and provenance, and a sealed one
// also leaves its plaintext in the outbox for a resend.
std::expected<core::ForwardInfo, ProtocolError> checked_forward_info(const core::Message& original) {
  if (protocol::is_reserved_internal_prefix(original.content)) {
    return std::unexpected(
        ProtocolError::invalid_argument("Cannot forward a message with reserved internal prefix content"));
  }
  if (original.content_type == core::ContentType::FileChunk) {
    return std::unexpected(
        ProtocolError::invalid_argument("FileChunk is an internal content type and cannot be forwarded"));
  }
  // The record already includes the new hop, so the limit is tested on the count after this
  // forward: an original at 99 goes out as 100, while one at 100 would become 101 and is refused.
  core::ForwardInfo forward_info = original.next_forward_info();
  if (forward_info.forward_count > kMaxForwardCount) {
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("Forward count {} exceeds maximum of {}", forward_info.forward_count, kMaxForwardCount)));
  }
  return forward_info;
}

// Returns the id of the new message, not the original's. Success may also mean that the forward is
// queued and not yet sent.
std::expected<platform::codec::Uuid, ProtocolError> Velkor::forward_message_core(
    const core::Message& original, std::string_view recipient, std::optional<core::MessagePriority> priority) {
  {
    // The guard ends with this block, so the checks and the send below run without holding the
    // shared state.
    auto state = lock_shared_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->run_state != LifecycleState::Running) return std::unexpected(ProtocolError::not_started());
  }
  // The original's priority is not inherited; without an explicit choice a forward goes out at
  // medium.
  const core::MessagePriority chosen = priority.value_or(core::MessagePriority::Medium);
  if (auto valid = validate_user_id(recipient); !valid) return std::unexpected(std::move(valid.error()));
  if (is_user_blocked(recipient)) return std::unexpected(ProtocolError::user_blocked(std::string(recipient)));
  auto checked = checked_forward_info(original);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const core::ForwardInfo forward_info = *checked;
  const std::optional<core::MediaMetadata> media = original.media_metadata;
  // Measures the original content, before the payload path can turn it into a longer sealed form.
  if (auto valid = validate_content_size(original.content.size()); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The original's reply link is left behind: the reply context is empty here, and reply_to is
  // empty in the payload request and the resend record too.
  const protocol::RichSendExtras extras{
      .reply_context = std::nullopt, .media_metadata = media, .forward_info = forward_info};
  if (auto sized = protocol::check_rich_extras_size(extras); !sized) return std::unexpected(std::move(sized.error()));
  // Before the payload path, which may already raise events for the message.
  if (auto room = ack_room_for_new_wait(); !room) return std::unexpected(std::move(room.error()));

  auto decision = choose_payload_path(PayloadRequest{.recipient = std::string(recipient),
                                                     .content = original.content,
                                                     .priority = chosen,
                                                     .reply_to = std::nullopt,
                                                     .forwarded_from = forward_info,
                                                     .content_type = original.content_type,
                                                     .media_metadata = media,
                                                     .extras = extras,
                                                     .app_id = std::nullopt,
                                                     .message_id = std::nullopt,
                                                     .queued_at_ns = std::nullopt,
                                                     .send_label = "forward_message_session_pending"});
  if (!decision) return std::unexpected(std::move(decision.error()));
  // A queued forward is finished as far as this call goes: no message is built and no resend
  // record is stored here.
  if (decision->kind == PayloadDecision::Kind::Queued) return decision->queued_id;

  auto message = build_outbound_message(recipient, std::move(decision->payload), chosen, std::nullopt, std::nullopt);
  if (!message) return std::unexpected(std::move(message.error()));
  // build_outbound_message is given only recipient, payload and priority, so type, media and
  // provenance must be set before the message is sent.
  message->content_type = original.content_type;
  message->media_metadata = media;
  message->forwarded_from = forward_info;
  // Sealed content no longer shows the original text, so the plaintext and all that is needed to
  // build the payload again are kept under the new message's id. This has to happen before the
  // send, which moves the message away.
  if (message->content.starts_with(sealed::kMlsEncPrefix)) {
    outbox_insert(message->id, delivery::ResendRecord{.plaintext = original.content,
                                                      .extras = extras,
                                                      .priority = chosen,
                                                      .reply_to = std::nullopt,
                                                      .content_type = original.content_type,
                                                      .media_metadata = media,
                                                      .forwarded_from = forward_info});
  }
  return send_via_transports(std::move(*message));
}

}  // namespace velkor::engine

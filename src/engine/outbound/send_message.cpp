// The road of a user's direct message, from the host call to the links.
#include <fmt/format.h>

#include "core/core_error.h"
#include "delivery/outbox.h"
#include "engine/outbound/identifier_checks.h"
#include "engine/velkor.h"
#include "platform/time/holdable_clock.h"
#include "protocol/reserved_prefixes.h"
#include "sealed/envelope.h"

namespace velkor::engine {

// Carries a direct message from validation to a link, or stops early with an error or a queued id.
// Run state, ids, blocking, content, reply target, acknowledgement room and extras are all checked
// before the payload path is chosen, since that choice may already have effects. The payload path
// then yields either text to build a message from or the id of a message waiting for a session. A
// built message goes to the links last, after its resend record is stored if it needs one.
std::expected<std::optional<platform::codec::Uuid>, ProtocolError> parse_reply_target(
    const std::optional<std::string>& reply_to) {
  // No reply is a success holding an empty optional, distinct from an error. The caller therefore
  // tests the outer result first and passes the inner optional on as it is.
  if (!reply_to) return std::nullopt;
  auto parsed = platform::codec::Uuid::parse(*reply_to);
  if (!parsed) {
    const core::CoreError error = core::CoreError::invalid_message("Invalid message id: " + parsed.error().display());
    return std::unexpected(ProtocolError::invalid_argument(fmt::format("Invalid reply_to_msg: {}", error.display())));
  }
  return *parsed;
}

std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_message_core(std::string_view recipient,
                                                                              std::string content,
                                                                              SendMessageOptions options) {
  // The message is built, recorded and handed to the links at one instant.
  const platform::time::ClockHold send_instant(*clock_);
  {
    // The inner scope drops the state guard before validation and sending begin, so the run state
    // is checked once, at entry, and the lock is not held across the link work.
    auto state = lock_shared_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->run_state != LifecycleState::Running) return std::unexpected(ProtocolError::not_started());
  }
  const core::MessagePriority priority = options.priority.value_or(core::MessagePriority::Medium);
  if (auto valid = validate_user_id(recipient); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_app_id(options.app_id); !valid) return std::unexpected(std::move(valid.error()));
  if (is_user_blocked(recipient)) return std::unexpected(ProtocolError::user_blocked(std::string(recipient)));
  // The size is in bytes, not characters: a two-byte UTF-8 letter counts as 2.
  if (auto valid = validate_content_size(content.size()); !valid) return std::unexpected(std::move(valid.error()));
  if (protocol::is_reserved_internal_prefix(content)) {
    return std::unexpected(
        ProtocolError::invalid_argument("Message content must not start with a reserved internal prefix"));
  }
  // An unset content type compares unequal to FileChunk, so it passes here and becomes Text
  // further down.
  if (options.content_type == core::ContentType::FileChunk) {
    return std::unexpected(
        ProtocolError::invalid_argument("FileChunk is an internal content type and cannot be sent directly"));
  }
  auto reply_to = parse_reply_target(options.reply_to);
  if (!reply_to) return std::unexpected(std::move(reply_to.error()));
  // Before the payload path, which may already raise events for the message.
  if (auto room = ack_room_for_new_wait(); !room) return std::unexpected(std::move(room.error()));

  protocol::RichSendExtras extras{.reply_context = std::move(options.reply_context),
                                  .media_metadata = std::move(options.media_metadata),
                                  .forward_info = std::move(options.forward_info)};
  if (auto sized = protocol::check_rich_extras_size(extras); !sized) return std::unexpected(std::move(sized.error()));
  // Stays empty when the caller gave no extras, so the payload request and the resend record both
  // see "none" instead of a struct with nothing in it.
  std::optional<protocol::RichSendExtras> present_extras;
  if (extras.any_present()) present_extras = std::move(extras);

  const core::ContentType content_type = options.content_type.value_or(core::ContentType::Text);
  // Content, extras and app id are copied into the request, not moved, because the code below
  // still needs them. The sender's media metadata and forward info travel inside the extras, so
  // the message-level fields stay empty.
  auto decision = choose_payload_path(PayloadRequest{.recipient = std::string(recipient),
                                                     .content = content,
                                                     .priority = priority,
                                                     .reply_to = *reply_to,
                                                     .forwarded_from = std::nullopt,
                                                     .content_type = content_type,
                                                     .media_metadata = std::nullopt,
                                                     .extras = present_extras,
                                                     .app_id = options.app_id,
                                                     .message_id = std::nullopt,
                                                     .queued_at_ns = std::nullopt,
                                                     .send_label = "send_message_session_pending"});
  if (!decision) return std::unexpected(std::move(decision.error()));
  // A queued message ends here: nothing is built or recorded in this method, and the caller gets
  // the id it waits under.
  if (decision->kind == PayloadDecision::Kind::Queued) return decision->queued_id;

  auto message = build_outbound_message(recipient, std::move(decision->payload), priority, *reply_to,
                                        std::move(options.app_id));
  if (!message) return std::unexpected(std::move(message.error()));
  // Only an explicit type overrides what the builder set; the Text default reaches the request and
  // the record, but is not written here.
  if (options.content_type) message->content_type = *options.content_type;

  // With this prefix the message holds sealed text, so the typed plaintext is kept with its extras
  // under the message id for a resend. This must precede both sends below, which move the message
  // away, and it is the last use of content.
  if (message->content.starts_with(sealed::kMlsEncPrefix)) {
    outbox_insert(message->id, delivery::ResendRecord{.plaintext = std::move(content),
                                                      .extras = std::move(present_extras),
                                                      .priority = priority,
                                                      .reply_to = *reply_to,
                                                      .content_type = content_type,
                                                      .media_metadata = std::nullopt,
                                                      .forwarded_from = std::nullopt});
  }
  if (options.transport) return send_via_forced_transport(std::move(*message), *options.transport);
  return send_via_transports(std::move(*message));
}

}  // namespace velkor::engine

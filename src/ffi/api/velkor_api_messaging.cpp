// The host-API object's sending methods, the peer notices, forwarding and
// the pull form of reception.
#include <exception>

#include "engine/velkor.h"
#include "ffi/api/log_target.h"
#include "ffi/api/received_message_json.h"
#include "ffi/api/rich_send_conversions.h"
#include "ffi/api/velkor_api.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::ffi {

namespace {

// The cases are listed without a default, so a compiler with switch warnings on points here when a
// status is added to the host's enum.
protocol::PresenceStatus core_presence_status(PresenceStatus status) {
  switch (status) {
    case PresenceStatus::Online:
      return protocol::PresenceStatus::Online;
    case PresenceStatus::Away:
      return protocol::PresenceStatus::Away;
    case PresenceStatus::Offline:
      return protocol::PresenceStatus::Offline;
  }
  // Reached only by a value that names no enumerator, for example 7 cast to PresenceStatus.
  // Throwing keeps an invented status from being sent to a peer.
  throw InternalFault("presence status out of range");
}

}  // namespace

// The common path of send_message and send_message_rich. The transport is settled here for both,
// so whatever a caller put in options.transport is replaced.
std::expected<std::string, VelkorError> VelkorApi::send_text(std::string_view recipient, std::string content,
                                                             engine::SendMessageOptions options) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The forced transport is read while the protocol lock is held, and the send follows in the same
  // hold.
  auto forced = read_forced_transport();
  if (!forced) {
    // The lock is given up before the error is handed back; nothing has reached the core at this
    // point.
    guard->release();
    return std::unexpected(std::move(forced.error()));
  }
  // Assigned without a condition, so this setting is the only source of the transport for text
  // sends.
  options.transport = *forced;
  return sent_id_text(with_core(*guard, [&](engine::Velkor& core) {
    return core.send_message_core(recipient, std::move(content), std::move(options));
  }));
}

// Fills in the reply id and the priority and leaves the other options at their defaults.
std::expected<std::string, VelkorError> VelkorApi::send_message(std::string_view recipient, std::string content,
                                                                core::MessagePriority priority,
                                                                std::optional<std::string> reply_to_msg) {
  engine::SendMessageOptions options;
  options.reply_to = std::move(reply_to_msg);
  options.priority = priority;
  return send_text(recipient, std::move(content), std::move(options));
}

std::expected<std::string, VelkorError> VelkorApi::send_message_rich(std::string_view recipient, std::string content,
                                                                     RichMessageOptions options) {
  // The reply and forward links are converted before the lock is taken, so a bad link fails early
  // and nothing is sent. Only these two members are moved from; the others are still intact for
  // the call below.
  auto links = convert_rich_links(std::move(options.reply_context), std::move(options.forward_info));
  if (!links) return std::unexpected(std::move(links.error()));
  // transport is left empty on purpose, since send_text sets it.
  return send_text(recipient, std::move(content),
                   engine::SendMessageOptions{.reply_context = std::move(links->reply_context),
                                              .media_metadata = std::move(options.media_metadata),
                                              .reply_to = std::move(options.reply_to_msg),
                                              .forward_info = std::move(links->forward_info),
                                              .app_id = std::move(options.app_id),
                                              .priority = options.priority,
                                              .transport = std::nullopt,
                                              .content_type = options.content_type});
}

// Receipts, presence updates and typing notices go straight to their own core methods. These take
// no send options, so the forced transport that send_text reads is not applied here.
std::expected<std::string, VelkorError> VelkorApi::send_read_receipt(std::string_view recipient,
                                                                     std::vector<std::string> message_ids) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return sent_id_text(with_core(
      *guard, [&](engine::Velkor& core) { return core.send_read_receipt(recipient, std::move(message_ids)); }));
}

std::expected<std::string, VelkorError> VelkorApi::send_presence_update(std::string_view recipient,
                                                                        PresenceStatus status) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return sent_id_text(with_core(*guard, [&](engine::Velkor& core) {
    // The host's status is converted inside the core call, so an out-of-range value throws before
    // the core's send begins.
    return core.send_presence_update(recipient, core_presence_status(status));
  }));
}

std::expected<std::string, VelkorError> VelkorApi::send_typing_indicator(std::string_view recipient,
                                                                         std::string_view conversation_id,
                                                                         bool is_typing) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return sent_id_text(with_core(
      *guard, [&](engine::Velkor& core) { return core.send_typing_indicator(recipient, conversation_id, is_typing); }));
}

// The message to forward comes from the host as JSON and is not looked up in the core, so it has
// to be in the form core::Message::deserialize accepts.
std::expected<std::string, VelkorError> VelkorApi::forward_message(std::string_view original_json,
                                                                   std::string_view recipient,
                                                                   std::optional<core::MessagePriority> priority) {
  // Parsing needs no core state and therefore runs before the lock. Malformed JSON returns an
  // invalid-config error without making other calls wait.
  auto original = core::Message::deserialize(original_json);
  if (!original) {
    return std::unexpected(
        VelkorError::invalid_config("Failed to parse original message JSON: " + original.error().display()));
  }
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // An empty priority is passed on as it is, which leaves the choice to the core.
  return sent_id_text(with_core(
      *guard, [&](engine::Velkor& core) { return core.forward_message_core(*original, recipient, priority); }));
}

// Takes at most one message per call, so the host repeats it to empty the queue. nullopt usually
// means that nothing is waiting, but it also stands for a message that could not be written as
// JSON; only the log tells the two apart.
std::optional<std::string> VelkorApi::receive_message() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) -> std::optional<std::string> {
    std::optional<core::Message> message = core.receive_message_core();
    if (!message) return std::nullopt;
    // Keeps a serialisation exception from leaving through the host boundary. The id is logged
    // because it is the one trace of the message that remains.
    try {
      return received_message_json(*message);
    } catch (const std::exception& error) {
      // The receive core has consumed the message; it will not come again.
      platform::log::error(
          kBindLogTarget, "Failed to serialize received message — message lost",
          {platform::log::field("message_id", message->id.to_string()), platform::log::field("error", error.what())});
      return std::nullopt;
    }
  });
}

}  // namespace velkor::ffi

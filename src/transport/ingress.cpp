/*
 * Turns received bytes into messages on a link's inbound queue, and outgoing messages into bytes.
 * Both push routines decode first and lock the queue only to append, so a slow decode does not
 * hold up pop_front. Oversized input is an error to the caller, while undecodable input is logged
 * and swallowed.
 */
#include "transport/ingress.h"

#include <optional>

#include "core/message_json.h"
#include "core/wire_v1.h"
#include "platform/log/log.h"
#include "transport/log_target.h"

namespace velkor::transport {

namespace log = platform::log;

namespace {

TransportResult<core::Message> decode_ingress(ByteView bytes) {
  // The size is checked before any decoding work is spent on the bytes.
  if (bytes.size() > MAX_INGRESS_BYTES) return std::unexpected(TransportError::too_large(bytes.size(), MAX_INGRESS_BYTES));
  auto message = core::message_from_bytes(bytes);
  if (!message) return std::unexpected(transport_error_from(message.error()));
  return std::move(*message);
}

void append(InboundQueue& queue, core::Message message) {
  auto guard = core::lock_or_recover(queue);
  guard->push_back(std::move(message));
}

}  // namespace

TransportResult<void> push_received_bytes(InboundQueue& queue, ByteView bytes) {
  auto message = decode_ingress(bytes);
  if (!message) {
    // Success therefore does not prove that a message was queued: a dropped one returns the same.
    if (message.error().kind() == TransportError::Kind::MessageTooLarge) return std::unexpected(message.error());
    log::warn(kLogTarget, "Error deserializing message, dropping bad data", {field("error", message.error().display())});
    return {};
  }
  append(queue, std::move(*message));
  return {};
}

TransportResult<void> push_received_bytes_from(InboundQueue& queue, ByteView bytes, std::string_view peer_id) {
  auto message = decode_ingress(bytes);
  if (!message) {
    if (message.error().kind() == TransportError::Kind::MessageTooLarge) return std::unexpected(message.error());
    log::warn(kLogTarget, "Error deserializing message, dropping bad data", {field("error", message.error().display())});
    return {};
  }
  // The peer id is set before the append, so a reader of the queue cannot see the message without
  // it; if it is refused, nothing is queued.
  if (auto set = message->set_transport_peer_id(std::string(peer_id)); !set) {
    return std::unexpected(TransportError::core(std::move(set.error())));
  }
  append(queue, std::move(*message));
  return {};
}

TransportResult<Bytes> json_for_transport(const core::Message& message) {
  auto json = core::message_to_json(message);
  if (!json) return std::unexpected(TransportError::serialization("Failed to serialize message: " + json.error().display()));
  return std::move(*json);
}

TransportResult<Bytes> serialize_for_transport(const core::Message& message) {
  if (!message.use_wire_v1) return json_for_transport(message);
  std::expected<Bytes, core::CoreError> encoded;
  // The message is const and still belongs to the caller, so the key material is removed from a
  // copy. The copy is made only when there is something to remove; other messages are encoded
  // directly.
  if (message.media_metadata && message.media_metadata->has_key_material()) {
    core::Message stripped = message;
    stripped.media_metadata = message.media_metadata->without_key_material();
    encoded = core::encode_wire_v1(stripped);
  } else {
    encoded = core::encode_wire_v1(message);
  }
  if (!encoded) return std::unexpected(TransportError::core(std::move(encoded.error())));
  return std::move(*encoded);
}

std::optional<core::Message> pop_front(InboundQueue& queue) {
  auto guard = core::lock_or_recover(queue);
  if (guard->empty()) return std::nullopt;
  // The message is moved out before pop_front destroys the front element, and the guard covers the
  // emptiness test and the removal together, so two readers cannot take the same message.
  core::Message message = std::move(guard->front());
  guard->pop_front();
  return message;
}

}  // namespace velkor::transport

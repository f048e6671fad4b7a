// What the host pulls from the links' outbound queues: a frame for a peer,
// an Internet or Reticulum message with its routing fields, a signed Nostr
// event and a Nostr directory query. Value types with their boundary field
// lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ffi/boundary/value_codec.h"
#include "platform/base/bytes.h"

namespace velkor::ffi {

struct OutboundPacket {
  std::string peer;
  Bytes data;
  friend bool operator==(const OutboundPacket&, const OutboundPacket&) = default;
};

struct InternetOutboundMessage {
  std::string message_id;  // hyphenated lower-case UUID text
  std::string recipient;
  Bytes data;
  std::optional<std::string> reply_to_msg;
  // "group_mls_leave", "group_relay_register" or "group_relay_broadcast",
  // for the engine's own group-relay control messages only.
  std::optional<std::string> relay_operation;
  std::optional<std::string> relay_payload;
  friend bool operator==(const InternetOutboundMessage&, const InternetOutboundMessage&) = default;
};

struct ReticulumOutboundMessage {
  std::string message_id;
  std::string recipient;
  Bytes data;
  std::optional<std::string> reply_to_msg;
  friend bool operator==(const ReticulumOutboundMessage&, const ReticulumOutboundMessage&) = default;
};

// Passed through unchanged from the Nostr link.
struct NostrOutboundEvent {
  std::string message_id;  // quoted back in the confirmation and failure exports
  std::string event_id;
  std::string relay_message;
  friend bool operator==(const NostrOutboundEvent&, const NostrOutboundEvent&) = default;
};

struct NostrQuery {
  std::string query_id;
  std::string filter_json;
  friend bool operator==(const NostrQuery&, const NostrQuery&) = default;
};

template <>
struct RecordTraits<OutboundPacket> {
  static constexpr std::string_view name = "OutboundPacket";
  static constexpr auto fields = std::tuple{&OutboundPacket::peer, &OutboundPacket::data};
};

template <>
struct RecordTraits<InternetOutboundMessage> {
  using R = InternetOutboundMessage;
  static constexpr std::string_view name = "InternetOutboundMessage";
  static constexpr auto fields = std::tuple{&R::message_id,   &R::recipient,       &R::data,
                                            &R::reply_to_msg, &R::relay_operation, &R::relay_payload};
};

template <>
struct RecordTraits<ReticulumOutboundMessage> {
  using R = ReticulumOutboundMessage;
  static constexpr std::string_view name = "ReticulumOutboundMessage";
  static constexpr auto fields = std::tuple{&R::message_id, &R::recipient, &R::data, &R::reply_to_msg};
};

template <>
struct RecordTraits<NostrOutboundEvent> {
  using R = NostrOutboundEvent;
  static constexpr std::string_view name = "NostrOutboundEvent";
  static constexpr auto fields = std::tuple{&R::message_id, &R::event_id, &R::relay_message};
};

template <>
struct RecordTraits<NostrQuery> {
  static constexpr std::string_view name = "NostrQuery";
  static constexpr auto fields = std::tuple{&NostrQuery::query_id, &NostrQuery::filter_json};
};

}  // namespace velkor::ffi

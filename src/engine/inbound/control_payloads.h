// The JSON payloads of the control messages the inbound dispatch reads:
// the peer notices (typing, read receipt, presence), the connection
// handshake, and the relay's group error and group list, plus the error
// texts of unreadable media-chunk JSON. Each reader takes the content after
// the prefix; only white space may surround the value. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/codec/uuid.h"
#include "platform/json/json_error.h"
#include "protocol/event_codes.h"
#include "protocol/protocol_event.h"

namespace velkor::engine {

// Object form only.
struct TypingIndicatorPayload {
  std::string conversation_id;
  bool is_typing = false;
  std::int64_t timestamp_ms = 0;
};
std::expected<TypingIndicatorPayload, platform::json::JsonError> read_typing_indicator_payload(std::string_view text);

// Object form only.
struct ReadReceiptPayload {
  std::vector<std::string> message_ids;
  std::int64_t timestamp_ms = 0;
};
std::expected<ReadReceiptPayload, platform::json::JsonError> read_read_receipt_payload(std::string_view text);

// Object form only; "key_package" is an array of byte values, absent or
// null meaning none.
struct ConnectionRequestPayload {
  std::string sender_name;
  std::optional<Bytes> key_package;
  std::optional<std::string> initial_message;
  std::int64_t timestamp_ms = 0;
};
std::expected<ConnectionRequestPayload, platform::json::JsonError> read_connection_request_payload(
    std::string_view text);

struct ConnectionAcceptedPayload {
  std::string accepted_by_name;
  std::optional<Bytes> key_package;
  std::int64_t timestamp_ms = 0;
};
std::expected<ConnectionAcceptedPayload, platform::json::JsonError> read_connection_accepted_payload(
    std::string_view text);

// Object or array form ("status", "timestamp_ms").
struct PresencePayload {
  protocol::PresenceStatus status = protocol::PresenceStatus::Online;
  std::int64_t timestamp_ms = 0;
};
std::expected<PresencePayload, platform::json::JsonError> read_presence_payload(std::string_view text);

// Object or array form ("group_id" optional, "reason").
struct GroupErrorPayload {
  std::optional<std::string> group_id;
  std::string reason;
  friend bool operator==(const GroupErrorPayload&, const GroupErrorPayload&) = default;
};
std::expected<GroupErrorPayload, platform::json::JsonError> read_group_error_payload(std::string_view text);

// Object or array form ("groups"); each summary also in either form.
struct UserGroupsPayload {
  std::vector<protocol::GroupSummary> groups;
  friend bool operator==(const UserGroupsPayload&, const UserGroupsPayload&) = default;
};
std::expected<UserGroupsPayload, platform::json::JsonError> read_user_groups_payload(std::string_view text);

// "invalid media metadata JSON: {}", "invalid rich extras JSON: {}",
// "invalid data purpose JSON: {}" with the reader's own message.
std::string media_metadata_json_error(const platform::json::JsonError& error);
std::string rich_extras_json_error(const platform::json::JsonError& error);
std::string data_purpose_json_error(const platform::json::JsonError& error);

// The 36-character lower-case hyphenated form of a message id.
inline std::string message_id_text(const platform::codec::Uuid& id) { return id.to_string(); }

}  // namespace velkor::engine

// WelcomeMessage: the record that carries an MLS Welcome to its recipient,
// kept as the pending Welcome of a session (namespace "pending_welcome",
// key = the peer's user id) and sent as the body of Welcome frames. Value type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/base/bytes.h"
#include "platform/json/json_error.h"

namespace velkor::mls {

struct WelcomeMessage {
  std::string group_id;
  Bytes welcome_data;  // an MLSMessage whose body is a Welcome (RFC 9420 encoding)
  std::string inviter_id;
  std::optional<std::string> group_name;  // absent for sessions
  std::uint64_t timestamp_ms = 0;

  // Compact, keys in declaration order, "welcome_data" an integer array,
  // "group_name" null when absent.
  std::string to_json() const;
  // Any key order, unknown keys skipped, or the five values as an array;
  // "missing field `x`", "duplicate field `x`"; only white space after it.
  static std::expected<WelcomeMessage, platform::json::JsonError> from_json(std::string_view text);

  friend bool operator==(const WelcomeMessage&, const WelcomeMessage&) = default;
};

}  // namespace velkor::mls

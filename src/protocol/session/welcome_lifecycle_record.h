// WelcomeLifecycleRecord: the stored form of one peer's Welcome delivery,
// kept under category "welcome_lifecycles" with the peer's user id as key
// id. Value type, pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.h"
#include "platform/json/json_error.h"
#include "protocol/event_codes.h"

namespace velkor::protocol {

inline constexpr std::string_view kWelcomeLifecycleCategory = "welcome_lifecycles";

enum class WelcomeState : std::uint8_t { Created, SendAttempted, Sent, Failed, Expired };

// Why a Welcome send failed; the same codes and JSON names as the delivery
// failure events carry.
using DeliveryFailureReason = DeliveryFailureCode;

// "Created", "SendAttempted", "Sent", "Failed", "Expired"
std::string_view state_name(WelcomeState state);

// Whether a lifecycle may move from `from` to a different state `to`.
// Created -> SendAttempted | Expired; SendAttempted -> Sent | Failed;
// Sent -> Failed; Failed -> SendAttempted | Sent | Expired; Expired is final.
bool welcome_move_is_legal(WelcomeState from, WelcomeState to);

struct WelcomeLifecycleRecord {
  std::string peer_id;
  std::string group_id;
  WelcomeState state = WelcomeState::Created;
  std::uint32_t attempt = 0;
  std::uint32_t unreachable_parks = 0;
  core::Message welcome_message;
  std::optional<std::int64_t> next_retry_at_ns;  // Unix nanoseconds
  std::optional<DeliveryFailureCode> last_reason_code;
  std::optional<std::string> last_transport_error;
  std::int64_t created_at_ns = 0;
  std::int64_t expires_at_ns = 0;

  // Compact JSON, members in this order: "peer_id", "group_id", "state",
  // "attempt", "unreachable_parks", "welcome_message", "next_retry_at",
  // "last_reason_code", "last_transport_error", "created_at", "expires_at";
  // times as RFC 3339 UTC, absent optionals as null.
  std::string to_json() const;

  // Reads the object form (members in any order, unknown ones skipped) or
  // the positional array of the eleven values. `unreachable_parks` defaults
  // to 0 and the other three optional members to absent.
  static std::expected<WelcomeLifecycleRecord, platform::json::JsonError> from_json(std::string_view text);

  friend bool operator==(const WelcomeLifecycleRecord&, const WelcomeLifecycleRecord&) = default;
};

}  // namespace velkor::protocol

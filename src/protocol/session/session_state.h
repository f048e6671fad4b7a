// SessionState: whether a one-to-one session is known to be held by both
// sides. Stored under category "session_states", key = the peer's user id,
// value = the variant name as a JSON string. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::protocol {

inline constexpr std::string_view kSessionStateCategory = "session_states";
inline constexpr std::string_view kBothCreateGateCategory = "both_create_awaiting_decrypt";

enum class SessionState : std::uint8_t { Pending = 0, Confirmed = 1 };

// "Pending", "Confirmed"; log fields write a missing record as "Absent".
std::string_view session_state_name(SessionState state);

// The stored value: the name as a JSON string, "\"Pending\"" (9 bytes) or
// "\"Confirmed\"" (11 bytes).
std::string session_state_json(SessionState state);

// Reads a stored value; anything but the two quoted names is an error text.
std::expected<SessionState, std::string> session_state_from_json(std::string_view text);

}  // namespace velkor::protocol

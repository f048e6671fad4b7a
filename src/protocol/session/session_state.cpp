/*
 * Converts a session state to its stored JSON string and back, reporting malformed input as error
 * text.
 */
#include "protocol/session/session_state.h"

#include "platform/json/reader.h"

namespace velkor::protocol {

namespace json = platform::json;

std::string_view session_state_name(SessionState state) {
  return state == SessionState::Confirmed ? "Confirmed" : "Pending";
}

std::string session_state_json(SessionState state) {
  // The quotes are added by hand because neither name contains a character that JSON must escape.
  std::string out = "\"";
  out += session_state_name(state);
  out += '"';
  return out;
}

std::expected<SessionState, std::string> session_state_from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().display());
  auto name = json::read_string(*value);
  if (!name) return std::unexpected(name.error().display());
  // The match is exact, so "pending" in lower case is an unknown variant.
  if (*name == "Pending") return SessionState::Pending;
  if (*name == "Confirmed") return SessionState::Confirmed;
  return std::unexpected(json::unknown_variant(*name, {"Pending", "Confirmed"}).display());
}

}  // namespace velkor::protocol

// The stored state of each one-to-one session under "session_states":
// written, read and deleted through the protocol-state storage.
#include <fmt/format.h>

#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/session/session_state.h"

namespace velkor::engine {

namespace log = platform::log;

// Writes the state as JSON, replacing nothing in memory; callers update confirmed_sessions
// themselves after success. Missing storage is an error here, unlike in load and clear, because a
// state that was not saved must not be taken for saved.
std::expected<void, ProtocolError> Velkor::persist_session_state(std::string_view peer_id, protocol::SessionState state,
                                                                 std::string_view source_event) {
  if (!has_protocol_state_storage()) return std::unexpected(ProtocolError::mls_not_initialized());
  const std::string json = protocol::session_state_json(state);
  if (auto stored = store_protocol_state(protocol::kSessionStateCategory, peer_id, as_bytes(json)); !stored) {
    return std::unexpected(ProtocolError::internal(
        fmt::format("Failed to persist session state for {}: {}", peer_id, stored.error().display())));
  }
  // Logged only after the write succeeded. The previous state is fixed text, not a value read
  // back.
  if (state == protocol::SessionState::Confirmed) {
    log::info(kProtocolLogTarget, "confirmation_persisted",
              {log::field("event", "confirmation_persisted"), log::field("session_or_group_id", peer_id),
               log::field("previous_state", "Pending"), log::field("new_state", "Confirmed"),
               log::field("source_event", source_event)});
  }
  return {};
}

// Keeps three outcomes apart: a state, nullopt when there is no record or no storage, and an error
// when reading or parsing fails.
std::expected<std::optional<protocol::SessionState>, ProtocolError> Velkor::load_session_state(
    std::string_view peer_id) {
  if (!has_protocol_state_storage()) return std::nullopt;
  auto read = read_protocol_state_record(protocol::kSessionStateCategory, peer_id, nullptr);
  if (!read) {
    return std::unexpected(
        ProtocolError::internal(fmt::format("Failed to load session state for {}: {}", peer_id, read.error().display())));
  }
  const Bytes* value = read->value();
  if (value == nullptr) return std::nullopt;
  auto state = protocol::session_state_from_json(as_text(*value));
  // An unreadable record is reported as an error and not as absent; otherwise
  // ensure_session_pending would write Pending over it.
  if (!state) {
    return std::unexpected(
        ProtocolError::internal(fmt::format("Failed to deserialize session state for {}: {}", peer_id, state.error())));
  }
  return *state;
}

// Without storage there is nothing to delete, so that counts as success. Only the stored state
// goes; confirmed_sessions keeps its entry.
std::expected<void, ProtocolError> Velkor::clear_session_state(std::string_view peer_id) {
  if (!has_protocol_state_storage()) return {};
  if (auto deleted = protocol_state_storage().delete_record(protocol::kSessionStateCategory, peer_id); !deleted) {
    return std::unexpected(ProtocolError::internal(
        fmt::format("Failed to clear session state for {}: {}", peer_id, deleted.error().display())));
  }
  return {};
}

}  // namespace velkor::engine

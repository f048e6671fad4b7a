// The Welcome lifecycle of each peer this side created a session with:
// creation and the legal moves between its states, each stored before it
// is logged.
#include <fmt/format.h>

#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// How long a new Welcome may be tried before an attempt gives it up.
constexpr std::int64_t kWelcomeLifetimeNanos = 300'000'000'000;

void log_welcome_move(std::string_view peer_id, std::string_view previous, std::string_view next,
                      std::string_view source_event, std::uint32_t attempt) {
  log::info(kProtocolLogTarget, "welcome_lifecycle_transition",
            {log::field("event", "welcome_lifecycle_transition"), log::field("session_or_group_id", peer_id),
             log::field("previous_state", previous), log::field("new_state", next),
             log::field("source_event", source_event), log::field("attempt", std::uint64_t{attempt})});
}

// Active means neither Sent nor Expired. Such a record still drives sends or retries, so
// create_welcome_lifecycle must not replace it.
bool welcome_is_active(protocol::WelcomeState state) {
  using enum protocol::WelcomeState;
  return state == Created || state == SendAttempted || state == Failed;
}

}  // namespace

// Only builds the error. It is shared with the failure path, which checks the move itself before
// it edits the record.
ProtocolError illegal_welcome_move(std::string_view peer_id, protocol::WelcomeState from, protocol::WelcomeState to) {
  return ProtocolError::internal(fmt::format("Illegal welcome lifecycle transition for {}: {} -> {}", peer_id,
                                             protocol::state_name(from), protocol::state_name(to)));
}

// Starts a lifecycle in Created, for a new session as well as for a rebuild of an old Welcome. It
// does not send anything; callers follow up with attempt_welcome_send.
std::expected<void, ProtocolError> Velkor::create_welcome_lifecycle(std::string_view peer_id,
                                                                    std::string_view group_id,
                                                                    const core::Message& welcome_message,
                                                                    std::string_view source_event) {
  auto& lifecycles = sessions_->welcome_lifecycles;
  // Sent and Expired records may be replaced, and both reachability rebuilds depend on that. An
  // active one is refused, which protects its attempt count and retry time.
  if (auto found = lifecycles.find(peer_id); found != lifecycles.end() && welcome_is_active(found->second.state)) {
    return std::unexpected(ProtocolError::internal(fmt::format("Refusing to overwrite active welcome lifecycle for {} in state {}",
                                                               peer_id, protocol::state_name(found->second.state))));
  }
  const std::int64_t now = clock_->now_unix_nanos();
  // Built from scratch, so a rebuilt Welcome inherits no attempts, parks, retry time or failure
  // reason from the one it replaces.
  protocol::WelcomeLifecycleRecord record;
  record.peer_id = std::string(peer_id);
  record.group_id = std::string(group_id);
  record.welcome_message = welcome_message;
  record.created_at_ns = now;
  record.expires_at_ns = now + kWelcomeLifetimeNanos;
  // The map's own entry is what gets stored. Replacing it overwrites the old record in place, so
  // references held by a caller now show the new one.
  auto& stored = lifecycles.insert_or_assign(std::string(peer_id), std::move(record)).first->second;
  if (auto persisted = persist_welcome_lifecycle(stored); !persisted) return persisted;
  log_welcome_move(peer_id, "Absent", "Created", source_event, 0);
  return {};
}

// The one place here that moves an existing lifecycle to another state; it checks legality, stores
// the result and then logs it.
std::expected<void, ProtocolError> Velkor::transition_welcome_lifecycle(std::string_view peer_id,
                                                                        protocol::WelcomeState target,
                                                                        std::string_view source_event) {
  auto found = sessions_->welcome_lifecycles.find(peer_id);
  if (found == sessions_->welcome_lifecycles.end()) {
    return std::unexpected(ProtocolError::internal(fmt::format("Missing welcome lifecycle for transition: {}", peer_id)));
  }
  protocol::WelcomeLifecycleRecord& record = found->second;
  const protocol::WelcomeState previous = record.state;
  // Success without a write or a log line. A caller that changed other fields of a record already
  // in the target state has to persist it itself.
  if (previous == target) return {};
  // Checked before the record is touched, so a refused move leaves it as it was.
  if (!protocol::welcome_move_is_legal(previous, target)) {
    return std::unexpected(illegal_welcome_move(peer_id, previous, target));
  }
  record.state = target;
  // Both states end the retries, so no retry time may remain to make the Welcome look due.
  if (target == protocol::WelcomeState::Sent || target == protocol::WelcomeState::Expired) {
    record.next_retry_at_ns.reset();
  }
  // Writes the entire record, including fields the caller changed just before. The move is logged
  // only once this has succeeded.
  if (auto persisted = persist_welcome_lifecycle(record); !persisted) return persisted;
  log_welcome_move(peer_id, protocol::state_name(previous), protocol::state_name(target), source_event,
                   record.attempt);
  return {};
}

}  // namespace velkor::engine

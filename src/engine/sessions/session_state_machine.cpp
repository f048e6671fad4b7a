// A one-to-one session moves from Pending to Confirmed once an event shows
// that both sides hold the group; confirming also settles the peer's
// Welcome lifecycle and probe schedule.
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/session/session_state.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

using protocol::SessionState;
using protocol::WelcomeState;

// Both state names are given by the caller as text and not read from the store; "Absent" marks a
// peer for which no stored state was found.
void log_session_move(std::string_view peer_id, std::string_view previous, std::string_view next,
                      std::string_view source_event) {
  log::info(kProtocolLogTarget, "session_state_transition",
            {log::field("event", "session_state_transition"), log::field("session_or_group_id", peer_id),
             log::field("previous_state", previous), log::field("new_state", next),
             log::field("source_event", source_event)});
}

// Events that come from the confirmation exchange rather than from a decrypted message. They are
// matched by exact text, so a caller that spells one differently falls into the group
// source_event_may_confirm lets through.
bool confirms_by_answer(std::string_view source_event) {
  return source_event == "confirmation_retry" || source_event == "confirmation_ack_received" ||
         source_event == "confirmation_probe_received";
}

}  // namespace

// Decides whether an event is proof enough to confirm, without changing anything. The both-create
// gate is asked first and overrides the rest: while the peer is in it, "confirmation_ack_received"
// is refused whatever state our Welcome is in.
bool Velkor::source_event_may_confirm(std::string_view peer_id, std::string_view source_event) const {
  if (sessions_->both_create_awaiting_decrypt.contains(peer_id)) return source_event == "decrypt_success";
  if (!confirms_by_answer(source_event)) return true;
  auto found = sessions_->welcome_lifecycles.find(peer_id);
  // Without a Welcome of our own there is no send state to contradict the answer, so it counts.
  if (found == sessions_->welcome_lifecycles.end()) return true;
  // An answer counts only once our Welcome has been tried: it confirms in SendAttempted or Sent,
  // but not in Created, Failed or Expired.
  return found->second.state == WelcomeState::SendAttempted || found->second.state == WelcomeState::Sent;
}

// Reports a Welcome of ours that still has work ahead of it. Failed counts because a retry may
// follow; Sent and Expired do not, and neither does a peer without a lifecycle.
bool Velkor::own_welcome_in_flight(std::string_view peer_id) const {
  auto found = sessions_->welcome_lifecycles.find(peer_id);
  if (found == sessions_->welcome_lifecycles.end()) return false;
  const WelcomeState state = found->second.state;
  return state == WelcomeState::Created || state == WelcomeState::SendAttempted || state == WelcomeState::Failed;
}

// Makes sure a stored state exists and returns it. An existing record is returned untouched, so
// the result can be Confirmed as well as Pending. Without storage the load reports no record and
// the write then fails, so the caller gets an error and not an unsaved Pending.
std::expected<SessionState, ProtocolError> Velkor::ensure_session_pending(std::string_view peer_id,
                                                                          std::string_view source_event) {
  auto stored = load_session_state(peer_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return **stored;
  if (auto persisted = persist_session_state(peer_id, SessionState::Pending, source_event); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  log_session_move(peer_id, "Absent", "Pending", source_event);
  return SessionState::Pending;
}

// Returns true only when this call moved the session to Confirmed. False means the event was
// refused or the session was confirmed before; an error means the state could not be read or
// stored. Callers must not read false as "not confirmed".
std::expected<bool, ProtocolError> Velkor::transition_session_state(std::string_view peer_id,
                                                                    std::string_view source_event) {
  // Asked before any storage access, so a refused event does not even leave a Pending record
  // behind.
  if (!source_event_may_confirm(peer_id, source_event)) {
    log::warn(kProtocolLogTarget, "session_confirmation_blocked",
              {log::field("event", "session_confirmation_blocked"), log::field("session_or_group_id", peer_id),
               log::field("source_event", source_event)});
    return false;
  }
  auto current = ensure_session_pending(peer_id, source_event);
  if (!current) return std::unexpected(std::move(current.error()));
  // The store already says Confirmed, so only the in-memory side is brought into line: the peer
  // joins confirmed_sessions and leftover bookkeeping and gate go. Events, version offer and
  // resend belong to the first confirmation and are not repeated.
  if (*current == SessionState::Confirmed) {
    sessions_->confirmed_sessions.emplace(peer_id);
    clear_confirmation_bookkeeping(peer_id);
    clear_both_create_gate(peer_id);
    log_session_move(peer_id, "Confirmed", "Confirmed", source_event);
    return false;
  }
  // Stored before confirmed_sessions is touched. If the write fails, this call does not add the
  // peer to that set, and the time noted in confirmation_retries marks the confirmation as still
  // owed.
  if (auto persisted = persist_session_state(peer_id, SessionState::Confirmed, source_event); !persisted) {
    sessions_->confirmation_retries.insert_or_assign(std::string(peer_id), clock_->now_unix_nanos());
    log::warn(kProtocolLogTarget, "session_confirmation_retry_scheduled",
              {log::field("event", "session_confirmation_retry_scheduled"), log::field("session_or_group_id", peer_id),
               log::field("source_event", source_event)});
    return std::unexpected(std::move(persisted.error()));
  }
  sessions_->confirmed_sessions.emplace(peer_id);
  clear_confirmation_bookkeeping(peer_id);
  clear_both_create_gate(peer_id);

  auto& lifecycles = sessions_->welcome_lifecycles;
  if (auto found = lifecycles.find(peer_id); found != lifecycles.end()) {
    protocol::WelcomeLifecycleRecord& record = found->second;
    // A confirmed session has no use for a Welcome still waiting to go out, so it is dropped from
    // memory and then from the store. The erase ends the life of record, which must not be used
    // afterwards in this branch. A failed delete is only logged, as the confirmation itself is
    // already stored.
    if (record.state == WelcomeState::Created) {
      lifecycles.erase(found);
      if (auto cleared = clear_welcome_lifecycle(peer_id); !cleared) {
        log::warn(kProtocolLogTarget, "Failed to clear parked welcome lifecycle on confirmation",
                  {log::field("peer_id", peer_id), log::field("error", cleared.error().display())});
      }
    } else if (record.state == WelcomeState::SendAttempted || record.state == WelcomeState::Failed) {
      // Cleared before the move because the transition stores the whole record; the saved Sent
      // state then carries no old retry time or failure.
      record.next_retry_at_ns.reset();
      record.last_reason_code.reset();
      record.last_transport_error.reset();
      // A failed move only suppresses the success event; the confirmation carries on.
      if (transition_welcome_lifecycle(peer_id, WelcomeState::Sent, source_event)) {
        emit_event(ProtocolEvent::WelcomeSendSucceeded{.peer_id = record.peer_id,
                                                       .message_id = record.welcome_message.id.to_string(),
                                                       .group_id = record.group_id,
                                                       .attempt = record.attempt});
      }
    }
  }
  // Announces a session that this side started, hence the exclusion of the two receiving events.
  // The lifecycle is looked up again since the step above may have erased it or moved it to Sent.
  // For example, an ack that arrives in SendAttempted first moves the Welcome to Sent and then
  // passes this check with the Receive context, while "confirmation_retry" reports Send.
  if (source_event != "decrypt_success" && source_event != "welcome_received") {
    auto found = lifecycles.find(peer_id);
    if (found != lifecycles.end() && found->second.state == WelcomeState::Sent) {
      const std::string& group_id = found->second.group_id;
      const bool confirmed_by_answer =
          source_event == "confirmation_ack_received" || source_event == "confirmation_probe_received";
      emit_mls_telemetry_session(peer_id, group_id,
                                 confirmed_by_answer ? protocol::MlsContext::Receive : protocol::MlsContext::Send);
      emit_event(ProtocolEvent::SecureSessionEstablished{.peer_id = std::string(peer_id),
                                                         .group_id = group_id,
                                                         .is_session = group_id.starts_with("session:"),
                                                         .initiated_by_local = true});
    }
  }
  log_session_move(peer_id, "Pending", "Confirmed", source_event);
  // Document offer and resend come last, when the session is stored as Confirmed and the peer is
  // in confirmed_sessions.
  offer_document_versions_on_confirmation(peer_id, source_event);
  resend_after_new_session(peer_id);
  return true;
}

// Lifts the gate that source_event_may_confirm checks, in memory first and then in the store.
// Peers without a gate cost no storage access. A failed delete is logged and not returned, so it
// cannot undo a confirmation.
void Velkor::clear_both_create_gate(std::string_view peer_id) {
  auto found = sessions_->both_create_awaiting_decrypt.find(peer_id);
  if (found == sessions_->both_create_awaiting_decrypt.end()) return;
  sessions_->both_create_awaiting_decrypt.erase(found);
  if (!has_protocol_state_storage()) return;
  if (auto deleted = protocol_state_storage().delete_record(protocol::kBothCreateGateCategory, peer_id); !deleted) {
    log::warn(kProtocolLogTarget, "Failed to delete both-create owner gate",
              {log::field("peer_id", peer_id), log::field("error", deleted.error().display())});
  }
}

}  // namespace velkor::engine

// Starting a one-to-one session from the peer's key package: the group is
// created, the Welcome goes out, the key package is used up and the
// session waits as Pending until the peer proves it joined. Also the host's
// report that a confirmation probe could not be delivered.
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "delivery/transport_outcomes.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Two routes create a session from a peer's key package: establish_secure_session_core hands the
// Welcome back to its caller, and ensure_session_for_send serves a message about to go out. Both
// look for an existing session, take an unexpired package from the in-memory map, import it into
// the MLS manager, create the group and send the Welcome. They differ in when the package record
// is deleted and the pending state stored. Separately, handle_probe_send_failure turns a failed
// probe into backoff for its peer.
ProtocolError establishment_lock_poisoned() { return ProtocolError::internal("MLS lock poisoned"); }

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

// The read guard ends with this method, so callers do their recording and sending without holding
// the MLS lock.
std::expected<mls::WelcomeMessage, ProtocolError> Velkor::create_mls_session(const MlsManagerHandle& manager,
                                                                            std::string_view peer_id) {
  auto guard = manager->read();
  if (!guard) return std::unexpected(establishment_lock_poisoned());
  auto welcome = (**guard)->create_session(peer_id);
  if (!welcome) return std::unexpected(protocol_error_from_mls(welcome.error()));
  return std::move(*welcome);
}

// Has no success result: it gives either the classification error or session_not_ready with the
// peer's current state. That is why callers may take .error() from it without checking.
std::expected<void, ProtocolError> Velkor::session_not_ready_for(std::string_view peer_id) {
  auto state = classify_peer_session(peer_id);
  if (!state) return std::unexpected(std::move(state.error()));
  return std::unexpected(ProtocolError::session_not_ready(*state));
}

// An empty optional means a session already existed and nothing was sent; a Welcome means this
// call created the session.
std::expected<std::optional<mls::WelcomeMessage>, ProtocolError> Velkor::establish_secure_session_core(
    std::string_view peer_id) {
  if (is_user_blocked(peer_id)) return std::unexpected(ProtocolError::user_blocked(std::string(peer_id)));
  const MlsManagerHandle manager = mls_->manager;
  if (!manager) return std::unexpected(ProtocolError::mls_not_initialized());
  auto session = mls_has_session(peer_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (*session) {
    log::debug(kProtocolLogTarget, "Session already exists", {log::field("peer_id", peer_id)});
    return std::nullopt;
  }

  // The lookup below reads just the in-memory map, so this call has to come first.
  cache_peer_key_package(peer_id);
  auto kept = mls_->peer_key_packages.find(peer_id);
  if (kept == mls_->peer_key_packages.end()) return std::unexpected(session_not_ready_for(peer_id).error());
  // A copy, so the package does not depend on the map entry, which may go away when the record is
  // deleted.
  const ReceivedKeyPackage key_package = kept->second;
  // A package expiring exactly now counts as expired: with the clock at 1000, an expiry of 1000 is
  // dropped and 1001 is used. Deleting the record before classifying keeps it out of the state
  // reported to the caller.
  if (key_package.local_expires_at_ms <= clock_->now_unix_millis_u64()) {
    log::warn(kProtocolLogTarget, "Received key package has expired, discarding", {log::field("peer_id", peer_id)});
    delete_peer_key_package_record(peer_id);
    return std::unexpected(session_not_ready_for(peer_id).error());
  }

  // Creating the session passes only the peer id, so the manager must already hold the package.
  if (auto imported = import_peer_key_package(manager, peer_id, key_package.key_package_data); !imported) {
    return std::unexpected(std::move(imported.error()));
  }
  auto welcome = create_mls_session(manager, peer_id);
  if (!welcome) return std::unexpected(std::move(welcome.error()));
  record_mls_session_telemetry(peer_id, welcome->group_id);
  mark_encryption_capable(peer_id);

  // An error here returns before the package record is deleted and the pending state stored. A
  // false value is not an error; it only means the Welcome did not go out at once.
  auto sent_at_once = send_session_welcome(peer_id, *welcome);
  if (!sent_at_once) return std::unexpected(std::move(sent_at_once.error()));
  delete_peer_key_package_record(peer_id);
  // A failure to store the state is logged and not returned, because the group exists and the
  // Welcome has already been handed over for sending.
  if (auto pending = ensure_session_pending(peer_id, "session_created_local"); !pending) {
    log::warn(kProtocolLogTarget, "Failed to persist pending session state",
              {log::field("peer_id", peer_id), log::field("error", pending.error().display())});
  }
  log::info(kProtocolLogTarget, "Established secure session",
            {log::field("peer_id", peer_id), log::field("group_id", welcome->group_id)});
  if (config_.encryption.enabled) (void)send_key_package(peer_id, false);
  if (*sent_at_once) {
    log::debug(kProtocolLogTarget, "Welcome synchronously sent",
               {log::field("peer_id", peer_id), log::field("group_id", welcome->group_id),
                log::field("is_session", yes_no(welcome->group_id.starts_with("session:")))});
  }
  // Moved out last, since the log calls above still read the group id.
  return std::move(*welcome);
}

std::expected<void, ProtocolError> Velkor::ensure_session_for_send(const MlsManagerHandle& manager,
                                                                   std::string_view recipient) {
  if (!manager) return std::unexpected(ProtocolError::mls_not_initialized());
  {
    // The inner block releases the read lock before create_mls_session takes it again further
    // down.
    auto guard = manager->read();
    if (!guard) return std::unexpected(establishment_lock_poisoned());
    auto session = (**guard)->has_session(recipient);
    if (!session) return std::unexpected(protocol_error_from_mls(session.error()));
    // Any existing session is enough here, even one the peer has not confirmed yet.
    if (*session) return {};
  }

  cache_peer_key_package(recipient);
  auto kept = mls_->peer_key_packages.find(recipient);
  if (kept == mls_->peer_key_packages.end()) {
    record_mls_observation("mls.session_missing", false);
    return session_not_ready_for(recipient);
  }
  if (kept->second.local_expires_at_ms <= clock_->now_unix_millis_u64()) {
    log::warn(kProtocolLogTarget, "Received key package has expired, discarding",
              {log::field("recipient", recipient)});
    delete_peer_key_package_record(recipient);
    return {};
  }
  const Bytes key_package = kept->second.key_package_data;

  if (auto imported = import_peer_key_package(manager, recipient, key_package); !imported) return imported;
  auto welcome = create_mls_session(manager, recipient);
  if (!welcome) return std::unexpected(std::move(welcome.error()));
  record_mls_session_telemetry(recipient, welcome->group_id);
  mark_encryption_capable(recipient);
  delete_peer_key_package_record(recipient);
  const bool is_session = welcome->group_id.starts_with("session:");

  // On this route the pending state is stored before the Welcome is sent, so it is in place even
  // if sending then returns an error.
  if (auto pending = ensure_session_pending(recipient, "session_created_local"); !pending) {
    log::warn(kProtocolLogTarget, "Failed to persist pending session state",
              {log::field("recipient", recipient), log::field("error", pending.error().display())});
  }
  auto sent_at_once = send_session_welcome(recipient, *welcome);
  if (!sent_at_once) return std::unexpected(std::move(sent_at_once.error()));
  log::debug(kProtocolLogTarget, "Created MLS session and scheduled welcome lifecycle",
             {log::field("recipient", recipient), log::field("group_id", welcome->group_id),
              log::field("welcome_sent", yes_no(*sent_at_once))});
  if (*sent_at_once) {
    log::debug(kProtocolLogTarget, "Welcome synchronously sent",
               {log::field("recipient", recipient), log::field("group_id", welcome->group_id),
                log::field("is_session", yes_no(is_session))});
  }
  // With automatic establishment on, the caller gets session_not_ready although the session was
  // just created. The state is worked out afresh and is normally SessionPending, because the group
  // now exists but is not confirmed.
  if (!config_.encryption.auto_establish_sessions) return {};
  return session_not_ready_for(recipient);
}

// Returns true if the id was a tracked probe and its failure has been handled, and false, with
// nothing changed, for any other id. The entry is erased on the first report, so a repeated report
// of the same probe returns false and does not lengthen the backoff twice.
bool Velkor::handle_probe_send_failure(const platform::codec::Uuid& message_id,
                                       std::optional<protocol::TransportType> transport) {
  auto& in_flight = sessions_->probes_in_flight;
  auto found = in_flight.find(message_id);
  if (found == in_flight.end()) return false;
  const std::string peer = std::move(found->second);
  in_flight.erase(found);
  // The superseded record is dropped only if it names this very probe. A failed latest probe stays
  // in last_probe_ids, where the next send finds and settles it.
  if (auto superseded = sessions_->superseded_probe_ids.find(peer);
      superseded != sessions_->superseded_probe_ids.end() && superseded->second == message_id) {
    sessions_->superseded_probe_ids.erase(superseded);
  }
  // Without a known transport there is no outcome to record, but the peer is still backed off.
  if (transport) transport_outcomes_->record(peer, *transport, false, false, clock_->now_monotonic());
  schedule_peer_backoff(peer);
  return true;
}

}  // namespace velkor::engine

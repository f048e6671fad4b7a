// Whether a peer's session may be used: the MLS group store, the stored
// session state and the confirmed cache are reconciled, and a stored
// confirmation without a group behind it is cleared.
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "delivery/outbox.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/session/session_state.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Peers whose unconfirmed session this side started within this window are
// watched for presence.
constexpr std::int64_t kWatchWindowNanos = 1'209'600LL * 1'000'000'000LL;

}  // namespace

// Checks from the strongest evidence to the weakest: an MLS group first, then a key package in
// memory, then a stored one. Without an MLS manager it goes straight to the key packages.
std::expected<protocol::EstablishmentState, ProtocolError> Velkor::classify_peer_session(std::string_view peer_id) {
  using protocol::EstablishmentState;
  if (mls_->manager) {
    auto session = mls_has_session(peer_id);
    if (!session) return std::unexpected(std::move(session.error()));
    if (*session) {
      auto stored = load_session_state(peer_id);
      if (!stored) return std::unexpected(std::move(stored.error()));
      // With a group present, any stored state other than Confirmed is reported as pending.
      return *stored == protocol::SessionState::Confirmed ? EstablishmentState::SessionConfirmed
                                                          : EstablishmentState::SessionPending;
    }
  }
  const std::uint64_t now_ms = clock_->now_unix_millis_u64();
  if (auto kept = mls_->peer_key_packages.find(peer_id);
      kept != mls_->peer_key_packages.end() && kept->second.local_expires_at_ms > now_ms) {
    return EstablishmentState::HaveKeyPackage;
  }
  // Reached when memory has no package or an expired one. A load that yields nothing ends in
  // NoKeyPackage rather than an error.
  if (auto stored = load_peer_key_package(peer_id); stored && stored->local_expires_at_ms > now_ms) {
    return EstablishmentState::HaveKeyPackage;
  }
  return EstablishmentState::NoKeyPackage;
}

// Answers whether the peer's session is confirmed. A cache hit returns without consulting the
// stores, so code that ends a session must also remove the peer from confirmed_sessions.
std::expected<bool, ProtocolError> Velkor::reconcile_persisted_session(std::string_view peer_id) {
  if (sessions_->confirmed_sessions.contains(peer_id)) return true;
  auto stored = load_session_state(peer_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored != protocol::SessionState::Confirmed) return false;
  auto session = mls_has_session(peer_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (*session) {
    sessions_->confirmed_sessions.emplace(peer_id);
    return true;
  }
  log::warn(kProtocolLogTarget, "Persisted confirmed state has no matching MLS session; clearing stale state",
            {log::field("peer_id", peer_id)});
  // Memory is cleared first, and failures to clear the stores are only logged. If the Confirmed
  // record survives, the next call misses the cache, finds the record without a group again and
  // retries the cleanup.
  forget_session_layer_state(peer_id);
  if (auto cleared = clear_session_state(peer_id); !cleared) {
    log::warn(kProtocolLogTarget, "Failed to clear stale persisted session state",
              {log::field("peer_id", peer_id), log::field("error", cleared.error().display())});
  }
  if (auto cleared = clear_welcome_lifecycle(peer_id); !cleared) {
    log::warn(kProtocolLogTarget, "Failed to clear stale persisted welcome lifecycle",
              {log::field("peer_id", peer_id), log::field("error", cleared.error().display())});
  }
  return false;
}

// Clears memory only; callers clear the stored state and lifecycle themselves. peer_id is read
// again after each erase, so it must not point into a key held by these containers.
void Velkor::forget_session_layer_state(std::string_view peer_id) {
  SessionLayerState& s = *sessions_;
  if (auto found = s.confirmed_sessions.find(peer_id); found != s.confirmed_sessions.end()) {
    s.confirmed_sessions.erase(found);
  }
  clear_confirmation_bookkeeping(peer_id);
  if (auto found = s.welcome_lifecycles.find(peer_id); found != s.welcome_lifecycles.end()) {
    s.welcome_lifecycles.erase(found);
  }
  clear_both_create_gate(peer_id);
}

std::vector<std::string> Velkor::unconfirmed_welcome_peers() const {
  // The window is 14 days: a lifecycle created 13 days ago is listed, one created exactly 14 days
  // ago is not.
  const std::int64_t cutoff = clock_->now_unix_nanos() - kWatchWindowNanos;
  std::vector<std::string> peers;
  for (const auto& [peer, record] : sessions_->welcome_lifecycles) {
    if (!sessions_->confirmed_sessions.contains(peer) && record.created_at_ns > cutoff) peers.push_back(peer);
  }
  return peers;
}

// The MLS group goes first, so if deleting it fails, the remembered and stored states stay as they
// were. The read guard is held until the method returns, so the cleanup runs under it.
std::expected<void, ProtocolError> Velkor::mls_delete_session(std::string_view peer_id) {
  if (!mls_->manager) return std::unexpected(ProtocolError::mls_not_initialized());
  auto guard = mls_->manager->read();
  if (!guard) return std::unexpected(ProtocolError::internal("MLS lock poisoned"));
  if (auto deleted = (**guard)->delete_session(peer_id); !deleted) {
    return std::unexpected(protocol_error_from_mls(deleted.error()));
  }
  forget_session_layer_state(peer_id);
  // An error here returns before the lifecycle record is cleared, with the group already gone. A
  // Confirmed state left behind is cleaned up when reconcile_persisted_session next looks at the
  // peer.
  if (auto cleared = clear_session_state(peer_id); !cleared) return cleared;
  return clear_welcome_lifecycle(peer_id);
}

}  // namespace velkor::engine

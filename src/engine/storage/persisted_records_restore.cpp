// The core restore at initialisation: every persisted category back into
// memory in one fixed order, each within its listing cap and its delete
// pool, and the restores of the blocked users, the session states and the
// peers' key packages. The MLS manager's read lock is held only around the
// session listings, never across a storage call.
#include <fmt/format.h>

#include "core/path_component.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/storage/engine_storage.h"
#include "engine/storage/restore_log_lines.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/session/session_state.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// The key ids under this category are the blocked user ids themselves. restore_blocked_users works
// from the listing alone and reads no record value.
constexpr std::string_view kBlockedUserRecords = "blocked_users";
constexpr std::string_view kMissingStateMigration = "initialize_mls_missing_state_migration";

// The previous state is a fixed Pending, not a looked-up one, so a session restored as Pending
// logs Pending on both sides. Nothing but the log changes here.
void log_session_restored(std::string_view peer, protocol::SessionState state) {
  log::info(kSessionLogTarget, "session_state_restored",
            {log::field("event", "session_state_transition"), log::field("session_or_group_id", peer),
             log::field("previous_state", "Pending"),
             log::field("new_state", protocol::session_state_name(state)),
             log::field("source_event", "initialize_mls")});
}

}  // namespace

void log_unreadable_record(std::string_view category, std::string_view key_id, const StateStoreError& error) {
  log::debug(kStorageLogTarget, "Protocol state record could not be read this session; leaving it in place",
             {log::field("key_type", category), log::field("key_id", key_id), log::field("error", error.display())});
}

// Only logs. The caller does the dropping, and restore_session_states does it only while its
// delete share admits one, so this line alone does not prove that the record is gone.
void log_mistyped_record(std::string_view category, std::string_view key_id, std::string_view error) {
  log::warn(kStorageLogTarget, "Dropping a protocol-state record whose bytes are not the type its category holds",
            {log::field("key_type", category), log::field("key_id", key_id), log::field("error", error)});
}

// The guard ends with this function and only the list of peers leaves it. Callers can then loop
// over the result and call storage with the lock released; holding the guard across such a loop
// would keep the manager's writers waiting on storage.
std::expected<std::vector<std::string>, ProtocolError> list_session_peers(const MlsManagerHandle& manager) {
  auto guard = manager->read();
  if (!guard) return std::unexpected(ProtocolError::internal("MLS lock poisoned"));
  auto sessions = (**guard)->list_sessions();
  if (!sessions) return std::unexpected(protocol_error_from_mls(sessions.error()));
  return std::move(*sessions);
}

// The steps that return a result end the run at their first error, and the categories after them
// stay unrestored. What earlier steps put into memory remains, since nothing is undone here; going
// back is the work of roll_back_initialisation with a snapshot taken beforehand. The steps called
// without a check cannot fail the launch by a returned error.
std::expected<void, ProtocolError> Velkor::restore_persisted_records(LaunchBudgets& budgets,
                                                                     const MlsManagerHandle& manager) {
  if (auto pending = restore_pending_messages(budgets.a); !pending) return pending;
  restore_pending_decrypts(budgets.b);
  restore_custody_records(budgets.b);
  // The current clock goes in as the argument and the result replaces it. Without state storage
  // the clock keeps the value it had.
  if (storage_->state) {
    lamport_clock_ = restore_lamport_clock(lamport_clock_);
    restore_seen_ids(budgets.b);
  }
  // This step hangs on the secure storage, not on the state storage tested above, so either one
  // may run without the other.
  if (storage_->secure) restore_encryption_capable_peers();
  if (auto blocked = restore_blocked_users(); !blocked) return blocked;
  if (auto sessions = restore_session_states(budgets.c, manager); !sessions) return sessions;
  if (auto packages = restore_peer_key_packages(budgets.c, manager); !packages) return packages;
  restore_peer_capabilities(budgets.c, manager);
  if (auto welcomes = restore_welcome_lifecycles(budgets.c); !welcomes) return welcomes;
  if (auto outbox = restore_outbox(budgets.d); !outbox) return outbox;
  if (auto media = restore_media_descriptors(budgets.c); !media) return media;
  // Comes after every step that can return an error, so an early return leaves the gate untouched.
  restore_both_create_gate();
  return {};
}

// A failed listing is an error and not an empty set, because going on would quietly treat blocked
// users as unblocked for the whole run. Users already in the set stay and count towards the cap.
std::expected<void, ProtocolError> Velkor::restore_blocked_users() {
  if (!storage_->state) return {};
  auto listed = list_protocol_state_keys(kBlockedUserRecords);
  if (!listed) {
    return std::unexpected(
        ProtocolError::internal(fmt::format("Failed to list blocked users: {}", listed.error().display())));
  }
  const std::vector<std::string>& keys = *listed;
  // Bounds the work on a huge listing: keys past the cap are not even validated. Were the cap 3, a
  // listing of 5 would be walked up to index 2.
  const std::size_t walk = std::min(keys.size(), kRestoreListingCap);
  for (std::size_t i = 0; i < walk; ++i) {
    const std::string& user = keys[i];
    // A bad key costs only its own entry. Nothing is deleted here, so a record that stays on disk
    // brings the same warning at the next launch.
    if (!core::validate_identifier(user, "User ID")) {
      log::warn(kStorageLogTarget, "Skipping blocked user entry with invalid user ID", {log::field("user_id", user)});
      continue;
    }
    // Keeps the local user out of the set whatever the storage lists. local_user_id_ must
    // therefore be set before this restore runs.
    if (user == local_user_id_) {
      log::warn(kStorageLogTarget, "Skipping blocked user entry naming the local user", {});
      continue;
    }
    // Tested after the two skips, so rejected keys use up no room. Were the cap 2, an invalid key
    // followed by u1, u2 and u3 would restore u1 and u2 and stop at u3.
    if (blocked_users_.size() >= kMaxBlockedUsers) {
      log::warn(kStorageLogTarget,
                fmt::format("Blocked-user store holds more entries than the live cap admits; restoring the first {} "
                            "and ignoring the rest",
                            kMaxBlockedUsers),
                {log::field("listed", std::uint64_t{keys.size()}), log::field("cap", std::uint64_t{kMaxBlockedUsers})});
      break;
    }
    blocked_users_.insert(user);
  }
  // Compares the full listing and not the part walked, so this warning can follow the live-cap
  // warning in the same run.
  if (keys.size() > kRestoreListingCap) {
    log::warn(kStorageLogTarget,
              "Blocked-user store listed more entries than any legitimate run can produce; ignoring the tail",
              {log::field("listed", std::uint64_t{keys.size()}), log::field("cap", std::uint64_t{kRestoreListingCap})});
  }
  if (!blocked_users_.empty()) {
    log::info(kStorageLogTarget, "Restored blocked users from storage",
              {log::field("count", std::uint64_t{blocked_users_.size()})});
  }
  return {};
}

// For a session the manager knows but storage holds no usable state for. A failed write does not
// stop the launch: with the record still absent, the next restore ends up here again.
// confirmed_sessions is not touched, so the peer counts as unconfirmed.
void Velkor::bootstrap_pending_session(std::string_view peer) {
  if (auto stored = persist_session_state(peer, protocol::SessionState::Pending, kMissingStateMigration); !stored) {
    log::warn(kSessionLogTarget,
              "Failed to persist the bootstrapped session state; the session is Pending for this run and the record "
              "is re-derived on the next launch",
              {log::field("session_or_group_id", peer), log::field("error", stored.error().display())});
  }
  log::info(kSessionLogTarget, "session_state_transition",
            {log::field("event", "session_state_transition"), log::field("session_or_group_id", peer),
             log::field("previous_state", "Absent"), log::field("new_state", "Pending"),
             log::field("source_event", kMissingStateMigration)});
  log_session_restored(peer, protocol::SessionState::Pending);
}

// The manager's list decides which peers are visited; a stored state whose peer has no session is
// not looked at. Only a record that is read and parses as Confirmed puts a peer into
// confirmed_sessions. Any doubt leaves the session unconfirmed.
std::expected<void, ProtocolError> Velkor::restore_session_states(protocol::LaunchDeleteBudget& pool,
                                                                  const MlsManagerHandle& manager) {
  // Cleared before the listing, so a failed listing leaves the set empty and not filled with
  // earlier entries.
  sessions_->confirmed_sessions.clear();
  auto peers = list_session_peers(manager);
  if (!peers) return std::unexpected(std::move(peers.error()));
  protocol::DeleteShare share = pool.take_share();
  for (const std::string& peer : *peers) {
    (void)mark_encryption_capable(peer);
    // Ends the same way as an absent record further down, because a read without storage reports
    // Absent.
    if (!storage_->state) {
      bootstrap_pending_session(peer);
      continue;
    }
    auto read = read_protocol_state_record(protocol::kSessionStateCategory, peer, &share);
    if (!read) log_unreadable_record(protocol::kSessionStateCategory, peer, read.error());
    // Must stay apart from the absent case. Bootstrapping here would store Pending for a peer
    // whose record may say Confirmed and become readable at a later launch.
    if (!read || std::holds_alternative<protocol::ProtocolStateRead::KeyUnavailable>(read->outcome)) {
      log::warn(kSessionLogTarget,
                "Session state could not be read this session; leaving the record in place and treating the session "
                "as unconfirmed",
                {log::field("session_or_group_id", peer)});
      continue;
    }
    if (!read->present()) {
      bootstrap_pending_session(peer);
      continue;
    }
    auto state = protocol::session_state_from_json(as_text(*read->value()));
    if (!state) {
      log_mistyped_record(protocol::kSessionStateCategory, peer, state.error());
      // A used-up share skips only the delete; the session is bootstrapped as Pending either way.
      if (share.admit()) (void)storage_->state->delete_record(protocol::kSessionStateCategory, peer);
      bootstrap_pending_session(peer);
      continue;
    }
    if (*state == protocol::SessionState::Confirmed) sessions_->confirmed_sessions.insert(peer);
    log_session_restored(peer, *state);
  }
  if (share.exhausted) {
    log::warn(kSessionLogTarget,
              "Session state restore hit its share of the launch delete budget; the unreadable records left behind are "
              "re-bootstrapped as Pending anyway and dropped on a later launch",
              {log::field("deleted", share.deleted), log::field("budget", protocol::LaunchDeleteBudget::kLaunchDeletes)});
  }
  return {};
}

std::expected<void, ProtocolError> Velkor::restore_peer_key_packages(protocol::LaunchDeleteBudget& pool,
                                                                     const MlsManagerHandle& manager) {
  if (!storage_->state) return {};
  auto listed = list_protocol_state_keys(kPeerKeyPackagesCategory);
  if (!listed) {
    return std::unexpected(
        ProtocolError::internal(fmt::format("Failed to list peer key packages: {}", listed.error().display())));
  }
  // Listed before any record is loaded or deleted, so an error from the manager leaves both the
  // cache and the storage as they were.
  auto sessions = list_session_peers(manager);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  const PeerSet session_peers(sessions->begin(), sessions->end());
  protocol::DeleteShare share = pool.take_share();

  auto& cache = mls_->peer_key_packages;
  std::uint64_t overflow = 0;
  const std::vector<std::string>& keys = *listed;
  const std::size_t walk = std::min(keys.size(), kRestoreListingCap);
  for (std::size_t i = 0; i < walk; ++i) {
    const std::string& peer = keys[i];
    // Comes before the cap test, so a peer with a session takes no cache slot, and its record is
    // neither loaded nor deleted here.
    if (session_peers.contains(peer)) continue;
    if (cache.size() < kPeerKeyPackagesCap) {
      // A package that does not load takes no slot. Were the cap 2 and p1 unloadable among p1 to
      // p4, then p2 and p3 would be cached and p4 deleted as overflow.
      if (auto kept = load_peer_key_package(peer, &share)) {
        cache.insert_or_assign(peer, std::move(*kept));
        log::info(kStorageLogTarget, "Restored peer key package from storage", {log::field("peer_id", peer)});
      }
      continue;
    }
    // The cache is full and no delete is left, so nothing more could be done for the remaining
    // keys.
    if (!share.admit()) break;
    (void)storage_->state->delete_record(kPeerKeyPackagesCategory, peer);
    ++overflow;
  }
  if (overflow > 0) {
    log::warn(kStorageLogTarget, "Peer key package store exceeded the cap on restore; pruned overflow from durable storage",
              {log::field("cap", std::uint64_t{kPeerKeyPackagesCap}), log::field("pruned", overflow)});
  }
  // The share counts the overflow deletes as well as those made while loading, so the difference
  // is the second group: 7 deleted with 4 overflow logs 3. The test keeps the subtraction from
  // going below zero.
  if (share.deleted > overflow) {
    log::debug(kStorageLogTarget, "Dropped expired or unreadable peer key packages from durable storage on restore",
               {log::field("pruned", share.deleted - overflow)});
  }
  if (share.exhausted) {
    log::warn(kStorageLogTarget,
              "Peer key package prune hit its share of the launch delete budget; the rest is left on disk for a later "
              "launch",
              {log::field("deleted", share.deleted), log::field("budget", protocol::LaunchDeleteBudget::kLaunchDeletes)});
  }
  if (keys.size() > kRestoreListingCap) {
    log::warn(kStorageLogTarget,
              "Peer key package store listed more peers than any legitimate run can produce; deferring the tail to a "
              "later launch",
              {log::field("listed", std::uint64_t{keys.size()}), log::field("cap", std::uint64_t{kRestoreListingCap})});
  }
  return {};
}

}  // namespace velkor::engine

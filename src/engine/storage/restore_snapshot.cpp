// Taking and putting back the initialisation's roll-back snapshot.
#include "engine/storage/restore_snapshot.h"

#include "engine/media/media_state.h"
#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"

namespace velkor::engine {

// Copies the state in memory that a failed initialisation may have changed. Take it before
// attach_storages and the restores run, or the new values are what gets saved. Records inside the
// storages are not part of it.
std::unique_ptr<RestoreSnapshot> Velkor::take_restore_snapshot() const {
  // Stays empty when no key is installed, which tells the roll-back to leave the slot cleared.
  std::optional<platform::crypto::SecretBytes> key;
  if (storage_->record_key.present()) key.emplace(storage_->record_key.key());
  return std::make_unique<RestoreSnapshot>(RestoreSnapshot{
      .pending_session = *pending_session_,
      .decryption_queue = *decryption_queue_,
      .custody = *custody_,
      .deduplicator = *deduplicator_,
      .outbox = *outbox_,
      .media_descriptors = media_->descriptors,
      .lamport_clock = lamport_clock_,
      .last_persisted_lamport = storage_->last_persisted_lamport,
      .dedup_persisted_at = storage_->dedup_persisted_at,
      .encryption_capable = inbound_->encryption_capable,
      .control_freshness = inbound_->control_freshness,
      .capable_persisted = mls_->capable_persisted,
      .last_reset_ms = mls_->last_reset_ms,
      .peer_key_packages = mls_->peer_key_packages,
      .capabilities = mls_->capabilities,
      .blocked_users = blocked_users_,
      .confirmed_sessions = sessions_->confirmed_sessions,
      .both_create_awaiting_decrypt = sessions_->both_create_awaiting_decrypt,
      .welcome_lifecycles = sessions_->welcome_lifecycles,
      .local_user_id = local_user_id_,
      .configured_user_id = config_.user_id,
      .address_known = mls_->address_known,
      .secure = storage_->secure,
      .state = storage_->state,
      .record_key = std::move(key)});
}

// Moves the values out, so a snapshot serves for one roll-back only. The queues and the other
// objects behind pointers are assigned in place, so the objects themselves stay where they are.
// Only memory goes back: records written or deleted in the meantime stay as they are. A field
// added to take_restore_snapshot needs its line here as well.
void Velkor::roll_back_initialisation(RestoreSnapshot& snapshot) {
  *pending_session_ = std::move(snapshot.pending_session);
  *decryption_queue_ = std::move(snapshot.decryption_queue);
  *custody_ = std::move(snapshot.custody);
  *deduplicator_ = std::move(snapshot.deduplicator);
  *outbox_ = std::move(snapshot.outbox);
  media_->descriptors = std::move(snapshot.media_descriptors);
  lamport_clock_ = snapshot.lamport_clock;
  // Goes back together with the clock, because maybe_persist_lamport_clock measures the distance
  // between the two. Restoring only one would trigger a write too early or too late.
  storage_->last_persisted_lamport = snapshot.last_persisted_lamport;
  storage_->dedup_persisted_at = snapshot.dedup_persisted_at;
  inbound_->encryption_capable = std::move(snapshot.encryption_capable);
  inbound_->control_freshness = std::move(snapshot.control_freshness);
  mls_->capable_persisted = std::move(snapshot.capable_persisted);
  mls_->last_reset_ms = std::move(snapshot.last_reset_ms);
  mls_->peer_key_packages = std::move(snapshot.peer_key_packages);
  mls_->capabilities = std::move(snapshot.capabilities);
  blocked_users_ = std::move(snapshot.blocked_users);
  sessions_->confirmed_sessions = std::move(snapshot.confirmed_sessions);
  sessions_->both_create_awaiting_decrypt = std::move(snapshot.both_create_awaiting_decrypt);
  sessions_->welcome_lifecycles = std::move(snapshot.welcome_lifecycles);
  local_user_id_ = std::move(snapshot.local_user_id);
  config_.user_id = std::move(snapshot.configured_user_id);
  mls_->address_known = snapshot.address_known;
  // The storages and the record key belong together, since records are read and written with both.
  // The key follows last, once the earlier storages are back.
  storage_->secure = std::move(snapshot.secure);
  storage_->state = std::move(snapshot.state);
  // The slot zeroes the new key before it takes the old one back.
  storage_->record_key.clear();
  // Without an earlier key the slot stays empty, as it was when the snapshot was taken.
  if (snapshot.record_key) storage_->record_key.install(snapshot.record_key->view());
}

}  // namespace velkor::engine

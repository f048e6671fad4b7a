// Switching MLS on: the identity becomes the local user id, both storages
// are attached with the record key, older state is adopted, the install
// secrets and the Nostr state come back, then every persisted category is
// restored. The manager is installed last, so nothing counts as
// initialised before everything it needs is in place; a record key that
// cannot be loaded or stored, or a failed restore (also one cut short by a
// host storage callback that breaks), puts the engine back as it was. The
// inbound chunks held in storage are read before and taken up after, so a
// failed start leaves none in the engine.
#include "core/peer_address.h"
#include "engine/media/held_chunk_restore.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/storage/engine_storage.h"
#include "engine/storage/restore_snapshot.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

std::expected<void, ProtocolError> Velkor::adopt_identity_and_restore(const std::string& address,
                                                                      mls::SharedMlsStorage secure_storage,
                                                                      protocol::SharedProtocolStateStorage state_storage,
                                                                      protocol::SecureStorageKind kind,
                                                                      const MlsManagerHandle& manager,
                                                                      HeldChunkRestore& held) {
  local_user_id_ = address;
  config_.user_id = address;
  mls_->address_known = true;
  // Without the record key nothing sealed would outlast this run: the call
  // fails, and a later one tries again.
  if (auto attached = attach_storages(std::move(secure_storage), std::move(state_storage), kind); !attached) {
    return attached;
  }
  adopt_legacy_protocol_state();
  restore_scrub_secret();
  load_nostr_signing_secret();
  restore_nostr_watermark();
  restore_publication_slots();
  restore_discovery_claim();
  LaunchBudgets budgets;
  if (auto restored = restore_persisted_records(budgets, manager); !restored) return restored;
  held = read_held_chunks();
  return {};
}

std::expected<void, ProtocolError> Velkor::initialize_mls(mls::SharedMlsStorage secure_storage,
                                                          protocol::SharedProtocolStateStorage state_storage,
                                                          protocol::SecureStorageKind kind) {
  if (mls_->manager) return {};
  if (!secure_storage) return std::unexpected(ProtocolError::invalid_argument("secure storage is required"));
  auto identity = mls::MlsManager::mint_identity(secure_storage);
  if (!identity) return std::unexpected(protocol_error_from_mls(identity.error()));
  std::string address = core::encode_address(identity->address);

  auto manager = std::make_unique<mls::MlsManager>(secure_storage, address, clock_, platform::crypto::system_random(),
                                                   config_.group.mls_option);
  if (auto loaded = manager->load_or_create_identity(); !loaded) {
    return std::unexpected(protocol_error_from_mls(loaded.error()));
  }
  auto handle = std::make_shared<core::PoisonableRwLock<std::unique_ptr<mls::MlsManager>>>(std::move(manager));

  const std::unique_ptr<RestoreSnapshot> snapshot = take_restore_snapshot();
  std::expected<void, ProtocolError> restored;
  HeldChunkRestore held;
  try {
    restored =
        adopt_identity_and_restore(address, std::move(secure_storage), std::move(state_storage), kind, handle, held);
  } catch (...) {
    // A host storage callback that breaks unwinds through here: the engine
    // must not go by an address, or hold half its records, while
    // uninitialised.
    roll_back_initialisation(*snapshot);
    throw;
  }
  if (!restored) {
    roll_back_initialisation(*snapshot);
    return restored;
  }

  mls_->manager = std::move(handle);
  // Only now: a start that fails keeps no chunk and delivers no file.
  take_up_held_chunks(std::move(held));
  attach_telemetry_state();
  mls_->groups_listed = false;
  emit_mls_initialized();
  emit_event(ProtocolEvent(ProtocolEvent::IdentityReady{.address = local_user_id_}));
  log::info(kProtocolLogTarget, "MLS encryption initialized with split secure and protocol-state storage",
            {log::field("profile", config_.user_id)});
  return {};
}

const MlsManagerHandle& Velkor::mls_manager() const { return mls_->manager; }

bool Velkor::address_known() const { return mls_->address_known; }

bool Velkor::mls_initialized() const { return mls_->manager != nullptr; }

std::expected<bool, ProtocolError> Velkor::mls_has_session(std::string_view peer_id) {
  if (!mls_->manager) return false;
  auto guard = mls_->manager->read();
  if (!guard) return std::unexpected(ProtocolError::internal("MLS lock poisoned"));
  auto session = (**guard)->has_session(peer_id);
  if (!session) return std::unexpected(protocol_error_from_mls(session.error()));
  return *session;
}

bool Velkor::session_joined_by_welcome(std::string_view peer_id) {
  if (!mls_->manager) return false;
  auto guard = mls_->manager->read();
  if (!guard) return false;
  auto joined = (**guard)->session_joined_by_welcome(peer_id);
  return joined && *joined;
}

}  // namespace velkor::engine

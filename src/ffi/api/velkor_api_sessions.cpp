// The host's view and manual control of one-to-one sessions and the MLS
// layer: establishment, Welcome processing, decryption, the key-package
// pool and pending Welcomes. Each body calls one core or MLS-manager
// operation and converts its outcome; no state of its own.
#include "engine/mls/mls_state.h"
#include "ffi/api/group_details.h"
#include "ffi/api/mls_manager_access.h"
#include "mls/manager/group_store.h"
#include "mls/manager/key_package_bundle.h"
#include "mls/manager/welcome_message.h"
#include "sealed/envelope.h"

namespace velkor::ffi {
namespace {

// Keeps only the error's text and files it under the Mls kind. The establishment, rekey and state
// calls use from_protocol_error instead, so the same core error can reach the host under another
// kind there.
VelkorError as_mls_error(const protocol::ProtocolError& error) {
  return VelkorError(VelkorError::Kind::Mls, error.display());
}

// Copies every field, since the host's record is only borrowed. The group id is carried as plain
// text, which is why the callers check it first.
mls::WelcomeMessage to_core_welcome(const WelcomeMessage& welcome) {
  return mls::WelcomeMessage{.group_id = welcome.group_id,
                             .welcome_data = welcome.welcome_data,
                             .inviter_id = welcome.inviter_id,
                             .group_name = welcome.group_name,
                             .timestamp_ms = welcome.timestamp_ms};
}

WelcomeMessage to_host_welcome(const mls::WelcomeMessage& welcome) {
  return WelcomeMessage{.group_id = welcome.group_id,
                        .welcome_data = welcome.welcome_data,
                        .inviter_id = welcome.inviter_id,
                        .group_name = welcome.group_name,
                        .timestamp_ms = welcome.timestamp_ms};
}

// The bundle is copied field by field into the host's record, so the host never holds a reference
// into the manager's pool.
MlsKeyPackage to_host_key_package(const mls::KeyPackageBundle& bundle) {
  return MlsKeyPackage{.package_id = bundle.package_id,
                       .user_id = bundle.user_id,
                       .key_package_data = bundle.key_package_data,
                       .created_at_ms = bundle.created_at_ms,
                       .expires_at_ms = bundle.expires_at_ms,
                       .synced = bundle.synced};
}

// "Welcome", "Commit" and "Proposal" as such; any other text, in any other
// case too, is an application message.
sealed::MlsMessageType message_type_from_text(std::string_view text) {
  using sealed::MlsMessageType;
  // The names compared here come from the same function that mls_encrypt_for_user writes them
  // with, so an envelope it produced maps back to its own type.
  for (MlsMessageType type : {MlsMessageType::Welcome, MlsMessageType::Commit, MlsMessageType::Proposal}) {
    if (text == sealed::message_type_name(type)) return type;
  }
  // Unknown text is not an error: "commit" in lower case ends up here just as "Application" does.
  return MlsMessageType::Application;
}

// Turns the host's text into the engine's id type, or into an Mls error that says why it was
// rejected. Methods that need only the check throw the id away.
std::expected<sealed::GroupId, VelkorError> checked_group_id(std::string_view text) {
  auto id = sealed::GroupId::create(text);
  if (!id) return std::unexpected(VelkorError(VelkorError::Kind::Mls, id.error().display()));
  return std::move(*id);
}

// The record checked as the engine's envelope, before any lock.
std::expected<sealed::EncryptedMessage, VelkorError> to_core_envelope(const EncryptedMessage& message) {
  // The group id is the only field whose conversion can fail; the epoch, ciphertext, sender and
  // timestamp are taken over as given.
  auto group_id = checked_group_id(message.group_id);
  if (!group_id) return std::unexpected(std::move(group_id.error()));
  return sealed::EncryptedMessage{.group_id = std::move(*group_id),
                                  .message_type = message_type_from_text(message.message_type),
                                  .epoch = message.epoch,
                                  .ciphertext = message.ciphertext,
                                  .sender_id = message.sender_id,
                                  .timestamp_ms = message.timestamp_ms};
}

}  // namespace

std::expected<std::optional<WelcomeMessage>, VelkorError> VelkorApi::establish_secure_session(
    std::string_view peer_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto welcome = with_core(*guard, [&](engine::Velkor& core) { return core.establish_secure_session_core(peer_id); });
  if (!welcome) return std::unexpected(VelkorError::from_protocol_error(welcome.error()));
  // There are two layers of result. The outer one reports failure, and an empty inner one is a
  // success that produced no Welcome for the host to deliver.
  if (!*welcome) return std::optional<WelcomeMessage>();
  return to_host_welcome(**welcome);
}

std::expected<bool, VelkorError> VelkorApi::rekey_session(std::string_view peer_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto started = with_core(*guard, [&](engine::Velkor& core) { return core.rekey_session(peer_id); });
  if (!started) return std::unexpected(VelkorError::from_protocol_error(started.error()));
  // False is handed on as a successful answer that no rekey was started; errors have already
  // returned above.
  return *started;
}

std::expected<protocol::EstablishmentState, VelkorError> VelkorApi::get_establishment_state(std::string_view peer_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The state is worked out by the core while the lock is held, so it describes that moment only
  // and may have changed by the time the host acts on it.
  auto state = with_core(*guard, [&](engine::Velkor& core) { return core.classify_peer_session(peer_id); });
  if (!state) return std::unexpected(VelkorError::from_protocol_error(state.error()));
  return *state;
}

bool VelkorApi::has_pending_key_package(std::string_view peer_id) {
  auto guard = lock_protocol();
  // A lock that cannot be taken reads as "no package", because a plain bool leaves no room for an
  // error.
  if (!guard) return false;
  // The guard must stay alive across this lookup, since the map belongs to the core's shared
  // state.
  return inner_->mls_state().peer_key_packages.contains(peer_id);
}

bool VelkorApi::is_mls_initialized() {
  // Uses the recovering lock, so the question gets the real flag, where has_pending_key_package
  // falls back to false.
  auto guard = lock_protocol_recovering();
  return inner_->mls_initialized();
}

std::expected<WelcomeMessage, VelkorError> VelkorApi::mls_create_session(std::string_view user_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto welcome = with_core(*guard, [&](engine::Velkor& core) { return core.mls_create_session_core(user_id); });
  if (!welcome) return std::unexpected(as_mls_error(welcome.error()));
  // There is always a Welcome on success here, unlike establish_secure_session, which may succeed
  // without one.
  return to_host_welcome(*welcome);
}

std::expected<GroupDetails, VelkorError> VelkorApi::mls_join_session(const WelcomeMessage& welcome) {
  // The id is checked before the lock, so a malformed Welcome costs no waiting and never reaches
  // the core. The checked id itself is dropped, and the core gets the original text inside the
  // converted record.
  if (auto id = checked_group_id(welcome.group_id); !id) return std::unexpected(std::move(id.error()));
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The converted copy is a named local because the lambda below refers to it; it must live until
  // with_core returns.
  const mls::WelcomeMessage core_welcome = to_core_welcome(welcome);
  auto roster = with_core(*guard, [&](engine::Velkor& core) { return core.mls_join_session_core(core_welcome); });
  if (!roster) return std::unexpected(as_mls_error(roster.error()));
  return to_group_details(*roster);
}

std::expected<GroupDetails, VelkorError> VelkorApi::mls_process_welcome(const WelcomeMessage& welcome) {
  if (auto id = checked_group_id(welcome.group_id); !id) return std::unexpected(std::move(id.error()));
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const mls::WelcomeMessage core_welcome = to_core_welcome(welcome);
  // Follows the same steps as mls_join_session and differs only in the core operation it runs;
  // both turn the resulting roster into the host's group details.
  auto roster = with_core(*guard, [&](engine::Velkor& core) { return core.mls_process_welcome_core(core_welcome); });
  if (!roster) return std::unexpected(as_mls_error(roster.error()));
  return to_group_details(*roster);
}

std::expected<std::optional<Bytes>, VelkorError> VelkorApi::mls_decrypt(const EncryptedMessage& message) {
  // The envelope is built before locking, so a bad group id is reported without touching the core.
  auto envelope = to_core_envelope(message);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto plaintext = with_core(*guard, [&](engine::Velkor& core) { return core.mls_decrypt_core(*envelope); });
  if (!plaintext) return std::unexpected(as_mls_error(plaintext.error()));
  // An empty optional is passed on as success, meaning the message was handled without yielding
  // plaintext. The host has to test for it before reading the bytes.
  return std::move(*plaintext);
}

std::expected<std::optional<Bytes>, VelkorError> VelkorApi::mls_decrypt_from_user(const EncryptedMessage& message) {
  auto envelope = to_core_envelope(message);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The sender named in the host's record goes in twice, inside the envelope and as the user whose
  // session is meant, so the two cannot differ.
  auto plaintext = with_core(
      *guard, [&](engine::Velkor& core) { return core.mls_decrypt_from_user_core(*envelope, message.sender_id); });
  if (!plaintext) return std::unexpected(as_mls_error(plaintext.error()));
  return std::move(*plaintext);
}

std::expected<void, VelkorError> VelkorApi::mls_import_key_package(std::string_view user_id, ByteView key_package) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The view over the key package is used only during this call, while the host's buffer is still
  // there.
  auto imported =
      with_core(*guard, [&](engine::Velkor& core) { return core.mls_import_key_package_core(user_id, key_package); });
  if (!imported) return std::unexpected(as_mls_error(imported.error()));
  return {};
}

std::expected<void, VelkorError> VelkorApi::mls_delete_session(std::string_view user_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The core performs the deletion under the protocol lock, and its failure is reported as an Mls
  // error like the other session calls.
  auto deleted = with_core(*guard, [&](engine::Velkor& core) { return core.mls_delete_session(user_id); });
  if (!deleted) return std::unexpected(as_mls_error(deleted.error()));
  return {};
}

// ---- Through the MLS handle ----

std::expected<EncryptedMessage, VelkorError> VelkorApi::mls_encrypt_for_user(std::string_view user_id,
                                                                             ByteView plaintext) {
  // The lambda speaks in MLS errors only; the helper supplies the manager and turns both a missing
  // manager and an MLS error into the host's error type.
  return with_mls_manager_reader(
      [&](mls::MlsManager& manager) -> std::expected<EncryptedMessage, mls::MlsError> {
        auto envelope = manager.encrypt_for_user(user_id, plaintext);
        if (!envelope) return std::unexpected(std::move(envelope.error()));
        // The envelope belongs to this lambda, so the larger fields are moved out, while the type
        // goes out as the text that message_type_from_text reads back.
        return EncryptedMessage{.group_id = envelope->group_id.text(),
                                .message_type = std::string(sealed::message_type_name(envelope->message_type)),
                                .epoch = envelope->epoch,
                                .ciphertext = std::move(envelope->ciphertext),
                                .sender_id = std::move(envelope->sender_id),
                                .timestamp_ms = envelope->timestamp_ms};
      });
}

std::expected<MlsKeyPackage, VelkorError> VelkorApi::mls_generate_key_package() {
  return with_mls_manager_reader([](mls::MlsManager& manager) -> std::expected<MlsKeyPackage, mls::MlsError> {
    // Asks for a new package on each call, whereas mls_get_or_create_key_package lets the manager
    // hand back one it already has.
    auto bundle = manager.generate_key_package();
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    return to_host_key_package(*bundle);
  });
}

std::expected<MlsKeyPackage, VelkorError> VelkorApi::mls_get_or_create_key_package() {
  return with_mls_manager_reader([](mls::MlsManager& manager) -> std::expected<MlsKeyPackage, mls::MlsError> {
    auto bundle = manager.get_or_create_key_package();
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    return to_host_key_package(*bundle);
  });
}

std::expected<void, VelkorError> VelkorApi::mls_mark_key_package_synced(std::string_view package_id) {
  engine::MlsManagerHandle handle;
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Only the handle is copied out under the protocol lock. The guard then ends, so the manager's
    // own lock below is taken without holding both, and the copied handle keeps the manager
    // reachable meanwhile.
    handle = inner_->mls_manager();
  }
  // Not being initialized can show in two ways: there is no handle at all, or the handle exists
  // but holds no manager. Both are checked before the double dereference below, and both give the
  // same error.
  if (!handle) return std::unexpected(VelkorError(VelkorError::Kind::MlsNotInitialized));
  auto manager = lock_or_fail(*handle, kMlsManagerField);
  if (!manager) return std::unexpected(std::move(manager.error()));
  if (!**manager) return std::unexpected(VelkorError(VelkorError::Kind::MlsNotInitialized));
  auto marked = (**manager)->mark_key_package_synced(package_id);
  if (!marked) return std::unexpected(VelkorError(VelkorError::Kind::Mls, marked.error().display()));
  return {};
}

std::expected<void, VelkorError> VelkorApi::mls_clear_pending_welcome(std::string_view user_id) {
  auto cleared = with_mls_manager_reader([&](mls::MlsManager& manager) -> std::expected<bool, mls::MlsError> {
    auto done = manager.clear_pending_welcome(user_id);
    if (!done) return std::unexpected(std::move(done.error()));
    // The flag only gives the lambda a value to return; the method passes on errors and drops it.
    return true;
  });
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  return {};
}

std::optional<WelcomeMessage> VelkorApi::mls_get_pending_welcome(std::string_view user_id) {
  auto welcome = with_mls_manager_reader([&](mls::MlsManager& manager) { return manager.pending_welcome(user_id); });
  // A failed access and a user without a pending Welcome look the same to the host; either test
  // alone would let the double dereference below read an empty value.
  if (!welcome || !*welcome) return std::nullopt;
  return to_host_welcome(**welcome);
}

std::vector<MlsKeyPackage> VelkorApi::mls_get_pending_key_packages() {
  auto bundles = with_mls_manager_reader([](mls::MlsManager& manager) { return manager.pending_key_packages(); });
  std::vector<MlsKeyPackage> packages;
  // An unreachable manager gives an empty list, which the host cannot tell from having no pending
  // packages.
  if (!bundles) return packages;
  for (const mls::KeyPackageBundle& bundle : *bundles) packages.push_back(to_host_key_package(bundle));
  return packages;
}

bool VelkorApi::mls_has_session(std::string_view user_id) {
  auto present = with_mls_manager_reader([&](mls::MlsManager& manager) { return manager.has_session(user_id); });
  // False covers both a missing session and a manager that could not be reached, so it is no proof
  // that no session exists.
  return present.value_or(false);
}

std::vector<std::string> VelkorApi::mls_list_sessions() {
  auto sessions = with_mls_manager_reader([](mls::MlsManager& manager) { return manager.list_sessions(); });
  // Falls back to an empty list in the same way when the manager is not available.
  return sessions.value_or(std::vector<std::string>{});
}

}  // namespace velkor::ffi

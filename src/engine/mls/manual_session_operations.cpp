// The host driving one-to-one sessions by hand: creating a session whose
// Welcome it carries itself, joining from a Welcome it received out of band,
// decrypting a message it holds, importing a contact's key package. Each is
// one MLS-manager call under the reader lock, then, with that lock released
// (the state machine takes it again), the bookkeeping that keeps the
// engine's session state in step with what the host did.
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// The guard sequence the manual operations share: no manager, a poisoned
// lock and the manager's own failure each become their ProtocolError; the
// manager's lock is released when this returns.
template <typename F>
auto call_mls_manager(const MlsManagerHandle& handle, F&& operation)
    -> std::expected<typename std::invoke_result_t<F, mls::MlsManager&>::value_type, ProtocolError> {
  if (!handle) return std::unexpected(ProtocolError::mls_not_initialized());
  auto guard = handle->read();
  if (!guard) return std::unexpected(mls_lock_poisoned());
  auto result = std::forward<F>(operation)(***guard);
  if (!result) return std::unexpected(protocol_error_from_mls(result.error()));
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

std::expected<mls::WelcomeMessage, ProtocolError> Velkor::mls_create_session_core(std::string_view peer_id) {
  auto welcome =
      call_mls_manager(mls_->manager, [&](mls::MlsManager& manager) { return manager.create_session(peer_id); });
  if (!welcome) return welcome;
  mark_encryption_capable(peer_id);
  if (auto pending = ensure_session_pending(peer_id, "manual_session_created"); !pending) {
    log::warn(kProtocolLogTarget, "Failed to persist pending session state after manual session create",
              {log::field("peer_id", peer_id), log::field("error", pending.error().display())});
  }
  return welcome;
}

std::expected<mls::GroupRoster, ProtocolError> Velkor::mls_join_session_core(const mls::WelcomeMessage& welcome) {
  auto roster =
      call_mls_manager(mls_->manager, [&](mls::MlsManager& manager) { return manager.join_session(welcome); });
  if (!roster) return roster;
  confirm_session_after_welcome(welcome.inviter_id);
  return roster;
}

std::expected<std::optional<Bytes>, ProtocolError> Velkor::mls_decrypt_core(const sealed::EncryptedMessage& envelope) {
  auto plaintext = call_mls_manager(
      mls_->manager, [&](mls::MlsManager& manager) { return manager.decrypt(envelope, envelope.sender_id); });
  if (!plaintext) return plaintext;
  // Group messages and messages without application data say nothing
  // about a one-to-one session.
  if (plaintext->has_value() && envelope.group_id.text().starts_with("session:")) {
    confirm_session_after_decrypt(envelope.sender_id);
  }
  return plaintext;
}

std::expected<void, ProtocolError> Velkor::mls_import_key_package_core(std::string_view user_id, ByteView key_package) {
  auto imported = call_mls_manager(
      mls_->manager, [&](mls::MlsManager& manager) { return manager.import_key_package(user_id, key_package); });
  if (!imported) return imported;
  mark_encryption_capable(user_id);
  return {};
}

void Velkor::confirm_session_after_decrypt(std::string_view peer_id) {
  if (!source_event_may_confirm(peer_id, "decrypt_success")) return;
  auto confirmed = transition_session_state(peer_id, "decrypt_success");
  if (!confirmed) {
    log::warn(kProtocolLogTarget, "Failed to persist session confirmation after manual decrypt",
              {log::field("peer_id", peer_id), log::field("error", confirmed.error().display())});
    return;
  }
  if (*confirmed) flush_pending_messages(peer_id);
}

void Velkor::confirm_session_after_welcome(std::string_view peer_id) {
  mark_encryption_capable(peer_id);
  auto confirmed = transition_session_state(peer_id, "welcome_received");
  if (!confirmed) {
    log::warn(kProtocolLogTarget, "Failed to persist session confirmation after manual welcome processing",
              {log::field("peer_id", peer_id), log::field("error", confirmed.error().display())});
    return;
  }
  if (!*confirmed) return;
  flush_pending_messages(peer_id);
  drain_pending_decrypts(peer_id);
}

}  // namespace velkor::engine

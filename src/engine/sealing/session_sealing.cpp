// Sealing a direct payload under the one-to-one session with its
// recipient: the strict step (a confirmed session or a precise reason why
// not), the tolerant step (which starts establishment first) and the text
// form of the sealed envelope. The MLS read lock is held for one MLS call
// at a time and released before anything else happens.
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "sealed/envelope.h"

namespace velkor::engine {

namespace log = platform::log;
using sealed::EncryptedMessage;

namespace {

using EncryptResult = std::expected<EncryptedMessage, mls::MlsError>;

}  // namespace

// Binary needs both the setting and a recipient listed in envelope_v1_peers; otherwise the
// envelope is written as JSON.
std::expected<std::string, ProtocolError> Velkor::encode_sealed_content(std::string_view recipient,
                                                                        const EncryptedMessage& envelope) {
  const bool binary =
      config_.encryption.sealed_envelope_enabled && mls_->capabilities.envelope_v1_peers.contains(recipient);
  return sealed::envelope_content(envelope, binary ? sealed::EnvelopeForm::Binary : sealed::EnvelopeForm::Json);
}

// Does not start establishment itself: without a confirmed session it returns an error, and the
// paths below differ in what they look up or report first.
std::expected<EncryptedMessage, ProtocolError> Velkor::encrypt_for_peer(std::string_view recipient,
                                                                        ByteView plaintext) {
  const MlsManagerHandle manager = mls_->manager;
  if (!manager) {
    emit_mls_telemetry_kind3(recipient, std::nullopt, true);
    return std::unexpected(ProtocolError::mls_not_initialized());
  }
  if (sessions_->confirmed_sessions.contains(recipient)) return encrypt_for_confirmed_peer(recipient, plaintext);

  auto session = mls_has_session(recipient);
  if (!session) return std::unexpected(std::move(session.error()));
  if (*session) {
    // A stored session alone is not enough. An error means the check failed, false means the
    // session is there but unconfirmed, and sealing goes ahead only on true.
    auto confirmed = reconcile_persisted_session(recipient);
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    if (!*confirmed) return std::unexpected(session_not_ready_for(recipient).error());
    // Starts as an error because the value is assigned inside the block, whose end releases the
    // read lock before the telemetry call.
    EncryptResult envelope = std::unexpected(mls::MlsError{});
    {
      auto guard = manager->read();
      if (!guard) return std::unexpected(mls_lock_poisoned());
      envelope = (**guard)->encrypt_for_user(recipient, plaintext);
    }
    if (!envelope) return std::unexpected(encryption_operation_failed());
    emit_mls_telemetry_encrypt(recipient);
    return std::move(*envelope);
  }

  // No session exists, so the result is an error whatever follows. The lookup comes after the
  // caching call so that it sees what that call stored.
  cache_peer_key_package(recipient);
  auto kept = mls_->peer_key_packages.find(recipient);
  // A package expiring at exactly the current millisecond counts as expired. After the delete,
  // kept is set to end, so the old iterator is not used again and the package counts as missing.
  if (kept != mls_->peer_key_packages.end() && kept->second.local_expires_at_ms <= clock_->now_unix_millis_u64()) {
    delete_peer_key_package_record(recipient);
    kept = mls_->peer_key_packages.end();
  }
  // With an unexpired key package the caller is expected to start establishment.
  if (kept == mls_->peer_key_packages.end()) emit_mls_telemetry_kind3(recipient, std::nullopt, false);
  return std::unexpected(session_not_ready_for(recipient).error());
}

// Expects a recipient found in confirmed_sessions. That cache can be out of step with MLS storage,
// which shows here as a failed encryption.
std::expected<EncryptedMessage, ProtocolError> Velkor::encrypt_for_confirmed_peer(std::string_view recipient,
                                                                                  ByteView plaintext) {
  const MlsManagerHandle manager = mls_->manager;
  if (!manager) return std::unexpected(ProtocolError::mls_not_initialized());
  EncryptResult envelope = std::unexpected(mls::MlsError{});
  {
    auto guard = manager->read();
    if (!guard) return std::unexpected(mls_lock_poisoned());
    envelope = (**guard)->encrypt_in_session(recipient, plaintext);
  }
  if (envelope) {
    emit_mls_telemetry_encrypt(recipient);
    return std::move(*envelope);
  }
  if (envelope.error().kind == mls::MlsError::Kind::SessionNotFound) {
    log::warn(kProtocolLogTarget, "Confirmed session missing from MLS storage, evicting cache",
              {log::field("recipient", recipient)});
    // Without the eviction each later send would take this path again while the session is
    // missing; afterwards encrypt_for_peer and seal_with_establishment go through their session
    // checks.
    if (auto cached = sessions_->confirmed_sessions.find(recipient); cached != sessions_->confirmed_sessions.end()) {
      sessions_->confirmed_sessions.erase(cached);
    }
    // Classified after the eviction, so the stale entry cannot affect the answer; if
    // classification fails, NoKeyPackage is reported.
    auto state = classify_peer_session(recipient);
    return std::unexpected(ProtocolError::session_not_ready(state ? *state : EstablishmentState::NoKeyPackage));
  }
  // Other failures keep the cached confirmation and pass on the text of the MLS error.
  return std::unexpected(
      ProtocolError::encryption_failed("encryption operation failed: " + envelope.error().display()));
}

// The strict form: encryption errors go straight to the caller, and encoding starts only after the
// MLS lock has been released.
std::expected<std::string, ProtocolError> Velkor::seal_for_peer(std::string_view recipient, ByteView plaintext) {
  auto envelope = encrypt_for_peer(recipient, plaintext);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return encode_sealed_content(recipient, *envelope);
}

std::expected<std::string, ProtocolError> Velkor::seal_with_establishment(std::string_view recipient,
                                                                          ByteView plaintext) {
  const MlsManagerHandle manager = mls_->manager;
  if (!manager) {
    emit_mls_telemetry_kind3(recipient, std::nullopt, true);
    return std::unexpected(ProtocolError::mls_not_initialized());
  }
  // A placeholder that both branches replace unless they return first.
  std::expected<EncryptedMessage, ProtocolError> envelope = std::unexpected(ProtocolError::mls_not_initialized());
  if (sessions_->confirmed_sessions.contains(recipient)) {
    envelope = encrypt_for_confirmed_peer(recipient, plaintext);
  } else {
    // Establishment comes before sealing, but a session just started may still be unconfirmed,
    // which is why reconciliation follows even on success.
    if (auto started = ensure_session_for_send(manager, recipient); !started) {
      return std::unexpected(std::move(started.error()));
    }
    auto confirmed = reconcile_persisted_session(recipient);
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    if (!*confirmed) {
      // Whether the message is queued is the caller's decision.
      log::debug(kProtocolLogTarget, "Session exists but not confirmed, queuing message",
                 {log::field("recipient", recipient)});
      return std::unexpected(session_not_ready_for(recipient).error());
    }
    EncryptResult encrypted = std::unexpected(mls::MlsError{});
    {
      auto guard = manager->read();
      if (!guard) return std::unexpected(mls_lock_poisoned());
      encrypted = (**guard)->encrypt_for_user(recipient, plaintext);
    }
    if (!encrypted) return std::unexpected(encryption_operation_failed());
    emit_mls_telemetry_encrypt(recipient);
    envelope = std::move(*encrypted);
  }
  // Only the confirmed branch can arrive here with an error, since the other one returns on each
  // of its failures.
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return encode_sealed_content(recipient, *envelope);
}

}  // namespace velkor::engine

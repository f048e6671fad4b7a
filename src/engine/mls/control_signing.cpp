// Control frames leave signed by the identity key: under the
// freshness-bound payload to this device itself and to peers that
// advertised it, under the older payload otherwise. An engine without MLS
// has no key and sends them unsigned.
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "mls/identity_keys.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "mls/control/control_signature.h"

namespace velkor::engine {

namespace log = platform::log;

// Signs the message in place, so its recipient and content must be final before the call. Success
// does not prove that a signature is there: without a manager the message is left unsigned and the
// result is still success. Once a manager exists, a failure to get the key or to sign is an error.
std::expected<void, ProtocolError> Velkor::sign_control_message(core::Message& message) {
  if (!mls_->manager) {
    log::debug(kProtocolLogTarget, "MLS not initialized — sending unsigned control message");
    return {};
  }
  // The lambda ends the read guard as soon as the key pair is built, so the signing below works on
  // its own copy of the key without holding the MLS lock.
  auto signer = [&]() -> std::expected<mls::IdentityKeyPair, ProtocolError> {
    auto guard = mls_->manager->read();
    if (!guard) {
      log::error(kProtocolLogTarget, "MLS lock poisoned — cannot sign control message",
                 {log::field("error", "a writer faulted while holding the MLS lock")});
      return std::unexpected(ProtocolError::internal(
          "MLS lock poisoned — cannot sign control message: a writer faulted while holding the MLS lock"));
    }
    auto keys = (**guard)->signer();
    if (!keys) {
      const std::string error = keys.error().display();
      log::error(kProtocolLogTarget, "Failed to get identity public key — cannot sign control message",
                 {log::field("error", error)});
      return std::unexpected(ProtocolError::internal("Failed to get identity public key: " + error));
    }
    auto pair = mls::IdentityKeyPair::from_private_key(keys->private_key.view());
    if (!pair)
      return std::unexpected(ProtocolError::internal("Failed to get identity public key: " + pair.error().display()));
    return std::move(*pair);
  }();
  if (!signer) return std::unexpected(std::move(signer.error()));
  // The choice rests on the recipient, on whether it is this device, and on whether the peer is
  // listed in ctrl_v2_peers.
  const auto version = mls::control::choose_control_version(
      message.recipient, local_user_id_, mls_->capabilities.ctrl_v2_peers.contains(message.recipient));
  if (auto signed_frame = mls::control::sign_control_message_with(message, *signer, version); !signed_frame) {
    return std::unexpected(ProtocolError::internal(signed_frame.error().display()));
  }
  return {};
}

// Passes on the engine's warning state and sink, and turns a failed check into an internal error
// that keeps only its display text.
std::expected<void, ProtocolError> Velkor::verify_control_sender(std::string_view claimed_sender, ByteView public_key) {
  auto verified =
      mls::control::verify_control_sender(claimed_sender, public_key, security_warnings_, security_warning_sink());
  if (!verified) return std::unexpected(ProtocolError::internal(verified.error().display()));
  return {};
}

}  // namespace velkor::engine

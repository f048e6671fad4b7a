// Control-message signatures: signing an outbound control message with the
// identity key into its metadata, and the receive-side checks (signature,
// then the binding of the key to the claimed sender). Pure functions apart
// from the warning state and sink passed in; not thread-safe for that state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "sealed/security_warning.h"

namespace velkor::core {
struct Message;
}
namespace velkor::mls {
class IdentityKeyPair;
}

namespace velkor::mls::control {

inline constexpr std::string_view kControlSignatureKey = "__ctrl_sig";
inline constexpr std::string_view kControlPublicKeyKey = "__ctrl_pk";
// Each encoded metadata value is refused above this many bytes before decoding.
inline constexpr std::size_t kMaxControlEncodedBytes = 1048576;

enum class ControlPayloadVersion : std::uint8_t { V1 = 1, V2 = 2 };

// How a received control message was proved.
enum class ControlProof : std::uint8_t {
  Unsigned,  // neither metadata key present: the dispatch's unsigned rules apply
  V1,
  V2,  // the sender is from then on held to version 2
};

// A refusal of signing or verification; the engine carries `message` as an
// internal protocol error.
struct ControlError {
  enum class Kind : std::uint8_t {
    Payload,                // the canonical payload could not be built
    Signing,                // the identity key failed to sign
    PublicKeyWithoutSignature,
    SignatureWithoutPublicKey,
    SignatureEncoding,
    PublicKeyEncoding,
    VerificationError,      // the public key is unusable
    SignatureInvalid,
    SenderNotAddress,
    KeyHasNoAddress,
    SenderMismatch,
  };
  Kind kind = Kind::SignatureInvalid;
  std::string message;

  const std::string& display() const { return message; }
  friend bool operator==(const ControlError&, const ControlError&) = default;
};

// A base64 metadata value of a signed frame, decoded; a text longer than
// `max_encoded` is refused before decoding. `what` names the value in the
// refusal: "Invalid {what} encoding: …".
std::expected<Bytes, ControlError> decode_metadata_value(std::string_view encoded, std::size_t max_encoded,
                                                         ControlError::Kind kind, std::string_view what);

// Version 2 for the local user itself and for peers that advertised it.
ControlPayloadVersion choose_control_version(std::string_view recipient, std::string_view local_user_id,
                                             bool recipient_advertised_v2);

// Signs the message's current sender, id, recipient, content (and, under
// version 2, timestamp) and puts "__ctrl_sig" then "__ctrl_pk" (standard
// base64) into its metadata, replacing earlier values. The message is left
// unchanged on failure. The covered fields must not change afterwards.
std::expected<void, ControlError> sign_control_message_with(core::Message& message,
                                                            const mls::IdentityKeyPair& signer,
                                                            ControlPayloadVersion version);

// Whether the signature verifies over the payload (strict: a small-order key
// or R does not); an unusable key or signature is VerificationError
// "Signature verification error: {}".
std::expected<bool, ControlError> verify_control_signature(ByteView public_key, ByteView signature, ByteView payload);

// The key must derive to the address the sender claims. A sender that is no
// address, or a key that derives elsewhere, raises "SENDER_ADDRESS_MISMATCH"
// once per sender before the refusal.
std::expected<void, ControlError> verify_control_sender(std::string_view claimed_sender, ByteView public_key,
                                                        sealed::SecurityWarnings& warnings,
                                                        const sealed::SecurityWarningSink& sink);

// The receive-side order: metadata pairing, decoding, version 2, then
// version 1, then the sender binding. The engine records the peer as
// encryption-capable (and its freshness under V2) on success.
std::expected<ControlProof, ControlError> verify_control_message(const core::Message& message,
                                                                 sealed::SecurityWarnings& warnings,
                                                                 const sealed::SecurityWarningSink& sink);

}  // namespace velkor::mls::control

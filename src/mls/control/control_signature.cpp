/*
 * Signs control messages into their metadata and checks them on arrival. Signing builds the
 * canonical payload of the chosen version, signs it and stores signature and key as a pair.
 * Verification reads that pair back, rebuilds the payload from the received message under version
 * 2 and then version 1, and last ties the key to the claimed sender. No state is kept here; what
 * lasts between calls is in the SecurityWarnings object the caller passes in.
 */
#include "mls/control/control_signature.h"

#include <fmt/format.h>

#include "core/message.h"
#include "core/peer_address.h"
#include "mls/identity_keys.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "sealed/canonical_payload.h"

namespace velkor::mls::control {

namespace codec = platform::codec;
namespace log = platform::log;

namespace {

constexpr std::string_view kLogTarget = "velkor::sealed::control";

using Kind = ControlError::Kind;

std::unexpected<ControlError> refuse(Kind kind, std::string message) {
  return std::unexpected(ControlError{kind, std::move(message)});
}

std::expected<Bytes, ControlError> build_payload(const core::Message& message, ControlPayloadVersion version) {
  auto payload =
      version == ControlPayloadVersion::V2 ? sealed::control_payload_v2(message) : sealed::control_payload_v1(message);
  if (!payload) return refuse(Kind::Payload, payload.error().display());
  return std::move(*payload);
}

// Null tells an absent entry from an empty one, so an empty signature still counts as present when
// the pair is checked. The pointer leads into the message's metadata and must not outlive the
// entry.
const std::string* find_metadata(const core::Message& message, std::string_view key) {
  auto found = message.metadata.find(std::string(key));
  return found == message.metadata.end() ? nullptr : &found->second;
}

}  // namespace

std::expected<Bytes, ControlError> decode_metadata_value(std::string_view encoded, std::size_t max_encoded, Kind kind,
                                                         std::string_view what) {
  // The bound counts encoded characters and is inclusive: with a maximum of 128, a text of 128
  // goes on to the decoder and one of 129 is refused without decoding work.
  if (encoded.size() > max_encoded) {
    return refuse(kind, fmt::format("Invalid {} encoding: encoded text is {} bytes, maximum is {}", what,
                                    encoded.size(), max_encoded));
  }
  auto decoded = codec::base64_decode(encoded);
  if (!decoded) return refuse(kind, fmt::format("Invalid {} encoding: {}", what, decoded.error().display()));
  return std::move(*decoded);
}

ControlPayloadVersion choose_control_version(std::string_view recipient, std::string_view local_user_id,
                                             bool recipient_advertised_v2) {
  // The condition groups as (same user or advertised) before the choice. A message to oneself
  // takes V2 even when the flag is false; another recipient without the flag gets V1.
  return recipient == local_user_id || recipient_advertised_v2 ? ControlPayloadVersion::V2 : ControlPayloadVersion::V1;
}

std::expected<void, ControlError> sign_control_message_with(core::Message& message,
                                                            const mls::IdentityKeyPair& signer,
                                                            ControlPayloadVersion version) {
  // Both steps that can fail, building the payload and signing it, come before the first metadata
  // write; that order is what keeps a message unchanged on failure.
  auto payload = build_payload(message, version);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto signature = mls::sign_data(signer, *payload);
  if (!signature) {
    const std::string error = signature.error().display();
    log::error(kLogTarget, "Failed to sign control message", {{"error", error}});
    return refuse(Kind::Signing, fmt::format("Failed to sign control message: {}", error));
  }
  // Both entries are overwritten together, so signing again with another identity can't leave the
  // old key beside the new signature.
  message.metadata.insert_or_assign(std::string(kControlSignatureKey), codec::base64_standard(*signature));
  message.metadata.insert_or_assign(std::string(kControlPublicKeyKey), codec::base64_standard(signer.public_key()));
  return {};
}

// False and an error mean different things to verify_control_message: after false it tries the
// other payload version, after an error it gives up.
std::expected<bool, ControlError> verify_control_signature(ByteView public_key, ByteView signature, ByteView payload) {
  auto verified = mls::verify_ed25519_signature_strict(public_key, payload, signature);
  if (!verified) {
    return refuse(Kind::VerificationError, fmt::format("Signature verification error: {}", verified.error().display()));
  }
  return *verified;
}

std::expected<void, ControlError> verify_control_sender(std::string_view claimed_sender, ByteView public_key,
                                                        sealed::SecurityWarnings& warnings,
                                                        const sealed::SecurityWarningSink& sink) {
  auto claimed = core::parse_address(claimed_sender);
  if (!claimed) {
    // The warning is filed under the claimed text itself, since there is no parsed address to use.
    warnings.emit_security_warning_once(sink, claimed_sender, protocol::SecurityWarningCode::SenderAddressMismatch,
                                        "Control message sender is not an address, so no signing key can be bound to "
                                        "the claim");
    return refuse(Kind::SenderNotAddress, fmt::format("Control message sender '{}' is not an address: {}",
                                                      claimed_sender, claimed.error().display()));
  }
  // A key from which no address can be derived is refused without a security warning, unlike the
  // two sender faults around it.
  auto derived = mls::derive_address_from_key(public_key);
  if (!derived) {
    return refuse(Kind::KeyHasNoAddress,
                  fmt::format("Cannot derive an address from the key: {}", derived.error().display()));
  }
  // The comparison is between parsed addresses, not texts, so the spelling of the claimed sender
  // plays no part once it has parsed.
  if (*derived == *claimed) return {};
  const std::string derived_text = core::encode_address(*derived);
  log::warn(kLogTarget, "Control message signing key does not derive to the claimed sender",
            {{"sender", std::string(claimed_sender)}, {"derived", derived_text}});
  warnings.emit_security_warning_once(sink, claimed_sender, protocol::SecurityWarningCode::SenderAddressMismatch,
                                      "Signing key does not derive to the claimed sender address (impersonation "
                                      "attempt)");
  return refuse(Kind::SenderMismatch,
                fmt::format("Sender address mismatch: '{}' claimed, key derives to '{}'", claimed_sender, derived_text));
}

// Unsigned is a success value, not an error: the caller has to look at the returned proof before
// it treats the message as authenticated.
std::expected<ControlProof, ControlError> verify_control_message(const core::Message& message,
                                                                 sealed::SecurityWarnings& warnings,
                                                                 const sealed::SecurityWarningSink& sink) {
  const std::string* encoded_signature = find_metadata(message, kControlSignatureKey);
  const std::string* encoded_public_key = find_metadata(message, kControlPublicKeyKey);
  if (encoded_public_key && !encoded_signature) {
    return refuse(Kind::PublicKeyWithoutSignature, "Control message has public key but missing signature (malformed)");
  }
  if (encoded_signature && !encoded_public_key) {
    return refuse(Kind::SignatureWithoutPublicKey, "Control message has signature but missing public key");
  }
  // The two pairing checks above leave either both entries or neither, so testing one pointer is
  // enough here, and both can be dereferenced below.
  if (!encoded_signature) return ControlProof::Unsigned;

  auto signature = decode_metadata_value(*encoded_signature, kMaxControlEncodedBytes, Kind::SignatureEncoding, "control signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto public_key = decode_metadata_value(*encoded_public_key, kMaxControlEncodedBytes, Kind::PublicKeyEncoding,
                                          "control public key");
  if (!public_key) return std::unexpected(std::move(public_key.error()));

  // The result starts as V2 and drops to V1 only when the V2 payload doesn't match. A message
  // signed over the V2 payload is thus reported as V2, which callers rely on to hold the sender to
  // that version.
  ControlProof proof = ControlProof::V2;
  auto payload_v2 = build_payload(message, ControlPayloadVersion::V2);
  if (!payload_v2) return std::unexpected(std::move(payload_v2.error()));
  auto verified = verify_control_signature(*public_key, *signature, *payload_v2);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (!*verified) {
    proof = ControlProof::V1;
    auto payload_v1 = build_payload(message, ControlPayloadVersion::V1);
    if (!payload_v1) return std::unexpected(std::move(payload_v1.error()));
    verified = verify_control_signature(*public_key, *signature, *payload_v1);
    if (!verified) return std::unexpected(std::move(verified.error()));
    if (!*verified) return refuse(Kind::SignatureInvalid, "Control message signature verification failed");
  }
  // The binding comes after the signature check, so a message with an invalid signature is refused
  // before it can raise a sender warning. Without this step, a sender could sign with its own key
  // and claim another's address.
  if (auto bound = verify_control_sender(message.sender, *public_key, warnings, sink); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return proof;
}

}  // namespace velkor::mls::control

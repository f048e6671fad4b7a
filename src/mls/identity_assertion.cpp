/*
 * Packs a payload with the key and signature that vouch for it, and turns such bytes back into the
 * signer's address. Making an assertion signs first and then encodes; verifying splits first, then
 * checks the signature and derives the address. The encode and split steps report SealedError,
 * which the two MLS-side functions translate with from_sealed.
 */
#include "mls/identity_assertion.h"

#include <fmt/format.h>

#include "platform/codec/byte_io.h"

namespace velkor::mls {

// Checks only the two lengths; whether the signature belongs to the key is left to verification.
// No lengths are written, so the reader relies on both fields having fixed sizes.
std::expected<Bytes, sealed::SealedError> encode_identity_assertion(ByteView public_key, ByteView signature,
                                                                    ByteView payload) {
  if (public_key.size() != kEd25519PublicKeyBytes) {
    return std::unexpected(sealed::SealedError::invalid_public_key(
        fmt::format("Ed25519 public key must be {} bytes, got {}", kEd25519PublicKeyBytes, public_key.size())));
  }
  if (signature.size() != kEd25519SignatureBytes) {
    return std::unexpected(sealed::SealedError::serialization(fmt::format(
        "Identity assertion signature must be {} bytes, got {}", kEd25519SignatureBytes, signature.size())));
  }
  Bytes buffer;
  buffer.reserve(kMinIdentityAssertionBytes + payload.size());
  platform::codec::ByteWriter out(std::move(buffer));
  out.bytes(public_key).bytes(signature).bytes(payload);
  return out.take();
}

std::expected<IdentityAssertionParts, sealed::SealedError> split_identity_assertion(ByteView assertion) {
  if (assertion.size() < kMinIdentityAssertionBytes) {
    return std::unexpected(sealed::SealedError::deserialization(fmt::format(
        "Identity assertion is {} bytes, minimum is {}", assertion.size(), kMinIdentityAssertionBytes)));
  }
  // For a 100-byte assertion this gives the key at 0..32, the signature at 32..96 and a 4-byte
  // payload; at exactly 96 bytes the payload is empty, which is accepted.
  return IdentityAssertionParts{assertion.first(kEd25519PublicKeyBytes),
                                assertion.subspan(kEd25519PublicKeyBytes, kEd25519SignatureBytes),
                                assertion.subspan(kMinIdentityAssertionBytes)};
}

std::expected<Bytes, MlsError> make_identity_assertion(const IdentityKeyPair& signer, ByteView payload) {
  auto signature = sign_data(signer, payload);
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto assertion = encode_identity_assertion(signer.public_key(), *signature, payload);
  if (!assertion) return std::unexpected(from_sealed(assertion.error()));
  return std::move(*assertion);
}

// Takes no expected signer, so success only says which address signed; the caller compares that
// address and splits the assertion again to get the payload.
std::expected<core::PeerAddress, MlsError> verify_identity_assertion(ByteView assertion) {
  auto parts = split_identity_assertion(assertion);
  if (!parts) return std::unexpected(from_sealed(parts.error()));
  auto verified = verify_ed25519_signature_strict(parts->public_key, parts->payload, parts->signature);
  if (!verified) return std::unexpected(std::move(verified.error()));
  // A signature that fails the check arrives as a false value, not as an error, so both layers of
  // the result need testing.
  if (!*verified) {
    return std::unexpected(MlsError::with_text(MlsError::Kind::VerificationFailed,
                                               "Identity assertion signature does not verify under its public key"));
  }
  return derive_address_from_key(parts->public_key);
}

}  // namespace velkor::mls

// Identity-key operations: the address a public key derives to, signing with
// the identity key, Ed25519 verification (ordinary and strict), the check
// that a group leaf's key proves its claimed address, and the MLSMessage
// shape test. Pure functions, thread-safe; IdentityKeyPair is a value type.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "core/peer_address.h"
#include "mls/leaf_check_context.h"
#include "mls/mls_error.h"
#include "platform/base/bytes.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/secret_bytes.h"
#include "sealed/sealed_error.h"

namespace velkor::mls {

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
// An unverified identity enters error texts cut to this many bytes.
inline constexpr std::size_t kMaxAbbreviatedIdentityBytes = 80;

// A copy of the identity's Ed25519 signature key pair, as the MLS manager
// hands it to the operations that sign. Move-only; the private key wipes itself.
class IdentityKeyPair {
 public:
  // From the 32-byte RFC 8032 private key; another length is CryptoGeneration.
  static std::expected<IdentityKeyPair, MlsError> from_private_key(ByteView private_key);

  const platform::crypto::Ed25519PublicKey& public_key() const { return public_key_; }
  ByteView private_key() const { return private_key_.view(); }
  IdentityKeyPair clone() const { return IdentityKeyPair(private_key_.clone(), public_key_); }

 private:
  IdentityKeyPair(platform::crypto::SecretBytes private_key, const platform::crypto::Ed25519PublicKey& public_key)
      : private_key_(std::move(private_key)), public_key_(public_key) {}
  platform::crypto::SecretBytes private_key_;
  platform::crypto::Ed25519PublicKey public_key_{};
};

// The first 20 bytes of SHA-256 over the 32 key bytes; no curve check. Any
// other length fails with InvalidPublicKey "Ed25519 public key must be 32
// bytes, got N".
std::expected<core::PeerAddress, sealed::SealedError> address_digest_from_public_key(ByteView public_key);
// The same for MLS-side callers (InvalidPublicKey with the same text).
std::expected<core::PeerAddress, MlsError> derive_address_from_key(ByteView public_key);
// derive_address_from_key, then the address text.
std::expected<std::string, MlsError> derive_address(ByteView public_key);
// The address text of the first 20 bytes of SHA-256 over all the bytes
// given, whatever their length.
std::string derive_user_id_from_public_key(ByteView bytes);

// The deterministic Ed25519 signature of `data`; Signing "Failed to sign
// data: {}" when the signature operation fails.
std::expected<platform::crypto::Ed25519Signature, MlsError> sign_data(const IdentityKeyPair& signer, ByteView data);
// The same with the 32-byte private key (seed) alone.
std::expected<platform::crypto::Ed25519Signature, MlsError> sign_data(ByteView private_key, ByteView data);

// Checks, in this order: the key is 32 bytes and a curve point (else
// InvalidPublicKey "Invalid Ed25519 public key: signature error"); the
// signature is 64 bytes (else VerificationFailed "Invalid signature format:
// signature error"); then the result is whether the signature verifies.
// Keys and R of small order are accepted, as RFC 8032 allows.
std::expected<bool, MlsError> verify_ed25519_signature(ByteView public_key, ByteView data, ByteView signature);
// The same checks and errors, but a key or R of small order, or a
// non-canonical s, verifies as false. Every check that binds a signing key
// to an address uses this one: anybody can produce signatures that the
// ordinary check accepts under a small-order key.
std::expected<bool, MlsError> verify_ed25519_signature_strict(ByteView public_key, ByteView data, ByteView signature);

// Success when the signature key derives to exactly the claimed identity
// bytes; otherwise LeafAddressMismatch with the abbreviated claim, the
// derived address text (or "<no address: {}>") and the context.
std::expected<void, MlsError> check_leaf_address(ByteView claimed_identity, ByteView signature_key,
                                                 LeafCheckContext context);

// At most the first 80 bytes, decoded lossily as UTF-8, followed by
// "… (truncated)" when the input was longer.
std::string abbreviate_identity(ByteView identity);

// True when the bytes are exactly one RFC 9420 MLSMessage with nothing left over.
bool is_mls_message(ByteView bytes);

}  // namespace velkor::mls

// secp256k1: BIP-340 Schnorr signatures over x-only keys and ECDH that
// yields the raw 32-byte x coordinate of the shared point. Stateless to the
// caller; a process-wide randomised context is used inside.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "platform/base/bytes.h"
#include "platform/crypto/crypto_error.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::platform::crypto {

using XOnlyPublicKey = std::array<std::uint8_t, 32>;
using SchnorrSignature = std::array<std::uint8_t, 64>;

// True when the 32 bytes are a scalar in [1, n-1].
bool secp256k1_is_valid_secret_key(ByteView secret_key);

std::expected<XOnlyPublicKey, CryptoError> secp256k1_xonly_public_key(ByteView secret_key);

// BIP-340 signing of an arbitrary-length message with explicit 32-byte aux.
std::expected<SchnorrSignature, CryptoError> schnorr_sign(ByteView secret_key, ByteView message, ByteView aux32);

// A secret key with its public key computed once, for signing many messages
// without re-deriving it (a scalar multiplication per signature). Move-only;
// wipes the secret when destroyed.
class SchnorrKeypair {
 public:
  // InvalidKeyLength or InvalidKey as secp256k1_xonly_public_key.
  static std::expected<SchnorrKeypair, CryptoError> create(ByteView secret_key);
  ~SchnorrKeypair();
  SchnorrKeypair(SchnorrKeypair&&) noexcept;
  SchnorrKeypair& operator=(SchnorrKeypair&&) noexcept;

  const XOnlyPublicKey& public_key() const { return public_key_; }
  // As schnorr_sign with this key.
  std::expected<SchnorrSignature, CryptoError> sign(ByteView message, ByteView aux32) const;

 private:
  struct State;
  SchnorrKeypair(std::unique_ptr<State> state, const XOnlyPublicKey& public_key);
  std::unique_ptr<State> state_;
  XOnlyPublicKey public_key_{};
};

// False for any failure, including a public key that is not on the curve.
bool schnorr_verify(ByteView xonly_public_key, ByteView message, ByteView signature);

// True when the 32 bytes are the x coordinate of a curve point.
bool secp256k1_is_valid_xonly(ByteView xonly_public_key);

// x coordinate of secret_key · P where P is the even-y point of `xonly_public_key`.
std::expected<SecretBytes, CryptoError> secp256k1_ecdh_x(ByteView secret_key, ByteView xonly_public_key);

}  // namespace velkor::platform::crypto

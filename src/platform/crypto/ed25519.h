// Ed25519 signatures (RFC 8032) and X25519 key agreement (RFC 7748), on
// libsodium. Stateless to the caller and thread-safe; signing keeps the last
// few derived public keys per thread, found by a digest of the seed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "platform/base/bytes.h"
#include "platform/crypto/crypto_error.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::platform::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using X25519PublicKey = std::array<std::uint8_t, 32>;

// `seed` is the 32-byte private key of RFC 8032.
std::expected<Ed25519PublicKey, CryptoError> ed25519_public_key(ByteView seed);
std::expected<Ed25519Signature, CryptoError> ed25519_sign(ByteView seed, ByteView message);

// Ordinary verification. Errors: InvalidKeyLength or InvalidKey when the
// public key is not 32 bytes or not a curve point; InvalidSignatureFormat
// when the signature is not 64 bytes; BadSignature when it does not verify.
std::expected<void, CryptoError> ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// Strict verification: additionally refuses small-order public keys and R,
// and non-canonical s (s >= L), with BadSignature.
std::expected<void, CryptoError> ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature);

// True when the 32 bytes encode a point of small order (or are no point).
bool ed25519_is_small_order(ByteView point);

std::expected<X25519PublicKey, CryptoError> x25519_public_key(ByteView private_key);
// Fails with LowOrderPoint when the shared secret is all zero.
std::expected<SecretBytes, CryptoError> x25519(ByteView private_key, ByteView public_key);

// The X25519 side of an Ed25519 key pair, so that two identities can agree
// on a secret: the private key is the first half of SHA-512 over the seed
// (the scalar the seed signs with), the public key the u coordinate of the
// Edwards point. A public key that is no point or of small order is
// InvalidKey; a seed of another length InvalidKeyLength.
std::expected<SecretBytes, CryptoError> x25519_private_key_of_ed25519_seed(ByteView seed);
std::expected<X25519PublicKey, CryptoError> x25519_public_key_of_ed25519(ByteView public_key);

}  // namespace velkor::platform::crypto

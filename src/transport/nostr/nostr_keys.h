// Key pairs of the Nostr link and the HKDF derivations that make them, plus
// the public routing and discovery tags relays index. Pure functions.
//
// Not confidential: the record-seal and discovery-seal pairs depend only on a
// peer address or a username, so everyone who knows the name derives the same
// secret half. Anything sealed to them is readable by anyone who knows that
// name; they keep content away from relays that see only the tags, nothing
// more. The tags' secret halves are digests of the name and are never kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secp256k1.h"
#include "platform/crypto/secret_bytes.h"
#include "transport/nostr/nostr_error.h"

namespace velkor::transport::nostr {

inline constexpr std::size_t kMinInstallSecretSize = 16;
inline constexpr std::uint8_t kKeyDerivationAttempts = 8;
inline constexpr std::string_view kSigningKeyLabel = "velkor/nostr/v1/signing-key/";
inline constexpr std::string_view kRecordSealKeyLabel = "velkor/nostr/v1/record-seal-key/";
inline constexpr std::string_view kDiscoverySealKeyLabel = "velkor/nostr/v1/discovery-seal-key/";
inline constexpr std::string_view kDiscoveryTagPrefix = "velkor-disc-v1:";

// A secp256k1 signing pair: the secret scalar (wiped with the object) and the
// x-only public key as 64 lower-case hex characters. Move-only.
class NostrKeys {
 public:
  // REQUIRES nothing: a secret that is not 32 bytes or not in [1, n-1] is a
  // CryptoError.
  static std::expected<NostrKeys, NostrCryptoError> from_secret_key(ByteView secret_key);

  ByteView secret_key() const { return secret_.view(); }
  const std::string& public_key_hex() const { return public_key_hex_; }
  // Signs without deriving the public key again.
  const platform::crypto::SchnorrKeypair& keypair() const { return keypair_; }

 private:
  NostrKeys(platform::crypto::SecretBytes secret, platform::crypto::SchnorrKeypair keypair,
            std::string public_key_hex)
      : secret_(std::move(secret)), keypair_(std::move(keypair)), public_key_hex_(std::move(public_key_hex)) {}
  platform::crypto::SecretBytes secret_;
  platform::crypto::SchnorrKeypair keypair_;
  std::string public_key_hex_;
};

// 32 bytes from the random source (the OS CSPRNG unless a test injects one).
std::expected<platform::crypto::SecretBytes, NostrCryptoError> random_secret_bytes(
    platform::crypto::RandomSource& random = platform::crypto::system_random());

// The link's own pair from the install secret (at least 16 bytes).
std::expected<NostrKeys, NostrCryptoError> derive_signing_keys(ByteView secret);
// `address` is the peer-address text (bech32m); `username` the normalised
// username, used byte for byte.
std::expected<NostrKeys, NostrCryptoError> derive_record_seal_keys(std::string_view address);
std::expected<NostrKeys, NostrCryptoError> derive_discovery_seal_keys(std::string_view username);

// x-only public key (hex) of SHA-256(address text).
std::expected<std::string, NostrCryptoError> routing_tag_for_address(std::string_view address);
// x-only public key (hex) of SHA-256("velkor-disc-v1:" || username).
std::expected<std::string, NostrCryptoError> discovery_tag_for_username(std::string_view username);

}  // namespace velkor::transport::nostr

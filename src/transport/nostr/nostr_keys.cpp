/*
 * Makes secp256k1 pairs and public tags out of secrets and names. For a pair, derive_keys expands
 * its input with HKDF under a label and NostrKeys::from_secret_key turns the result into a signing
 * pair with its hex public key. Differing labels keep the uses apart, so one text taken as both
 * address and username gives unrelated pairs. Tags bypass HKDF: tag_of uses a SHA-256 digest as
 * the scalar and returns just the public half.
 */
#include "transport/nostr/nostr_keys.h"

#include <fmt/format.h>

#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/secp256k1.h"
#include "transport/nostr/nostr_random.h"

namespace velkor::transport::nostr {

namespace crypto = platform::crypto;

namespace {

// HKDF-Extract without salt, then Expand with label || counter until the
// output is a valid scalar. The name never enters the label, so one label
// serves every address or username.
std::expected<NostrKeys, NostrCryptoError> derive_keys(ByteView ikm, std::string_view label,
                                                       std::string_view failure_text) {
  crypto::SecretBytes prk = crypto::hkdf_extract({}, ikm);
  Bytes info(label.begin(), label.end());
  // Adds a slot for the counter, so the loop overwrites this byte and not the label's last
  // character. The first try uses label || 0x00, the second label || 0x01; changing label or order
  // changes the derived keys.
  info.push_back(0);
  for (std::uint8_t counter = 0; counter < kKeyDerivationAttempts; ++counter) {
    info.back() = counter;
    auto output = crypto::hkdf_expand(prk.view(), info, 32);
    if (!output) return std::unexpected(NostrCryptoError::crypto(output.error().display()));
    // `output` wipes itself when it goes out of scope, accepted or not.
    if (crypto::secp256k1_is_valid_secret_key(output->view())) return NostrKeys::from_secret_key(output->view());
  }
  return std::unexpected(NostrCryptoError::crypto(std::string(failure_text)));
}

std::expected<std::string, NostrCryptoError> tag_of(ByteView preimage, std::string_view failure_prefix) {
  crypto::Sha256Digest digest = crypto::sha256(preimage);
  auto public_key = crypto::secp256k1_xonly_public_key(digest);
  // Wiped before the result is examined, so the failure path leaves no digest behind either. There
  // is no retry here: a digest that is no valid scalar is an error.
  crypto::wipe(digest);
  if (!public_key) return std::unexpected(NostrCryptoError::crypto(std::string(failure_prefix) + public_key.error().display()));
  return platform::codec::hex_encode(*public_key);
}

}  // namespace

std::expected<NostrKeys, NostrCryptoError> NostrKeys::from_secret_key(ByteView secret_key) {
  auto keypair = crypto::SchnorrKeypair::create(secret_key);
  if (!keypair) return std::unexpected(NostrCryptoError::crypto("Invalid secret key: " + keypair.error().display()));
  // Taken into a local first, because the keypair is moved from in the next statement and argument
  // evaluation order is not fixed.
  std::string public_key_hex = platform::codec::hex_encode(keypair->public_key());
  return NostrKeys(crypto::SecretBytes(secret_key), std::move(*keypair), std::move(public_key_hex));
}

std::expected<crypto::SecretBytes, NostrCryptoError> random_secret_bytes(crypto::RandomSource& random) {
  crypto::SecretBytes secret(32);
  // Drawn straight into the wiping buffer, so no plain copy is made here.
  if (auto drawn = draw_random(random, secret.mutable_view()); !drawn) {
    return std::unexpected(NostrCryptoError::crypto("OS RNG failure: " + drawn.error()));
  }
  return secret;
}

std::expected<NostrKeys, NostrCryptoError> derive_signing_keys(ByteView secret) {
  // 15 bytes are refused, 16 accepted. The name-based derivations have no such minimum, as their
  // input is not secret.
  if (secret.size() < kMinInstallSecretSize) {
    return std::unexpected(NostrCryptoError::crypto(
        fmt::format("Install secret too short: {} bytes (minimum {})", secret.size(), kMinInstallSecretSize)));
  }
  return derive_keys(secret, kSigningKeyLabel, "Failed to derive a valid signing key from the install secret");
}

std::expected<NostrKeys, NostrCryptoError> derive_record_seal_keys(std::string_view address) {
  return derive_keys(as_bytes(address), kRecordSealKeyLabel, "Failed to derive a record-seal key for the address");
}

std::expected<NostrKeys, NostrCryptoError> derive_discovery_seal_keys(std::string_view username) {
  return derive_keys(as_bytes(username), kDiscoverySealKeyLabel,
                     "Failed to derive a discovery-seal key for the username");
}

std::expected<std::string, NostrCryptoError> routing_tag_for_address(std::string_view address) {
  return tag_of(as_bytes(address), "Invalid routing tag for address: ");
}

std::expected<std::string, NostrCryptoError> discovery_tag_for_username(std::string_view username) {
  std::string preimage;
  preimage.reserve(kDiscoveryTagPrefix.size() + username.size());
  // The prefix separates usernames from addresses, which are hashed bare: "bob" is hashed as
  // "velkor-disc-v1:bob".
  preimage.append(kDiscoveryTagPrefix).append(username);
  return tag_of(as_bytes(preimage), "Invalid discovery tag for username: ");
}

}  // namespace velkor::transport::nostr

/*
 * Derives addresses from public keys, signs with the identity key, and checks signatures and group
 * leaves. Each address comes from one digest helper, so the binary, text and leaf-check forms
 * agree for the same key. The ordinary and strict verifiers share one routine that fixes the order
 * of errors and differ only in the platform function passed to it. Platform and sealed errors are
 * turned into MlsError before they reach MLS-side callers.
 */
#include "mls/identity_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/crypto/hash.h"
#include "platform/mls/framing.h"
#include "platform/text/utf8.h"

namespace velkor::mls {

namespace crypto = platform::crypto;

namespace {

using Kind = MlsError::Kind;
using VerifyFunction = std::expected<void, crypto::CryptoError> (*)(ByteView, ByteView, ByteView);

// The text the signature library gives every malformed key or signature.
constexpr std::string_view kSignatureError = "signature error";

// Has three outcomes: an error for a malformed key or signature length, false for a well-formed
// signature that does not verify, and true. Callers must test the inner bool as well as the
// expected.
std::expected<bool, MlsError> verify_with(VerifyFunction verify, ByteView public_key, ByteView data,
                                          ByteView signature) {
  auto bad_key = [] {
    return std::unexpected(
        MlsError::with_text(Kind::InvalidPublicKey, fmt::format("Invalid Ed25519 public key: {}", kSignatureError)));
  };
  if (public_key.size() != kEd25519PublicKeyBytes) return bad_key();
  // The platform reports a malformed signature before an undecodable key;
  // the key comes first here, so a signature of the wrong length is replaced
  // by a well-formed one just to learn whether the key decodes.
  static constexpr std::array<std::uint8_t, kEd25519SignatureBytes> kPlaceholder{};
  const bool signature_well_formed = signature.size() == kEd25519SignatureBytes;
  // With a 63-byte signature the placeholder goes in: an undecodable key then yields
  // InvalidPublicKey, while a good key falls through to the length error below. The placeholder's
  // own verification result is never returned.
  const auto result = verify(public_key, data, signature_well_formed ? signature : ByteView(kPlaceholder));
  if (!result && result.error().kind == crypto::CryptoError::Kind::InvalidKey) return bad_key();
  if (!signature_well_formed) {
    return std::unexpected(
        MlsError::with_text(Kind::VerificationFailed, fmt::format("Invalid signature format: {}", kSignatureError)));
  }
  // Any platform failure other than InvalidKey ends up here as false, so the reason for a refused
  // signature is not passed on.
  return result.has_value();
}

// Keeps the leading bytes of the digest, as many as the address holds: 20 of the 32.
core::PeerAddress address_of_digest(const crypto::Sha256Digest& digest) {
  core::PeerAddress address;
  std::copy_n(digest.begin(), address.bytes.size(), address.bytes.begin());
  return address;
}

}  // namespace

// The public half is computed from the private key instead of being accepted from the caller, so
// the two halves of a pair cannot disagree. A wrong key length surfaces as the failure of that
// computation.
std::expected<IdentityKeyPair, MlsError> IdentityKeyPair::from_private_key(ByteView private_key) {
  auto public_key = crypto::ed25519_public_key(private_key);
  if (!public_key) return std::unexpected(MlsError::with_text(Kind::CryptoGeneration, public_key.error().display()));
  return IdentityKeyPair(crypto::SecretBytes(private_key), *public_key);
}

std::expected<core::PeerAddress, sealed::SealedError> address_digest_from_public_key(ByteView public_key) {
  if (public_key.size() != kEd25519PublicKeyBytes) {
    return std::unexpected(sealed::SealedError::invalid_public_key(
        fmt::format("Ed25519 public key must be {} bytes, got {}", kEd25519PublicKeyBytes, public_key.size())));
  }
  return address_of_digest(crypto::sha256(public_key));
}

std::expected<core::PeerAddress, MlsError> derive_address_from_key(ByteView public_key) {
  auto address = address_digest_from_public_key(public_key);
  if (!address) return std::unexpected(from_sealed(address.error()));
  return *address;
}

std::expected<std::string, MlsError> derive_address(ByteView public_key) {
  auto address = derive_address_from_key(public_key);
  if (!address) return std::unexpected(std::move(address.error()));
  return core::encode_address(*address);
}

// Hashes input of any length and so cannot fail; for a 32-byte key it gives the same text as
// derive_address, but it is no evidence that the bytes are a key.
std::string derive_user_id_from_public_key(ByteView bytes) {
  return core::encode_address(address_of_digest(crypto::sha256(bytes)));
}

std::expected<crypto::Ed25519Signature, MlsError> sign_data(const IdentityKeyPair& signer, ByteView data) {
  return sign_data(signer.private_key(), data);
}

std::expected<crypto::Ed25519Signature, MlsError> sign_data(ByteView private_key, ByteView data) {
  auto signature = crypto::ed25519_sign(private_key, data);
  if (!signature) {
    return std::unexpected(
        MlsError::with_text(Kind::Signing, fmt::format("Failed to sign data: {}", signature.error().display())));
  }
  return *signature;
}

std::expected<bool, MlsError> verify_ed25519_signature(ByteView public_key, ByteView data, ByteView signature) {
  return verify_with(crypto::ed25519_verify, public_key, data, signature);
}

std::expected<bool, MlsError> verify_ed25519_signature_strict(ByteView public_key, ByteView data, ByteView signature) {
  return verify_with(crypto::ed25519_verify_strict, public_key, data, signature);
}

// Compares the address text derived from the key with the claimed bytes, so the claim must match
// that text byte for byte; another spelling of the same address is a mismatch.
std::expected<void, MlsError> check_leaf_address(ByteView claimed_identity, ByteView signature_key,
                                                 LeafCheckContext context) {
  auto derived = derive_address(signature_key);
  if (derived && std::ranges::equal(as_bytes(*derived), claimed_identity)) return {};
  // A key with no address still ends as a mismatch, with the derivation error standing where the
  // address would be.
  std::string derived_text =
      derived ? std::move(*derived) : fmt::format("<no address: {}>", derived.error().display());
  return std::unexpected(
      MlsError::leaf_address_mismatch(abbreviate_identity(claimed_identity), std::move(derived_text), context));
}

// The limit counts bytes, not characters, so the cut may fall inside a multi-byte character; the
// lossy decoding keeps the result valid UTF-8. An 80-byte identity is shown whole, an 81-byte one
// is cut and marked.
std::string abbreviate_identity(ByteView identity) {
  if (identity.size() <= kMaxAbbreviatedIdentityBytes) return platform::text::utf8_lossy(identity);
  return platform::text::utf8_lossy(identity.first(kMaxAbbreviatedIdentityBytes)) + "\u2026 (truncated)";
}

bool is_mls_message(ByteView bytes) { return platform::mls::decode<platform::mls::MlsMessage>(bytes).has_value(); }

}  // namespace velkor::mls

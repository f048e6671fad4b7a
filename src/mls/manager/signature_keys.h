// The identity's signature key pair and its stored JSON form,
// {"private":[...],"public":[...],"signature_scheme":"ED25519"}. Value type;
// the private key, and every text that holds it, live in SecretBytes.
#pragma once

#include <cstdint>
#include <expected>

#include "mls/mls_error.h"
#include "platform/base/bytes.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/json/json_error.h"
#include "platform/mls/group_state.h"

namespace velkor::mls {

// The only scheme the identity is created with (RFC 8032 Ed25519).
inline constexpr std::uint16_t kEd25519SignatureScheme = 0x0807;

struct SignatureKeys {
  platform::crypto::SecretBytes private_key;
  Bytes public_key;
  std::uint16_t signature_scheme = kEd25519SignatureScheme;

  // A fresh Ed25519 key pair from 32 bytes of `random`.
  static SignatureKeys generate(platform::crypto::RandomSource& random);
  // A copy in the MLS library's form, which knows only Ed25519.
  platform::mls::SignatureKeyPair library_pair() const;
};

// The compact JSON; Serialization when the scheme has no name (the five
// names are ECDSA_SECP256R1_SHA256, ECDSA_SECP384R1_SHA384,
// ECDSA_SECP521R1_SHA512, ED25519 and ED448).
std::expected<platform::crypto::SecretBytes, MlsError> signature_keys_to_json(const SignatureKeys& keys);
// Any member order; unknown members skipped; all three required, none twice.
std::expected<SignatureKeys, platform::json::JsonError> signature_keys_from_json(ByteView text);
// An independent copy, equal to one made through the JSON form (which
// refuses a scheme without a name with the same error).
std::expected<SignatureKeys, MlsError> copy_signature_keys(const SignatureKeys& keys);

}  // namespace velkor::mls

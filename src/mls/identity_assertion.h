// Identity assertions: public key ‖ signature ‖ payload, by which the holder
// of an identity key vouches for a payload of the host's choosing, and their
// strict verification. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <expected>

#include "core/peer_address.h"
#include "mls/identity_keys.h"
#include "mls/mls_error.h"
#include "platform/base/bytes.h"
#include "sealed/sealed_error.h"

namespace velkor::mls {

inline constexpr std::size_t kMinIdentityAssertionBytes = 96;

// Views into the assertion bytes, which must outlive them.
struct IdentityAssertionParts {
  ByteView public_key;  // bytes 0..32
  ByteView signature;   // bytes 32..96
  ByteView payload;     // bytes 96..end
};

// Key (32 bytes, else InvalidPublicKey), then signature (64 bytes, else
// Serialization), then payload.
std::expected<Bytes, sealed::SealedError> encode_identity_assertion(ByteView public_key, ByteView signature,
                                                                    ByteView payload);
// Fewer than 96 bytes: Deserialization "Identity assertion is {} bytes, minimum is 96".
std::expected<IdentityAssertionParts, sealed::SealedError> split_identity_assertion(ByteView assertion);

// An assertion over `payload` by the identity key (the signature covers the
// payload alone).
std::expected<Bytes, MlsError> make_identity_assertion(const IdentityKeyPair& signer, ByteView payload);

// The address payload of the key that signed the assertion, after the strict
// check (small-order key or R refused). Deserialization when too short,
// InvalidPublicKey when the key is no curve point, VerificationFailed when
// the signature does not verify.
std::expected<core::PeerAddress, MlsError> verify_identity_assertion(ByteView assertion);

}  // namespace velkor::mls

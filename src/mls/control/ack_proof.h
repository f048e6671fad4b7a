// Proofs that a delivery acknowledgement was made by the recipient of the
// message it acknowledges. Between keyed engines the acknowledgement carries
// in its metadata "ack_proof": a 16-byte tag under the key the two identities
// agree on (X25519 of their identity keys), or a 64-byte Ed25519 signature by
// the acknowledger's identity key; and "ack_key", the acknowledger's public
// key, beside every signature and beside a tag whose receiver may not know
// that key yet. Both forms cover the acknowledged id, the acknowledger, the
// acknowledged message's sender and the hop count and link the
// acknowledgement reports; a carrier changes none of them. Pure functions,
// thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "mls/control/control_signature.h"
#include "platform/base/bytes.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::core {
struct Message;
}
namespace velkor::mls {
class IdentityKeyPair;
}

namespace velkor::mls::control {

inline constexpr std::string_view kAckProofKey = "ack_proof";
inline constexpr std::string_view kAckSignerKey = "ack_key";
inline constexpr std::string_view kAckProofTag = "velkor-ack-v1";
inline constexpr std::size_t kAckTagBytes = 16;
inline constexpr std::size_t kAckKeyBytes = 32;

// "velkor-ack-v1" then, each behind its u32 length: "ack_for", the frame's
// sender (the acknowledger), its recipient, "ack_hop_count" and
// "ack_transport" (an absent entry as empty text).
Bytes ack_statement(const core::Message& ack);

// The key two identities agree on for their acknowledgements: HKDF-SHA-256
// over the X25519 secret of the identity keys, the two addresses in byte
// order as its info, so both ends derive the same key. Fails when the peer's
// key is no usable curve point.
std::expected<platform::crypto::SecretBytes, ControlError> pairwise_ack_key(ByteView own_seed,
                                                                           std::string_view own_address,
                                                                           ByteView peer_public_key,
                                                                           std::string_view peer_address);

// Writes the tag under `pairwise_key` over the finished frame's statement,
// and `own_public_key` as "ack_key" when given. Replaces earlier values.
void put_ack_tag(core::Message& ack, ByteView pairwise_key, std::optional<ByteView> own_public_key);
// Writes the acknowledger's signature over the statement and its key.
std::expected<void, ControlError> put_ack_signature(core::Message& ack, const IdentityKeyPair& signer);

// A proof as a frame carries it, decoded. Its form follows its length: a
// tag or a signature (which needs the key beside it).
struct CarriedAckProof {
  Bytes proof;
  std::optional<Bytes> signer_key;
  bool is_tag() const { return proof.size() == kAckTagBytes; }
};
// None when the frame carries no "ack_proof"; SignatureEncoding or
// PublicKeyEncoding for undecodable or wrongly sized values, and
// SignatureWithoutPublicKey for a signature alone.
std::expected<std::optional<CarriedAckProof>, ControlError> read_ack_proof(const core::Message& ack);

// Whether `key` is the public key the frame's sender (an address) derives from.
bool key_belongs_to(ByteView key, std::string_view address);

// Whether the carried tag is the one `pairwise_key` gives the frame.
bool ack_tag_matches(const core::Message& ack, ByteView pairwise_key, ByteView tag);
// The signer key must belong to the frame's sender (SenderMismatch) and
// the signature verify strictly over the statement (SignatureInvalid).
std::expected<void, ControlError> check_ack_signature(const core::Message& ack, ByteView signer_key,
                                                      ByteView signature);

}  // namespace velkor::mls::control

/*
 * Makes and checks the proofs that acknowledgements carry in their metadata. A sender attaches
 * either a tag, under a key from pairwise_ack_key, or a signature. A receiver decodes with
 * read_ack_proof, and the length of the proof tells it whether ack_tag_matches or
 * check_ack_signature applies. Both forms rest on the bytes of ack_statement, so the fields it
 * covers must be set before a proof is written and stay unchanged until it is checked.
 */
#include "mls/control/ack_proof.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "core/message.h"
#include "mls/identity_keys.h"
#include "platform/codec/base64.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hash.h"
#include "protocol/ack_metadata_keys.h"
#include "sealed/canonical_payload.h"

namespace velkor::mls::control {

namespace codec = platform::codec;
namespace crypto = platform::crypto;

namespace {

using Kind = ControlError::Kind;

constexpr std::string_view kPairwiseSalt = "velkor-ack-key-v1";
constexpr std::size_t kPairwiseKeyBytes = 32;

std::unexpected<ControlError> refuse_proof(Kind kind, std::string message) {
  return std::unexpected(ControlError{kind, std::move(message)});
}

// An absent entry and an empty one give the same empty text. The view points into the message's
// metadata, so it must not outlive that entry.
std::string_view metadata_text(const core::Message& message, std::string_view key) {
  const auto found = message.metadata.find(std::string(key));
  return found == message.metadata.end() ? std::string_view() : std::string_view(found->second);
}

crypto::Sha256Digest full_tag(const core::Message& ack, ByteView pairwise_key) {
  return crypto::hmac_sha256(pairwise_key, ack_statement(ack));
}

// Values far longer than any proof are refused before decoding.
constexpr std::size_t kMaxEncodedProofBytes = 128;

}  // namespace

// The order of the fields is part of the format: both ends must build identical bytes or no proof
// verifies. "ack_proof" and "ack_key" are not among them, which lets the writers add both after
// the statement is computed and the receiver rebuild it from the frame that carries them.
Bytes ack_statement(const core::Message& ack) {
  const std::string_view fields[] = {metadata_text(ack, protocol::kAckForKey), ack.sender, ack.recipient,
                                     metadata_text(ack, protocol::kAckHopCountKey),
                                     metadata_text(ack, protocol::kAckTransportKey)};
  std::array<ByteView, std::size(fields)> views;
  std::ranges::transform(fields, views.begin(), [](std::string_view field) { return as_bytes(field); });
  // Every field is a frame's text: far below the u32 length limit.
  return *sealed::canonical_payload(kAckProofTag, views);
}

std::expected<crypto::SecretBytes, ControlError> pairwise_ack_key(ByteView own_seed, std::string_view own_address,
                                                                  ByteView peer_public_key,
                                                                  std::string_view peer_address) {
  auto peer = crypto::x25519_public_key_of_ed25519(peer_public_key);
  if (!peer) return refuse_proof(Kind::VerificationError, "Acknowledgement key of the peer: " + peer.error().display());
  auto own = crypto::x25519_private_key_of_ed25519_seed(own_seed);
  if (!own) return refuse_proof(Kind::Signing, "Acknowledgement key: " + own.error().display());
  auto shared = crypto::x25519(own->view(), *peer);
  if (!shared) return refuse_proof(Kind::VerificationError, "Acknowledgement key of the peer: " + shared.error().display());
  // Sorting gives both ends the same info although each calls itself own: with own "b" and peer
  // "a", or the reverse, info is "a", a zero byte, "b". The zero byte marks the boundary; without
  // it "ab" with "c" would give the same bytes as "a" with "bc".
  const auto [low, high] = std::minmax(own_address, peer_address);
  Bytes info;
  info.reserve(low.size() + 1 + high.size());
  info.insert(info.end(), low.begin(), low.end());
  info.push_back(0);
  info.insert(info.end(), high.begin(), high.end());
  const crypto::SecretBytes prk = crypto::hkdf_extract(as_bytes(kPairwiseSalt), shared->view());
  auto key = crypto::hkdf_expand(prk.view(), info, kPairwiseKeyBytes);
  if (!key) return refuse_proof(Kind::Signing, "Acknowledgement key: " + key.error().display());
  return std::move(*key);
}

void put_ack_tag(core::Message& ack, ByteView pairwise_key, std::optional<ByteView> own_public_key) {
  // A key left from an earlier proof has to go, since the conditional write at the end may put
  // none in its place.
  ack.metadata.erase(std::string(kAckSignerKey));
  const crypto::Sha256Digest tag = full_tag(ack, pairwise_key);
  // The tag is the first 16 of the HMAC's 32 bytes; ack_tag_matches cuts its expected value the
  // same way.
  ack.metadata.insert_or_assign(std::string(kAckProofKey), codec::base64_standard(ByteView(tag.data(), kAckTagBytes)));
  if (own_public_key) ack.metadata.insert_or_assign(std::string(kAckSignerKey), codec::base64_standard(*own_public_key));
}

std::expected<void, ControlError> put_ack_signature(core::Message& ack, const IdentityKeyPair& signer) {
  // Signing comes before the first write, so a failure leaves the earlier metadata as it was.
  auto signature = mls::sign_data(signer, ack_statement(ack));
  if (!signature) {
    return refuse_proof(Kind::Signing, fmt::format("Failed to sign acknowledgement: {}", signature.error().display()));
  }
  ack.metadata.insert_or_assign(std::string(kAckProofKey), codec::base64_standard(*signature));
  ack.metadata.insert_or_assign(std::string(kAckSignerKey), codec::base64_standard(signer.public_key()));
  return {};
}

std::expected<std::optional<CarriedAckProof>, ControlError> read_ack_proof(const core::Message& ack) {
  const auto proof_text = ack.metadata.find(std::string(kAckProofKey));
  // An "ack_key" without a proof is ignored: the frame counts as carrying none.
  if (proof_text == ack.metadata.end()) return std::nullopt;
  auto proof = decode_metadata_value(proof_text->second, kMaxEncodedProofBytes, Kind::SignatureEncoding,
                                     "acknowledgement proof");
  if (!proof) return std::unexpected(std::move(proof.error()));
  // 16 bytes make a tag and 64 a signature; other lengths are refused. In base64 a signature takes
  // 88 characters and a 32-byte key 44, both within the 128 allowed.
  if (proof->size() != kAckTagBytes && proof->size() != kEd25519SignatureBytes) {
    return refuse_proof(Kind::SignatureEncoding,
                  fmt::format("Acknowledgement proof of {} bytes is neither a tag nor a signature", proof->size()));
  }
  CarriedAckProof carried{.proof = std::move(*proof), .signer_key = std::nullopt};
  if (const auto key_text = ack.metadata.find(std::string(kAckSignerKey)); key_text != ack.metadata.end()) {
    auto key = decode_metadata_value(key_text->second, kMaxEncodedProofBytes, Kind::PublicKeyEncoding,
                                     "acknowledgement key");
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->size() != kAckKeyBytes) {
      return refuse_proof(Kind::PublicKeyEncoding, fmt::format("Acknowledgement key of {} bytes", key->size()));
    }
    carried.signer_key = std::move(*key);
  }
  if (!carried.is_tag() && !carried.signer_key) {
    return refuse_proof(Kind::SignatureWithoutPublicKey, "Acknowledgement signature without the key that made it");
  }
  return carried;
}

bool key_belongs_to(ByteView key, std::string_view address) {
  // A key that yields no address belongs to nobody. The comparison is by text, so the address must
  // be spelled as derive_address writes it.
  auto derived = mls::derive_address(key);
  return derived && *derived == address;
}

bool ack_tag_matches(const core::Message& ack, ByteView pairwise_key, ByteView tag) {
  const crypto::Sha256Digest expected = full_tag(ack, pairwise_key);
  return crypto::constant_time_equal(ByteView(expected.data(), kAckTagBytes), tag);
}

std::expected<void, ControlError> check_ack_signature(const core::Message& ack, ByteView signer_key,
                                                      ByteView signature) {
  // A valid signature alone shows just that the holder of signer_key made it; this check ties that
  // key to the sender the frame names.
  if (!key_belongs_to(signer_key, ack.sender)) {
    return refuse_proof(Kind::SenderMismatch, "Acknowledgement signed by a key its sender's address does not derive from");
  }
  auto verified = mls::verify_ed25519_signature_strict(signer_key, ack_statement(ack), signature);
  if (!verified) {
    return refuse_proof(Kind::VerificationError, fmt::format("Signature verification error: {}", verified.error().display()));
  }
  if (!*verified) return refuse_proof(Kind::SignatureInvalid, "Acknowledgement signature verification failed");
  return {};
}

}  // namespace velkor::mls::control

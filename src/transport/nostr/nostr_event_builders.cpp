/*
 * Assembles the events the link publishes: it seals the content where needed, picks the tags and
 * timestamp, and hands everything to sign_event. Sealed content passes through seal_to, which
 * joins the sender's pair and the recipient's key into a conversation key for NIP-44. Claims,
 * deletions and key packages are signed with the caller's keys at the current time, while a sealed
 * frame uses a one-time pair and a back-dated time. The first failing step ends the build and its
 * error goes back to the caller, except for the back-dating draw.
 */
#include "transport/nostr/nostr_event_builders.h"

#include <array>

#include "platform/base/arith.h"
#include "platform/codec/byte_io.h"
#include "platform/codec/hex.h"
#include "platform/time/clock.h"
#include "transport/nostr/nip44.h"
#include "transport/nostr/nostr_random.h"

namespace velkor::transport::nostr {

namespace crypto = platform::crypto;

namespace {

// Clamped, so a clock value too large for the signed timestamp becomes the maximum and does not
// turn negative.
std::int64_t now_secs(const platform::time::Clock& clock) { return clamp_cast<std::int64_t>(clock.now_unix_secs()); }

// Decodes the seal key, encrypts under the conversation key of `keys` and
// that key (wiped on return), and gives the NIP-44 payload text.
std::expected<std::string, NostrCryptoError> seal_to(const NostrKeys& keys, std::string_view public_key_hex,
                                                     std::string_view key_error_prefix, ByteView plaintext,
                                                     crypto::RandomSource& random) {
  auto public_key = platform::codec::hex_decode(public_key_hex);
  if (!public_key) {
    // The prefix tells the caller which key was malformed. Only hex errors carry it; a failure in
    // nip44_conversation_key is passed on unchanged.
    return std::unexpected(NostrCryptoError::crypto(std::string(key_error_prefix) + public_key.error().display()));
  }
  auto conversation_key = nip44_conversation_key(keys, *public_key);
  if (!conversation_key) return std::unexpected(conversation_key.error());
  return nip44_encrypt(plaintext, conversation_key->view(), random);
}

}  // namespace

std::expected<NostrEvent, NostrCryptoError> build_tagged_event(const NostrKeys& keys, std::uint32_t kind,
                                                               std::string_view p_value, std::string content,
                                                               std::int64_t created_at) {
  // created_at is taken as given, which lets build_sealed_frame_event pass its back-dated time.
  return sign_event(keys, kind, {{"p", std::string(p_value)}}, std::move(content), created_at);
}

std::expected<NostrKeys, NostrCryptoError> generate_ephemeral_keys(crypto::RandomSource& random) {
  auto secret = random_secret_bytes(random);
  if (!secret) return std::unexpected(secret.error());
  // The random bytes are not used directly as the scalar: the derivation retries with another
  // counter if a candidate is out of range. The 32 bytes also meet its 16-byte minimum.
  return derive_signing_keys(secret->view());
}

std::expected<NostrEvent, NostrCryptoError> build_sealed_frame_event(std::string_view routing_tag,
                                                                     std::string_view recipient_encryption_key_hex,
                                                                     ByteView payload,
                                                                     const platform::time::Clock& clock,
                                                                     crypto::RandomSource& random) {
  // One pair both encrypts and signs, because the recipient needs the sender's public key, found
  // in the event's pubkey, to compute the conversation key. A new pair per frame keeps frames from
  // sharing an author. The random source is used in a fixed order: key, nonce, then back-dating,
  // which matters to a source with scripted output.
  auto ephemeral = generate_ephemeral_keys(random);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  auto content = seal_to(*ephemeral, recipient_encryption_key_hex, "Invalid recipient encryption pubkey: ", payload,
                         random);
  if (!content) return std::unexpected(content.error());

  // Without random bytes the frame is simply not back-dated.
  std::array<std::uint8_t, 8> draw{};
  // The modulus is 3601 so that 3600 itself can occur: a draw of 7201 gives 3600, a draw of 7202
  // gives 0. Reading the u64 cannot run short, as draw holds exactly 8 bytes.
  const std::uint64_t backdate =
      draw_random(random, draw) ? *platform::codec::ByteReader(draw).u64_be() % (kSealedFrameMaxBackdateSecs + 1) : 0;
  // Saturation stops a clock near zero from wrapping: time 1000 less 3600 gives 0.
  const std::int64_t created_at = clamp_cast<std::int64_t>(saturating_sub(clock.now_unix_secs(), backdate));
  return build_tagged_event(*ephemeral, kKindSealedFrame, routing_tag, std::move(*content), created_at);
}

std::expected<NostrEvent, NostrCryptoError> build_deletion_event(const NostrKeys& keys, std::string_view d,
                                                                 const platform::time::Clock& clock) {
  // For d = "ab" this is 30777:<own public key>:ab. Kind, key and d must match those of the
  // published claim, or the deletion points at a different event.
  std::string address = std::to_string(kKindUsernameClaim) + ":" + keys.public_key_hex() + ":" + std::string(d);
  NostrTags tags{{"a", std::move(address)}, {"k", std::to_string(kKindUsernameClaim)}};
  return sign_event(keys, kKindDeletion, std::move(tags), std::string(), now_secs(clock));
}

std::expected<NostrEvent, NostrCryptoError> build_username_claim_event(const NostrKeys& keys,
                                                                       std::string_view discovery_tag,
                                                                       std::string_view discovery_seal_public_key_hex,
                                                                       ByteView claim,
                                                                       const platform::time::Clock& clock,
                                                                       crypto::RandomSource& random) {
  auto content = seal_to(keys, discovery_seal_public_key_hex, "Invalid discovery-seal pubkey: ", claim, random);
  if (!content) return std::unexpected(content.error());
  // Under NIP-01, relays keep the newest event per kind, pubkey and d, so a later claim for the
  // same tag replaces the earlier one. That makes created_at significant, and it is the current
  // time without back-dating.
  NostrTags tags{{"d", std::string(discovery_tag)}, {"p", std::string(discovery_tag)}};
  return sign_event(keys, kKindUsernameClaim, std::move(tags), std::move(*content), now_secs(clock));
}

std::expected<NostrEvent, NostrCryptoError> build_key_package_event(const NostrKeys& keys,
                                                                    std::string_view own_routing_tag,
                                                                    std::string_view record_seal_public_key_hex,
                                                                    std::string_view slot_id, ByteView publication,
                                                                    const platform::time::Clock& clock,
                                                                    crypto::RandomSource& random) {
  auto content = seal_to(keys, record_seal_public_key_hex, "Invalid record-seal pubkey: ", publication, random);
  if (!content) return std::unexpected(content.error());
  // Here d is the slot id, so packages in different slots stand side by side and one in the same
  // slot replaces its predecessor. The p tag carries the routing tag by which they can be looked
  // up.
  NostrTags tags{{"d", std::string(slot_id)}, {"p", std::string(own_routing_tag)}};
  return sign_event(keys, kKindKeyPackage, std::move(tags), std::move(*content), now_secs(clock));
}

}  // namespace velkor::transport::nostr

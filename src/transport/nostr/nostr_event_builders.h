// Builders of the five event kinds the Nostr link publishes: plain and sealed
// frames, claim deletions, username claims and key-package publications.
// Pure functions of their inputs, the clock and the random source.
//
// Kinds 30777 and 30443 are sealed to the discovery-seal and record-seal keys
// (see nostr_keys.h): anyone who knows the username or the address can derive
// those keys and open the content. The sealing hides the content from relays
// that see only the tags; it is not confidentiality between users.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"
#include "transport/nostr/nostr_error.h"
#include "transport/nostr/nostr_event.h"
#include "transport/nostr/nostr_keys.h"

namespace velkor::platform::time {
class Clock;
}

namespace velkor::transport::nostr {

inline constexpr std::uint32_t kKindPlainFrame = 4;
inline constexpr std::uint32_t kKindDeletion = 5;
inline constexpr std::uint32_t kKindSealedFrame = 1059;
inline constexpr std::uint32_t kKindUsernameClaim = 30777;
inline constexpr std::uint32_t kKindKeyPackage = 30443;
// Sealed frames are back-dated by up to this much so relays cannot order
// them by sending time.
inline constexpr std::uint64_t kSealedFrameMaxBackdateSecs = 3600;

// An event whose only tag is ["p", p_value]: kinds 4 (base64 content, own
// keys) and 1059.
std::expected<NostrEvent, NostrCryptoError> build_tagged_event(const NostrKeys& keys, std::uint32_t kind,
                                                               std::string_view p_value, std::string content,
                                                               std::int64_t created_at);

// A one-time pair: 32 random bytes through the signing-key derivation.
std::expected<NostrKeys, NostrCryptoError> generate_ephemeral_keys(
    platform::crypto::RandomSource& random = platform::crypto::system_random());

// Kind 1059: the payload NIP-44 encrypted from a fresh ephemeral pair to the
// recipient's encryption key (hex), signed by that pair, created_at now minus
// 0..3600 s (not below 0).
std::expected<NostrEvent, NostrCryptoError> build_sealed_frame_event(
    std::string_view routing_tag, std::string_view recipient_encryption_key_hex, ByteView payload,
    const platform::time::Clock& clock, platform::crypto::RandomSource& random = platform::crypto::system_random());

// Kind 5 withdrawing the own claim published under discovery tag `d`.
std::expected<NostrEvent, NostrCryptoError> build_deletion_event(const NostrKeys& keys, std::string_view d,
                                                                 const platform::time::Clock& clock);

// Kind 30777 with tags ["d", T], ["p", T].
std::expected<NostrEvent, NostrCryptoError> build_username_claim_event(
    const NostrKeys& keys, std::string_view discovery_tag, std::string_view discovery_seal_public_key_hex,
    ByteView claim, const platform::time::Clock& clock,
    platform::crypto::RandomSource& random = platform::crypto::system_random());

// Kind 30443 with tags ["d", slot id], ["p", own routing tag].
std::expected<NostrEvent, NostrCryptoError> build_key_package_event(
    const NostrKeys& keys, std::string_view own_routing_tag, std::string_view record_seal_public_key_hex,
    std::string_view slot_id, ByteView publication, const platform::time::Clock& clock,
    platform::crypto::RandomSource& random = platform::crypto::system_random());

}  // namespace velkor::transport::nostr

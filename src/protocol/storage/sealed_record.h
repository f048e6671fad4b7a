// The sealed form of a protocol-state record: "VKS1", a fresh 12-byte
// nonce, then the ChaCha20-Poly1305 ciphertext and tag, bound to its
// category and key id by the associated data. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"

namespace velkor::protocol {

inline constexpr std::string_view kSealedRecordMagic = "VKS1";
inline constexpr std::size_t kRecordKeySize = 32;
inline constexpr std::size_t kSealedRecordNonceSize = 12;
// Magic, nonce and tag: a sealed record is this much longer than its value.
inline constexpr std::size_t kSealedRecordOverhead = 32;

// "VKS1" ‖ category ‖ 0x1F ‖ key id.
Bytes sealed_record_aad(std::string_view category, std::string_view key_id);

// Nothing when the cipher or the random source refuses.
std::optional<Bytes> seal_protocol_state_record(ByteView record_key, std::string_view category,
                                                std::string_view key_id, ByteView plaintext,
                                                platform::crypto::RandomSource& random = platform::crypto::system_random());

// Nothing unless `stored` is a record sealed under this key, category and key id.
std::optional<Bytes> open_sealed_record(ByteView record_key, std::string_view category, std::string_view key_id,
                                        ByteView stored);

// Whether the sealed record found at `offset` of `stored` opens under the
// candidate key; the plaintext is wiped at once. REQUIRES: offset <= size.
bool record_opens_under_key(ByteView candidate_key, std::string_view category, std::string_view key_id,
                            ByteView stored, std::size_t offset);

}  // namespace velkor::protocol

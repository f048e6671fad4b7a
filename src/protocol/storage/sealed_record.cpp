/*
 * Builds and opens sealed records laid out as magic, nonce, then ciphertext with tag. Sealing and
 * opening both derive the associated data from the category and key id through sealed_record_aad,
 * so a record opens only under the names it was sealed with. Failures come back as an empty
 * optional, without saying which step refused.
 */
#include "protocol/storage/sealed_record.h"

#include <algorithm>
#include <array>
#include <span>

#include "platform/base/internal_fault.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::protocol {

namespace crypto = platform::crypto;

namespace {

// Marks where the category ends: without it, category "ab" with key id "c" and category "a" with
// key id "bc" would give the same associated data.
constexpr std::uint8_t kAadSeparator = 0x1F;
constexpr std::size_t kMagicSize = kSealedRecordMagic.size();

bool starts_with_magic(ByteView stored) {
  return stored.size() >= kMagicSize && as_text(stored.first(kMagicSize)) == kSealedRecordMagic;
}

}  // namespace

Bytes sealed_record_aad(std::string_view category, std::string_view key_id) {
  Bytes aad;
  aad.reserve(kMagicSize + category.size() + 1 + key_id.size());
  aad.insert(aad.end(), kSealedRecordMagic.begin(), kSealedRecordMagic.end());
  aad.insert(aad.end(), category.begin(), category.end());
  aad.push_back(kAadSeparator);
  aad.insert(aad.end(), key_id.begin(), key_id.end());
  return aad;
}

std::optional<Bytes> seal_protocol_state_record(ByteView record_key, std::string_view category,
                                                std::string_view key_id, ByteView plaintext,
                                                crypto::RandomSource& random) {
  std::array<std::uint8_t, kSealedRecordNonceSize> nonce{};
  try {
    // A nonce must not repeat under one key with this cipher, so each seal draws a new one and
    // gives up if the random source faults.
    random.fill(nonce);
  } catch (const InternalFault&) {
    return std::nullopt;  // no nonce, no record
  }
  // Sealed straight into the record: a 4 MiB value costs one fresh buffer, not two.
  Bytes record(kMagicSize + nonce.size() + plaintext.size() + crypto::kAeadTagSize);
  std::ranges::copy(kSealedRecordMagic, record.begin());
  std::ranges::copy(nonce, record.begin() + kMagicSize);
  // The ciphertext and tag start after the 4 magic and 12 nonce bytes. A 5-byte value makes a
  // 37-byte record whose body is the last 21 bytes.
  const std::span<std::uint8_t> body = std::span(record).subspan(kMagicSize + nonce.size());
  if (!crypto::chacha20poly1305_seal_into(record_key, nonce, sealed_record_aad(category, key_id), plaintext, body)) {
    return std::nullopt;
  }
  return record;
}

std::optional<Bytes> open_sealed_record(ByteView record_key, std::string_view category, std::string_view key_id,
                                        ByteView stored) {
  // Passing this keeps both subspans below in range; 16 bytes or fewer leave no body to open.
  if (stored.size() <= kMagicSize + kSealedRecordNonceSize || !starts_with_magic(stored)) return std::nullopt;
  const ByteView nonce = stored.subspan(kMagicSize, kSealedRecordNonceSize);
  const ByteView body = stored.subspan(kMagicSize + kSealedRecordNonceSize);
  auto opened = crypto::chacha20poly1305_open(record_key, nonce, sealed_record_aad(category, key_id), body);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

bool record_opens_under_key(ByteView candidate_key, std::string_view category, std::string_view key_id,
                            ByteView stored, std::size_t offset) {
  // An offset equal to the size is allowed: it leaves an empty view, which fails to open and gives
  // false.
  fault_unless(offset <= stored.size(), "sealed record offset past the stored bytes");
  auto opened = open_sealed_record(candidate_key, category, key_id, stored.subspan(offset));
  if (!opened) return false;
  crypto::wipe(*opened);
  return true;
}

}  // namespace velkor::protocol

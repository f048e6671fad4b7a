/*
 * Seals and opens single records, with the file name as part of the authenticated data.
 * seal_entry() and open_entry() both build that data through entry_aad(), so a change there makes
 * existing records unopenable.
 */
#include "file_store/mls/sealed_entry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/crypto/aead.h"
#include "platform/crypto/random.h"

namespace velkor::file_store {

Bytes entry_aad(std::string_view file_name) {
  Bytes aad(kSealedEntryMagic.size() + file_name.size());
  std::memcpy(aad.data(), kSealedEntryMagic.data(), kSealedEntryMagic.size());
  // An empty string_view may carry a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!file_name.empty()) std::memcpy(aad.data() + kSealedEntryMagic.size(), file_name.data(), file_name.size());
  return aad;
}

std::optional<Bytes> seal_entry(ByteView seal_key, std::string_view file_name, ByteView plaintext) {
  std::array<std::uint8_t, platform::crypto::kAeadNonceSize> nonce{};
  // One key seals many records, and ChaCha20-Poly1305 requires that a nonce not repeat under a
  // key, so each record draws its own.
  platform::crypto::random_bytes(nonce);
  auto sealed = platform::crypto::chacha20poly1305_seal(seal_key, nonce, entry_aad(file_name), plaintext);
  if (!sealed) return std::nullopt;
  Bytes record;
  record.reserve(kSealedEntryMagic.size() + nonce.size() + sealed->size());
  record.insert(record.end(), kSealedEntryMagic.begin(), kSealedEntryMagic.end());
  record.insert(record.end(), nonce.begin(), nonce.end());
  record.insert(record.end(), sealed->begin(), sealed->end());
  return record;
}

// With 10 bytes and offset 4, bytes 4 to 9 move to the front, the last 4 are wiped and 6 are
// returned. An offset past the end is clamped, giving an empty result.
Bytes Plaintext::take_from(std::size_t offset) {
  offset = std::min(offset, bytes_.size());
  const std::size_t kept = bytes_.size() - offset;
  if (kept > 0) std::memmove(bytes_.data(), bytes_.data() + offset, kept);
  // The tail now lies twice in the buffer; the stale copy past the end is wiped before the buffer is handed over.
  platform::crypto::wipe(std::span(bytes_).subspan(kept));
  bytes_.resize(kept);
  return std::exchange(bytes_, Bytes());
}

std::optional<Plaintext> open_entry(ByteView seal_key, std::string_view file_name, ByteView record) {
  // The size test comes first because it makes the fixed cuts below valid: magic at 0, nonce at 4,
  // ciphertext at 16. A record of exactly 32 bytes passes and holds an empty plaintext.
  if (record.size() < kSealedEntryOverhead || as_text(record.first(4)) != kSealedEntryMagic) return std::nullopt;
  const ByteView nonce = record.subspan(4, platform::crypto::kAeadNonceSize);
  auto opened = platform::crypto::chacha20poly1305_open(seal_key, nonce, entry_aad(file_name), record.subspan(16));
  if (!opened) return std::nullopt;
  return Plaintext(std::move(*opened));
}

}  // namespace velkor::file_store

#include "file_store/mls/sealed_entry.h"

#include <array>
#include <cstring>

#include "platform/crypto/aead.h"
#include "platform/crypto/random.h"

namespace velkor::file_store {

Bytes entry_aad(std::string_view file_name) {
  Bytes aad(kSealedEntryMagic.size() + file_name.size());
  std::memcpy(aad.data(), kSealedEntryMagic.data(), kSealedEntryMagic.size());
  if (!file_name.empty()) std::memcpy(aad.data() + kSealedEntryMagic.size(), file_name.data(), file_name.size());
  return aad;
}

std::optional<Bytes> seal_entry(ByteView seal_key, std::string_view file_name, ByteView plaintext) {
  std::array<std::uint8_t, platform::crypto::kAeadNonceSize> nonce{};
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

std::optional<platform::crypto::SecretBytes> open_entry(ByteView seal_key, std::string_view file_name,
                                                        ByteView record) {
  if (record.size() < kSealedEntryOverhead || as_text(record.first(4)) != kSealedEntryMagic) return std::nullopt;
  const ByteView nonce = record.subspan(4, platform::crypto::kAeadNonceSize);
  auto opened = platform::crypto::chacha20poly1305_open(seal_key, nonce, entry_aad(file_name), record.subspan(16));
  if (!opened) return std::nullopt;
  platform::crypto::SecretBytes plaintext(*opened);
  platform::crypto::wipe(*opened);
  return plaintext;
}

}  // namespace velkor::file_store

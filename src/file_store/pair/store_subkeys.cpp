/*
 * Derives the sealing key and the names key from one store key, separated by label and tied to the
 * namespace.
 */
#include "file_store/pair/store_subkeys.h"

#include "platform/crypto/hash.h"

namespace velkor::file_store {

platform::crypto::SecretBytes hmac_derive(ByteView prk, std::string_view label, std::string_view context) {
  static constexpr std::uint8_t kSeparator[1] = {0x00};
  static constexpr std::uint8_t kFirstBlock[1] = {0x01};
  Bytes message;
  // The 2 covers the separator and the block counter: "seal" with a 72-character namespace gives
  // 78 bytes.
  message.reserve(label.size() + context.size() + 2);
  message.insert(message.end(), label.begin(), label.end());
  message.insert(message.end(), std::begin(kSeparator), std::end(kSeparator));
  message.insert(message.end(), context.begin(), context.end());
  // HKDF numbers its output blocks from 1, and the first block has no earlier block to chain in.
  message.insert(message.end(), std::begin(kFirstBlock), std::end(kFirstBlock));
  auto block = platform::crypto::hmac_sha256(prk, message);
  platform::crypto::SecretBytes derived{ByteView(block)};
  platform::crypto::wipe(block);
  return derived;
}

StoreSubkeys derive_store_subkeys(const StoreKey& key, std::string_view name_space) {
  const platform::crypto::SecretBytes prk = platform::crypto::hkdf_extract(as_bytes(kSubkeySalt), key.view());
  // The order must follow the fields of StoreSubkeys; both have the same type, so a swap would
  // still compile.
  return {hmac_derive(prk.view(), kSealKeyLabel, name_space), hmac_derive(prk.view(), kNamesKeyLabel, name_space)};
}

}  // namespace velkor::file_store

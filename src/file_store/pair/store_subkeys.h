// The MLS file store's two subkeys, derived from the host's store key and
// the storage namespace with HKDF-SHA-256 (one output block each):
//   PRK       = HMAC-SHA-256(key = salt, message = store key)
//   seal_key  = HMAC-SHA-256(PRK, "seal"  | 0x00 | namespace | 0x01)
//   names_key = HMAC-SHA-256(PRK, "names" | 0x00 | namespace | 0x01)
// The salt is fixed for the store format: stores derived under another
// salt do not open. Pure; the results wipe themselves.
#pragma once

#include <string_view>

#include "file_store/store_key.h"
#include "platform/crypto/secret_bytes.h"

namespace velkor::file_store {

inline constexpr std::string_view kSubkeySalt = "velkor sealed file stores, format 1, salt";
static_assert(kSubkeySalt.size() == 41);
inline constexpr std::string_view kSealKeyLabel = "seal";
inline constexpr std::string_view kNamesKeyLabel = "names";

struct StoreSubkeys {
  platform::crypto::SecretBytes seal_key;
  platform::crypto::SecretBytes names_key;
};

// The first 32-byte block of HKDF-Expand under `prk` with info = label | 0x00 | context.
platform::crypto::SecretBytes hmac_derive(ByteView prk, std::string_view label, std::string_view context);

StoreSubkeys derive_store_subkeys(const StoreKey& key, std::string_view name_space);

}  // namespace velkor::file_store

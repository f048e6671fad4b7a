/*
 * Turns a user id and an app id into one fixed-form directory name, recognises such names, and
 * creates the matching directory under a root only after the name has passed that check.
 */
#include "file_store/open/store_namespace.h"

#include <algorithm>

#include "file_store/records/file_primitives.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"

namespace velkor::file_store {

std::string storage_namespace(std::string_view user_id, std::string_view app_id) {
  static constexpr std::uint8_t kSeparator[1] = {0x00};
  platform::crypto::Sha256 hash;
  // The zero byte keeps the ids apart: "ab" with "c" and "a" with "bc" would otherwise hash the
  // same input.
  hash.update(as_bytes(kNamespaceLabel)).update(kSeparator).update(as_bytes(user_id)).update(kSeparator);
  hash.update(as_bytes(app_id));
  return std::string(kNamespacePrefix) + platform::codec::hex_encode(hash.finish());
}

bool is_storage_namespace(std::string_view name) {
  // 72 is the 8 characters of the prefix plus 64 hex digits, two for each of the 32 hash bytes.
  if (name.size() != kNamespaceSize || !name.starts_with(kNamespacePrefix)) return false;
  const std::string_view digits = name.substr(kNamespacePrefix.size());
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<std::filesystem::path, FileStoreError> resolve_namespace_dir(FileSystem& fs,
                                                                          const std::filesystem::path& root,
                                                                          std::string_view name_space) {
  // Checked before the join, so a name holding a separator or ".." never becomes part of a path.
  if (!is_storage_namespace(name_space)) return std::unexpected(FileStoreError::invalid_namespace());
  std::filesystem::path dir = root / name_space;
  if (auto made = ensure_store_dir(fs, dir); !made) {
    return std::unexpected(FileStoreError::directory_unusable(dir.string(), made.error()));
  }
  return dir;
}

}  // namespace velkor::file_store

/*
 * Supplies exists and delete_namespace on top of the pure virtual calls, so a backend overrides
 * them only if it can do better, such as without fetching the whole value.
 */
#include "mls/storage/mls_storage_backend.h"

namespace velkor::mls {

std::expected<bool, MlsStorageError> MlsStorageBackend::exists(std::string_view name_space, std::string_view key) {
  auto value = load(name_space, key);
  if (!value) return std::unexpected(value.error());
  return value->has_value();
}

std::expected<void, MlsStorageError> MlsStorageBackend::delete_namespace(std::string_view name_space) {
  auto keys = list_keys(name_space);
  if (!keys) return std::unexpected(keys.error());
  for (const std::string& key : *keys) {
    // The list is a snapshot: a new key stored during the loop survives.
    if (auto deleted = delete_key(name_space, key); !deleted) return deleted;
  }
  return {};
}

}  // namespace velkor::mls

// The per-account namespace both file stores live in: a directory named
// "account-" and the hex SHA-256 of "velkor-storage-v1", 0x00, the user
// id, 0x00, the app id, under each root. Pure apart from
// resolve_namespace_dir, which creates the directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "file_store/file_store_error.h"
#include "file_store/records/file_system.h"

namespace velkor::file_store {

inline constexpr std::string_view kNamespacePrefix = "account-";
inline constexpr std::string_view kNamespaceLabel = "velkor-storage-v1";
inline constexpr std::size_t kNamespaceSize = 72;

// The user id is hashed before the app id.
std::string storage_namespace(std::string_view user_id, std::string_view app_id);
// Exactly "account-" and 64 lowercase hex digits.
bool is_storage_namespace(std::string_view name);

// root / namespace, created (mode 0700) when missing. InvalidNamespace, or
// DirectoryUnusable naming that directory.
std::expected<std::filesystem::path, FileStoreError> resolve_namespace_dir(FileSystem& fs,
                                                                          const std::filesystem::path& root,
                                                                          std::string_view name_space);

}  // namespace velkor::file_store

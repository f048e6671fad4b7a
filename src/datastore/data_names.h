// The naming rules of spaces, documents, containers and map keys, the
// attachment descriptor rules, and the size limits they enforce. All checks
// count bytes of UTF-8 text. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "datastore/data_error.h"

namespace velkor::datastore {

inline constexpr std::uint64_t kMaxNameLen = 128;
inline constexpr std::uint64_t kMaxKeyLen = 256;
inline constexpr std::uint64_t kMaxValueLen = 1048576;
inline constexpr std::uint64_t kMaxAttachmentNameLen = 256;
inline constexpr std::uint64_t kMaxAttachmentMimeLen = 255;
inline constexpr std::uint64_t kMaxAttachmentSize = 9223372036854775807ULL;

// Space names also allow ':'.
std::expected<void, DataError> validate_space_name(std::string_view name);
// Document and container names: A-Z a-z 0-9 . _ -
std::expected<void, DataError> validate_data_name(std::string_view name);
// Map keys: 1 to 256 bytes, any characters, UTF-8.
std::expected<void, DataError> validate_map_key(std::string_view key);
// The last step of validate_map_key alone: a key the document can store is
// UTF-8 text.
std::expected<void, DataError> validate_key_encoding(std::string_view key);

std::expected<void, DataError> validate_attachment(std::string_view hash, std::uint64_t size,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& mime);
// The hash steps of validate_attachment alone.
std::expected<void, DataError> validate_attachment_hash(std::string_view hash);

}  // namespace velkor::datastore

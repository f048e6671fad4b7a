// The file names of the built-in stores: keyed MLS names ("c_", "e_"),
// unkeyed state names ("t_", "k_") and write temporaries (".write-").
// Pure functions apart from the random temporary name.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace velkor::file_store {

inline constexpr std::string_view kMlsTypePrefix = "c_";
inline constexpr std::string_view kMlsEntryPrefix = "e_";
inline constexpr std::string_view kStateTypePrefix = "t_";
inline constexpr std::string_view kStateEntryPrefix = "k_";
inline constexpr std::string_view kTemporaryPrefix = ".write-";

// HMAC-SHA-256 under `names_key` over the parts, each but the last preceded
// by its length as 8 bytes big-endian; the prefix followed by the MAC's hex.
std::string keyed_name(ByteView names_key, std::string_view prefix, std::initializer_list<std::string_view> parts);
// The MAC input keyed_name authenticates (exposed for the golden tests).
Bytes keyed_name_input(std::initializer_list<std::string_view> parts);

// Hex SHA-256 of the parts, each followed by one 0x00 byte.
std::string state_name_digest(std::initializer_list<std::string_view> parts);

// ".write-" and 24 hex digits from the system random source.
std::string temporary_name();

// Whether a directory entry's name is UTF-8 text of at least two bytes beginning with `prefix`.
bool name_has_prefix(std::string_view name, std::string_view prefix);

}  // namespace velkor::file_store

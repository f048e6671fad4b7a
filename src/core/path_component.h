// Checks that keep user ids, app ids and group-id segments usable as one
// storage-key path component. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/core_error.h"

namespace velkor::core {

inline constexpr std::size_t kMaxIdentifierBytes = 256;

struct PathComponentError {
  enum class Kind { Empty, DotOrDotDot, ControlCharacters, InvalidCharacters, TooLong };

  Kind kind = Kind::Empty;
  std::string label;        // the field that failed: "User ID", "App ID", "Group ID segment"
  std::size_t maximum = 0;  // TooLong only
  std::size_t actual = 0;   // TooLong only: the byte length found

  // "User ID cannot be empty", "App ID exceeds the maximum length of 256 bytes (257 bytes)", ...
  std::string display() const;

  friend bool operator==(const PathComponentError&, const PathComponentError&) = default;
};

// Refuses, in this order: the empty text, "." and "..", ASCII control bytes
// (below 0x20 and 0x7F), and the bytes '/', '\' and ':'. Non-ASCII passes.
std::expected<void, PathComponentError> validate_path_component(std::string_view text, std::string_view label);

// The 256-byte limit first, then validate_path_component.
std::expected<void, PathComponentError> validate_identifier(std::string_view text, std::string_view label);

// validate_identifier with the label "User ID" / "App ID"; the failure is
// CoreError::InvalidUserId / InvalidAppId carrying the check's text.
std::expected<std::string_view, CoreError> check_user_id(std::string_view text);
std::expected<std::string_view, CoreError> check_app_id(std::string_view text);

}  // namespace velkor::core

// Usernames: the normal form (full lower-case mapping, then NFC) and the
// rules that refuse a name. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::core {

inline constexpr std::size_t kMaxUsernameBytes = 64;

struct UsernameError {
  enum class Kind : std::uint8_t { Empty = 0, TooLong = 1, AddressShaped = 2, ControlOrFormat = 3 };

  Kind kind = Kind::Empty;
  std::size_t length = 0;   // TooLong: byte length after normalisation
  std::size_t maximum = 0;  // TooLong: 64

  std::string display() const;

  friend bool operator==(const UsernameError&, const UsernameError&) = default;
};

// `text` must be valid UTF-8. The result keeps white space at its ends.
std::expected<std::string, UsernameError> normalize_username(std::string_view text);

// Whether `text` (valid UTF-8) holds a character of general category Cc or Cf.
bool has_control_or_format_char(std::string_view text);

}  // namespace velkor::core

// SenderHash: a fixed-size stand-in for a sender's user id where seen
// messages are keyed by sender and id: the first 16 bytes of SHA-256 over
// the user id text, the same across restarts, and no one can choose another
// user id with the same 16 bytes. All zero stands for any sender. Value type.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::core {

struct SenderHash {
  std::array<std::uint8_t, 16> bytes{};

  static SenderHash of(std::string_view sender);
  // What an id recorded before ids were kept by sender stands under.
  static SenderHash any() { return {}; }
  bool is_any() const { return *this == any(); }

  // 32 lower-case hex digits, and back; any other text is none.
  std::string to_hex() const;
  static std::optional<SenderHash> from_hex(std::string_view text);

  auto operator<=>(const SenderHash&) const = default;
};

}  // namespace velkor::core

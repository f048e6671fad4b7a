// UUIDs: random version 4 generation, lower-case hyphenated text, and
// parsing of the accepted text forms. Value type.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/codec/codec_error.h"

namespace velkor::platform::crypto { class RandomSource; }

namespace velkor::platform::codec {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid nil() { return {}; }
  static Uuid v4();  // system CSPRNG
  static Uuid v4(crypto::RandomSource& random);
  static Uuid from_bytes(std::span<const std::uint8_t, 16> raw);

  // "67e55044-10b1-426f-9247-bb680e5fe0c8"
  std::string to_string() const;

  // Accepts the hyphenated form (36), the simple form (32 hex digits), the
  // braced form "{…}" (38) and the URN form "urn:uuid:…" (45, the prefix in
  // lower case); hex digits of either case.
  static std::expected<Uuid, CodecError> parse(std::string_view text);

  bool is_nil() const;
  auto operator<=>(const Uuid&) const = default;
};

}  // namespace velkor::platform::codec

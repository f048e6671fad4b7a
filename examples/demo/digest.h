// What the demo host needs to check a file it received: the SHA-256 of
// bytes (FIPS 180-4) as lower-case hex, and standard base64 decoding (the
// received event carries the file's bytes in it). Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

std::string sha256_hex(const std::vector<std::uint8_t>& bytes);
// None for text that is not padded standard base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace demo

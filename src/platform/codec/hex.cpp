/*
 * Turns bytes into lower-case hex digits and back. Encoding writes two digits per byte into a
 * buffer of known size. Decoding settles the length first, then both entry points run through one
 * pair loop that stops at the first bad character and reports its position. Digits of either case
 * are resolved through a table built at compile time.
 */
#include "platform/codec/hex.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "platform/codec/text_error.h"

namespace velkor::platform::codec {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Digit values by character, -1 for anything else: stored groups are kept
// as long hex texts, and a table lookup decodes them several times faster
// than a chain of range checks.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  // Filled with -1 first, because entries left at zero would read as the digit 0.
  values.fill(-1);
  for (int i = 0; i < 10; ++i) values[static_cast<std::size_t>('0' + i)] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    values[static_cast<std::size_t>('a' + i)] = static_cast<std::int8_t>(10 + i);
    values[static_cast<std::size_t>('A' + i)] = static_cast<std::int8_t>(10 + i);
  }
  return values;
}();

// Decodes 2 * out.size() characters; the caller has checked the length.
std::expected<void, CodecError> decode_pairs(std::string_view text, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    if (hi < 0) return std::unexpected(invalid_character("hex", text, 2 * i));
    int lo = hex_digit_value(text[2 * i + 1]);
    if (lo < 0) return std::unexpected(invalid_character("hex", text, 2 * i + 1));
    // The high digit comes first: "2f" gives 2 << 4 | 15 = 0x2F. Bytes decoded before a failure
    // stay in `out`.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace

// The cast keeps characters above 0x7F from becoming negative indexes where char is signed.
int hex_digit_value(char c) { return kValues[static_cast<unsigned char>(c)]; }

std::string hex_encode(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  hex_encode_into(bytes, out);
  return out;
}

void hex_encode_into(ByteView bytes, std::span<char> out) {
  char* at = out.data();
  for (std::uint8_t b : bytes) {
    *at++ = kDigits[b >> 4];
    *at++ = kDigits[b & 0x0F];
  }
}

std::expected<Bytes, CodecError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected(
        CodecError{CodecError::Kind::InvalidLength, fmt::format("invalid hex length {} (odd)", text.size())});
  }
  Bytes out(text.size() / 2);
  if (auto r = decode_pairs(text, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, CodecError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // Halving alone would let an odd text through: 5 / 2 is 2, so five characters would pass for two
  // bytes without the parity test.
  if (text.size() / 2 != out.size() || text.size() % 2 != 0) {
    return std::unexpected(CodecError{CodecError::Kind::InvalidLength,
                                      fmt::format("invalid hex length {}, expected {}", text.size(), out.size() * 2)});
  }
  return decode_pairs(text, out);
}

}  // namespace velkor::platform::codec

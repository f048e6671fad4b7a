/*
 * Creates, prints and parses 16-byte UUIDs. Parsing picks the form by text length alone, checks
 * the wrapper of the longer forms, and hands the digits to one shared loop together with their
 * offset, so error positions count from the start of the caller's text. Generation fills all bytes
 * from a random source and then overwrites the fixed version and variant bits.
 */
#include "platform/codec/uuid.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/codec/hex.h"
#include "platform/codec/text_error.h"
#include "platform/crypto/random.h"

namespace velkor::platform::codec {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kHyphenated = 36;

// Reads the 32 hex digits at `offset` of `text`, with hyphens at the
// 8-4-4-4-12 places when `hyphenated`. Error positions refer to `text`.
std::expected<Uuid, CodecError> parse_digits(std::string_view text, std::size_t offset, bool hyphenated) {
  Uuid uuid;
  const std::size_t length = hyphenated ? kHyphenated : 32;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[offset + i];
    const bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    // A hyphen place yields 0 or -1 instead of a digit value, so one negative test catches both a
    // missing hyphen and a bad digit.
    const int value = hyphen_place ? (c == '-' ? 0 : -1) : hex_digit_value(c);
    if (value < 0) return std::unexpected(invalid_character("UUID", text, offset + i));
    if (hyphen_place) continue;
    std::uint8_t& byte = uuid.bytes[digits / 2];
    // The first digit of a pair assigns the whole byte and the second is OR-ed in: '6' then '7'
    // gives 0x60, then 0x67. `digits` does not count hyphens, so they never shift the byte index.
    byte = static_cast<std::uint8_t>(digits % 2 == 0 ? value << 4 : byte | value);
    ++digits;
  }
  return uuid;
}

}  // namespace

Uuid Uuid::v4() { return v4(crypto::system_random()); }

Uuid Uuid::v4(crypto::RandomSource& random) {
  Uuid uuid;
  random.fill(uuid.bytes);
  // The bits are set after the fill, which would overwrite them. Only the high half changes here:
  // 0xB7 becomes 0x47.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits change: 0xFF becomes 0xBF.
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
  return uuid;
}

Uuid Uuid::from_bytes(std::span<const std::uint8_t, 16> raw) {
  Uuid uuid;
  std::copy(raw.begin(), raw.end(), uuid.bytes.begin());
  return uuid;
}

std::string Uuid::to_string() const {
  // Written in place: ids are turned into text on every message's road.
  static constexpr std::string_view kDigits = "0123456789abcdef";
  // Prefilled with hyphens, so the loop only has to step over their places. After four bytes `at`
  // is 8, the first of them.
  std::string text(kHyphenated, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past the hyphen
    text[at++] = kDigits[bytes[i] >> 4];
    text[at++] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::expected<Uuid, CodecError> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, 0, false);
    case kHyphenated:
      return parse_digits(text, 0, true);
    case kHyphenated + 2:
      if (text.front() != '{') return std::unexpected(invalid_character("UUID", text, 0));
      if (text.back() != '}') return std::unexpected(invalid_character("UUID", text, text.size() - 1));
      return parse_digits(text, 1, true);
    case kHyphenated + kUrnPrefix.size():
      if (!text.starts_with(kUrnPrefix)) {
        return std::unexpected(
            CodecError{CodecError::Kind::InvalidFormat, "UUID text of 45 characters must start with \"urn:uuid:\""});
      }
      return parse_digits(text, kUrnPrefix.size(), true);
    default:
      return std::unexpected(CodecError{
          CodecError::Kind::InvalidLength,
          fmt::format("invalid UUID length {} (expected 32, 36, 38 or 45 characters)", text.size())});
  }
}

bool Uuid::is_nil() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace velkor::platform::codec

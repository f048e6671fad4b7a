#include "platform/codec/hex.h"

#include <fmt/format.h>

#include "platform/codec/text_error.h"

namespace velkor::platform::codec {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes 2 * out.size() characters; the caller has checked the length.
std::expected<void, CodecError> decode_pairs(std::string_view text, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    if (hi < 0) return std::unexpected(invalid_character("hex", text, 2 * i));
    int lo = hex_value(text[2 * i + 1]);
    if (lo < 0) return std::unexpected(invalid_character("hex", text, 2 * i + 1));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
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
  if (text.size() / 2 != out.size() || text.size() % 2 != 0) {
    return std::unexpected(CodecError{CodecError::Kind::InvalidLength,
                                      fmt::format("invalid hex length {}, expected {}", text.size(), out.size() * 2)});
  }
  return decode_pairs(text, out);
}

}  // namespace velkor::platform::codec

#include "platform/codec/leb128.h"

#include <fmt/format.h>

namespace velkor::platform::codec {
namespace {

CodecError unexpected_end(std::size_t read) {
  return {CodecError::Kind::UnexpectedEnd, fmt::format("input ended inside a varint after {} bytes", read)};
}

// Reads an unsigned varint of at most `max_bytes` bytes whose last byte may
// hold at most `last_max`. The cursor moves only on success.
std::expected<std::uint64_t, CodecError> read_unsigned(ByteView& input, std::size_t max_bytes, std::uint8_t last_max,
                                                       int width) {
  std::uint64_t value = 0;
  // Ends at the latest on byte `max_bytes`: `last_max` (0x0F or 0x01) leaves
  // no room for the continuation bit.
  for (std::size_t i = 0;; ++i) {
    if (i == input.size()) return std::unexpected(unexpected_end(i));
    const std::uint8_t byte = input[i];
    if (i + 1 == max_bytes && byte > last_max) {
      return std::unexpected(CodecError{CodecError::Kind::Overflow,
                                        fmt::format("varint does not fit {} bits (byte {} is 0x{:02x})", width, i + 1, byte)});
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      input = input.subspan(i + 1);
      return value;
    }
  }
}

}  // namespace

void write_uleb128(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void write_sleb128(Bytes& out, std::int64_t value) {
  for (;;) {
    const auto low = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0x7F);
    value >>= 7;  // arithmetic shift keeps the sign
    const bool done = (value == 0 && (low & 0x40) == 0) || (value == -1 && (low & 0x40) != 0);
    if (done) {
      out.push_back(low);
      return;
    }
    out.push_back(static_cast<std::uint8_t>(low | 0x80));
  }
}

std::size_t uleb128_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::expected<std::uint32_t, CodecError> read_uleb128_u32(ByteView& input) {
  auto v = read_unsigned(input, 5, 0x0F, 32);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::uint64_t, CodecError> read_uleb128_u64(ByteView& input) { return read_unsigned(input, 10, 0x01, 64); }

std::expected<std::int64_t, CodecError> read_sleb128_i64(ByteView& input) {
  std::uint64_t value = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == input.size()) return std::unexpected(unexpected_end(i));
    const std::uint8_t byte = input[i];
    const int shift = static_cast<int>(7 * i);
    if (i == 9) {
      // Bit 63 is the only value bit left; the rest of the byte must repeat
      // it as the sign, and no continuation may follow.
      if (byte != 0x00 && byte != 0x7F) {
        return std::unexpected(CodecError{CodecError::Kind::Overflow,
                                          fmt::format("signed varint does not fit 64 bits (byte 10 is 0x{:02x})", byte)});
      }
      value |= static_cast<std::uint64_t>(byte & 1) << 63;
      input = input.subspan(10);
      return static_cast<std::int64_t>(value);
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      if ((byte & 0x40) != 0) value |= ~std::uint64_t{0} << (shift + 7);
      input = input.subspan(i + 1);
      return static_cast<std::int64_t>(value);
    }
  }
}

}  // namespace velkor::platform::codec

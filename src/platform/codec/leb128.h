// The compact varint serialiser: unsigned LEB128 with strict length limits,
// zigzag, and signed LEB128. Pure functions; readers advance a span.
#pragma once

#include <cstdint>
#include <expected>

#include "platform/base/bytes.h"
#include "platform/codec/codec_error.h"

namespace velkor::platform::codec {

void write_uleb128(Bytes& out, std::uint64_t value);
void write_sleb128(Bytes& out, std::int64_t value);
std::size_t uleb128_size(std::uint64_t value);

// u32: at most 5 bytes, the 5th at most 0x0F. u64: at most 10 bytes, the
// 10th at most 0x01. Overlong (more bytes) and overflowing encodings fail
// with Overflow; input ending inside a varint fails with UnexpectedEnd.
// Non-minimal encodings such as `80 00` are accepted (they read 0).
std::expected<std::uint32_t, CodecError> read_uleb128_u32(ByteView& input);
std::expected<std::uint64_t, CodecError> read_uleb128_u64(ByteView& input);
std::expected<std::int64_t, CodecError> read_sleb128_i64(ByteView& input);

constexpr std::uint64_t zigzag_encode(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t zigzag_decode(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

}  // namespace velkor::platform::codec

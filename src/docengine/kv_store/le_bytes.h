// The sorted table's fixed-width little-endian integers and its refusal of
// malformed bytes, shared by the block and table codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "docengine/common/sorv_error.h"
#include "platform/base/bytes.h"

namespace velkor::docengine::kv_bytes {

// Writers keep the low bytes; callers bound their values first.
inline void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_u32(Bytes& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint16_t read_u16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::uint32_t read_u32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

inline std::unexpected<SorvError> invalid_bytes() { return std::unexpected(SorvError::decode_error("Invalid bytes")); }

}  // namespace velkor::docengine::kv_bytes

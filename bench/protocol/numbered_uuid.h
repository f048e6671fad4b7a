// Version-4 ids that order as the numbers they are made from, so record
// populations list in a known order.
#pragma once

#include <array>
#include <cstdint>

#include "platform/codec/uuid.h"

namespace velkor::bench {

inline platform::codec::Uuid numbered_uuid(std::uint32_t n) {
  std::array<std::uint8_t, 16> raw{};
  raw[6] = 0x40;
  raw[8] = 0x80;
  raw[13] = static_cast<std::uint8_t>(n >> 16);
  raw[14] = static_cast<std::uint8_t>(n >> 8);
  raw[15] = static_cast<std::uint8_t>(n);
  return platform::codec::Uuid::from_bytes(raw);
}

}  // namespace velkor::bench

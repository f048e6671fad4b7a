/*
 * Converts ids to and from a fixed-length key. With both fields big-endian, bytewise comparison
 * orders keys by peer, then by counter, negative counters coming last.
 */
#include "docengine/common/id_bytes.h"

#include <fmt/format.h>

namespace velkor::docengine {

std::array<std::uint8_t, kIdBytesLen> id_to_bytes(const ID& id) {
  std::array<std::uint8_t, kIdBytesLen> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(id.peer >> (8 * (7 - i)));
  // The unsigned form keeps the bit pattern, so a counter of -1 is written as FF FF FF FF.
  const auto counter = static_cast<std::uint32_t>(id.counter);
  for (std::size_t i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(counter >> (8 * (3 - i)));
  return out;
}

std::expected<ID, SorvError> id_from_bytes(ByteView bytes) {
  // The loops below index all 12 bytes, so the length is checked first.
  if (bytes.size() != kIdBytesLen) {
    return std::unexpected(
        SorvError::decode_error(fmt::format("Invalid ID bytes. Expected 12 bytes but got {} bytes", bytes.size())));
  }
  ID id;
  for (std::size_t i = 0; i < 8; ++i) id.peer = (id.peer << 8) | bytes[i];
  std::uint32_t counter = 0;
  for (std::size_t i = 8; i < kIdBytesLen; ++i) counter = (counter << 8) | bytes[i];
  id.counter = static_cast<Counter>(counter);
  return id;
}

}  // namespace velkor::docengine

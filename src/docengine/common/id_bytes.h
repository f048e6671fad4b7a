// The 12-byte form of an operation id, the key of the operation log's
// blocks. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "docengine/common/ids.h"
#include "docengine/common/sorv_error.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

inline constexpr std::size_t kIdBytesLen = 12;

// Peer big-endian (8 bytes), then counter big-endian two's complement (4).
std::array<std::uint8_t, kIdBytesLen> id_to_bytes(const ID& id);
// Any length other than 12 is a DecodeError ("Invalid ID bytes. Expected 12
// bytes but got N bytes"): the keys come from stored and imported data.
std::expected<ID, SorvError> id_from_bytes(ByteView bytes);

}  // namespace velkor::docengine

// Reading change blocks out of the change store's key-value store: building
// a block from an entry, and the leading numbers read without decoding.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "docengine/change_store/change_block.h"
#include "docengine/common/bytes_slice.h"
#include "docengine/common/id_bytes.h"

namespace velkor::docengine {

// The block stored under `key`. A block whose first id is not its key is a
// DecodeError: lookups rely on keys naming their blocks.
std::expected<ChangeBlock, SorvError> block_from_kv_entry(ID key, const BytesSlice& value);

// The ranges a stored block announces before its body.
struct BlockRanges {
  std::uint32_t counter_start = 0;
  std::uint32_t counter_len = 0;
  std::uint32_t lamport_start = 0;
  std::uint32_t lamport_len = 0;
};
std::expected<BlockRanges, SorvError> read_block_ranges(ByteView bytes);

inline std::array<std::uint8_t, kIdBytesLen> block_key(ID id) { return id_to_bytes(id); }

}  // namespace velkor::docengine

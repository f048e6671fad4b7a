// The tables of a change block that ops refer to by index: containers, keys
// and tree positions (the position form is also the tree state's). Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_error.h"
#include "docengine/encoding/block_limits.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

struct ContainerEntry {
  bool is_root = false;
  std::uint8_t kind = 0;          // wire code of the container type
  std::uint64_t peer_idx = 0;     // creator's peer-table index; 0 for a root
  std::int32_t name_or_counter = 0;  // a root's name key index, else the creator counter
};

// A row-wise vector: count, then per entry its field count (4) and fields.
Bytes encode_container_arena(const std::vector<ContainerEntry>& entries);
// Malformed entries are the codec's serializer error; indexes outside the
// peer table or the key arena are the data-corruption error.
std::expected<std::vector<ContainerID>, SorvError> decode_container_arena(ByteView bytes,
                                                                          const std::vector<PeerID>& peers,
                                                                          const std::vector<InternalString>& keys);

// Each key as a varint length and UTF-8 bytes, until the section ends.
Bytes encode_key_arena(const std::vector<InternalString>& keys);
std::expected<std::vector<InternalString>, SorvError> decode_key_arena(ByteView bytes);

// A table of (prefix shared with the previous position: Rle, rest: plain
// byte strings). The caller gives positions in index order (sorted, unique).
Bytes encode_position_arena(const std::vector<ByteView>& positions);
// More positions or decoded bytes than `budget` allows is the data-corruption error.
std::expected<std::vector<Bytes>, SorvError> decode_position_arena(ByteView bytes, PositionArenaBudget budget = {});

}  // namespace velkor::docengine

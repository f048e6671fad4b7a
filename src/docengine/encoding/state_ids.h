// The id pieces every container state's stored form shares: the peer table and the
// Lamport time kept as its difference from the counter. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/common/sorv_error.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

// LEB128 count, then each peer as 8 little-endian bytes.
void write_peer_table(Bytes& out, const std::vector<PeerID>& peers);
// Reads a peer table and advances `in`. Errors are DecodeError "{prefix}: invalid
// peer table length", "…: peer table byte length overflow", "…: truncated peer table".
std::expected<std::vector<PeerID>, SorvError> read_peer_table(ByteView& in, std::string_view prefix);

// counter + lamport_sub_counter modulo 2^32 as a Lamport time: the writers
// store the difference lamport - counter wrapped to a signed 32-bit number.
// The error is DecodeError "{prefix}: negative counter".
std::expected<Lamport, SorvError> lamport_from_counter_delta(std::int32_t counter, std::int32_t lamport_sub_counter,
                                                             std::string_view prefix);

}  // namespace velkor::docengine

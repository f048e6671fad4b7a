// The stored bytes of map and counter states: the value part, then what the
// live state needs beyond it (deleted keys, each key's peer and Lamport time;
// what a counter's sum holds beyond its rounded total). Pure functions.
#pragma once

#include <expected>

#include "docengine/common/container_idx.h"
#include "docengine/common/sorv_error.h"
#include "docengine/common/sorv_value.h"
#include "docengine/state/container_state.h"
#include "docengine/state/map_state.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

// Appends the value part (the entries holding a value) and the state part.
void encode_map_state(const MapState& state, Bytes& out);
// From the decoded value part (a Map) and the state part, or a DecodeError
// "Decode map keys_with_none_value failed" / "Decode map state failed…".
std::expected<MapState, SorvError> decode_map_state(ContainerIdx idx, const SorvValue& value, ByteView state_part);

// The total as 8 little-endian bytes (the value part), then what the sum
// holds beyond it (the state part; empty while the total is the sum).
void encode_counter_state(const CounterState& state, Bytes& out);
std::expected<CounterState, SorvError> decode_counter_state(ContainerIdx idx, const SorvValue& value,
                                                            ByteView state_part);

}  // namespace velkor::docengine

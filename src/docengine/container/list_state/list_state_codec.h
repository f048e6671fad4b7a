// The stored bytes of list and movable-list states: the values once (value
// part), then the peer table and the ids as columns (state part). Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/common/sorv_error.h"
#include "docengine/common/sorv_value.h"
#include "docengine/container/list_state/id_columns.h"
#include "docengine/container/list_state/list_state.h"
#include "docengine/container/list_state/movable_list_state.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

// Field count 1, column count 3, then the three DeltaRle id columns.
Bytes encode_list_id_columns(const std::vector<StoredIdRow>& rows);

// Appends the value part (count and compact values) and the state part.
void encode_list_state(const ListState& state, Bytes& out);
// From the decoded value part (a List) and the state part, or a DecodeError
// "Decode list state failed…".
std::expected<ListState, SorvError> decode_list_state(ContainerIdx idx, const SorvValue& value, ByteView state_part);

// Invisible positions a stored movable list may hold: unlike every other
// row, they need no bytes of the value part behind them.
inline constexpr std::uint64_t kMaxStoredInvisibleItems = 1'048'576;

// The same for movable lists ("Decode movable list state failed…"). A state
// claiming more than `max_invisible` invisible items is refused before any
// is built.
void encode_movable_list_state(const MovableListState& state, Bytes& out);
std::expected<MovableListState, SorvError> decode_movable_list_state(
    ContainerIdx idx, const SorvValue& value, ByteView state_part,
    std::uint64_t max_invisible = kMaxStoredInvisibleItems);

// Appends a list value part: the count, then each value in compact form.
void write_list_value_part(const std::vector<SorvValue>& values, Bytes& out);

}  // namespace velkor::docengine

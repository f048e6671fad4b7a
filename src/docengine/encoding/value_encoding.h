// The byte form of op values in a change block's `values` section and of
// nested engine values inside them. Pure functions over caller buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_error.h"
#include "docengine/common/sorv_value.h"
#include "docengine/encoding/registers.h"
#include "docengine/oplog/block_value.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

// Lists and maps hold at most this many entries.
inline constexpr std::uint64_t kMaxNestedCount = 1u << 28;

// The kind a `value_type` byte names: its low 7 bits, 17 and above Opaque.
ValueTypeCode value_type_code_of(std::uint8_t byte);

// Kind byte, then payload; map keys as key-register indexes, containers as
// their wire type only.
void write_nested_value(Bytes& out, const SorvValue& value, KeyRegister& keys);
// Writes a stored value back in its own kind's form, registering only its
// keys. Returns the `value_type` byte (0x80 | code for Opaque).
std::uint8_t write_block_value(Bytes& out, const BlockValue& value, KeyRegister& keys);

// Reads one nested value; container references become Normal ids of
// `peer` with counters derived from `counter` (the op's own, plus the
// index for elements of a top-level list). Every failure is the
// data-corruption error.
std::expected<SorvValue, SorvError> decode_nested_value(ByteView& cursor, const std::vector<InternalString>& keys,
                                                        PeerID peer, Counter counter);
// Reads the text of a `Str` value in place: a view into the cursor's bytes,
// checked to be UTF-8.
std::expected<std::string_view, SorvError> decode_text_value(ByteView& cursor);
// Reads the value of the kind named by the `value_type` byte.
std::expected<BlockValue, SorvError> decode_operation_value(ByteView& cursor, std::uint8_t value_type,
                                                            const std::vector<InternalString>& keys, PeerID peer,
                                                            Counter counter);

}  // namespace velkor::docengine

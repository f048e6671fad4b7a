// The fast snapshot body: three sections, each a u32 little-endian length
// and its bytes (the op log's kv bytes, the state's kv bytes or the single
// byte "E" for none, the shallow-root state's kv bytes), nothing after.
// Pure functions of their bytes; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "docengine/common/bytes_slice.h"
#include "docengine/common/sorv_error.h"
#include "docengine/doc/export_blob.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

struct FastSnapshotParts {
  BytesSlice oplog_section;
  BytesSlice shallow_root_section;         // empty for a whole history
  std::optional<BytesSlice> state_section;  // none: written as "E"
};

inline constexpr std::uint8_t kNoStateMarker = 0x45;  // "E"

// Appends the three sections in body order. REQUIRES: each fits 32 bits.
void write_fast_snapshot_body(const FastSnapshotParts& parts, Bytes& out);
// Whether every section fits its 32-bit length (a missing state counts 1).
bool fast_snapshot_parts_fit(const FastSnapshotParts& parts);

// Splits a body (copied once into a shared buffer) into its sections; the
// DecodeError texts name what is wrong ("decode_snapshot: …"). Modes other
// than FastSnapshot are refused first.
std::expected<FastSnapshotParts, SorvError> parse_fast_snapshot_body(EncodeMode mode, ByteView body);

}  // namespace velkor::docengine

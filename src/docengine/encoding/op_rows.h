// How one op becomes a row of a change block's op table, bytes of its
// `values` section and, for a deletion, a delete-start row. Used by the block encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/encoding/registers.h"
#include "docengine/oplog/op.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

class SharedArena;

struct OpRow {
  std::uint32_t container = 0;  // container-arena index
  std::int32_t prop = 0;
  std::uint8_t value_type = 0;
  std::uint32_t len = 0;
};

struct DeleteRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  std::int64_t signed_len = 0;
};

// The registers and buffers one block encoding fills while walking its ops.
struct OpRowContext {
  const SharedArena& arena;
  PeerRegister& peers;
  KeyRegister& keys;
  const StringRegister& positions;  // complete before the first op
  Bytes& values;
  std::vector<DeleteRow>& deletes;
};

// The row's `prop`; registers a map key.
std::int32_t operation_prop(const OpContent& content, OpRowContext& ctx);
// Appends the value, registers its peers and keys, adds a DeleteRow for a
// deletion; returns the `value_type` byte. A content that does not fit its
// container's type, or text that is no UTF-8, is an InternalFault.
std::uint8_t write_operation_value(const OpContent& content, ContainerType container, OpRowContext& ctx);
// The row's `len`; it must fit a signed 32-bit value (else InternalFault).
std::uint32_t operation_atom_length(const OpContent& content);

}  // namespace velkor::docengine

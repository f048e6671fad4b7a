// Writes a run of one peer's consecutive changes as a change block.
// A pure function of its inputs; reads the arena under its locks.
#pragma once

#include <span>

#include "docengine/oplog/change.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

class SharedArena;

// REQUIRES: `changes` is non-empty, of one peer, each starting where the
// previous one ends; a same-peer dependency is the id just before its
// change; every op's container is registered in `arena` and its content
// fits the container type. Violations are InternalFaults ("Empty block", …).
// Logs nine info lines on the target sorv_internal::oplog::change_store::block_encode.
Bytes encode_change_block(std::span<const Change> changes, const SharedArena& arena);

}  // namespace velkor::docengine

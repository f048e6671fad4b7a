// Reads a change block back into changes, registering the containers it
// names in the document's arena. Thread-safe as far as the arena is.
#pragma once

#include <expected>
#include <vector>

#include "docengine/common/sorv_error.h"
#include "docengine/encoding/block_header.h"
#include "docengine/oplog/change.h"

namespace velkor::docengine {

class SharedArena;

// The block's changes in order (a change the op rows do not reach stays
// empty). Malformed input of any kind is a SorvError; containers registered
// before a failure stay registered (the importer rolls the arena back).
// Fills the holder's header slot.
std::expected<std::vector<Change>, SorvError> decode_change_block(const ChangeBlockBytes& block, SharedArena& arena);

}  // namespace velkor::docengine

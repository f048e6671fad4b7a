// Deletions replayed in a shallow document. Its trackers start from the
// shallow root's content, which lacks what the root itself had deleted, so an
// op made beside the root (without those deletions) counts characters the
// tracker does not hold: its positions may name the wrong atoms. Its target
// ids do not change, so the targets are looked up by id when the positions
// do not lead to them.
#pragma once

#include <cstdint>

#include "docengine/common/ids.h"
#include "docengine/container/richtext/tracker/tracker.h"

namespace velkor::docengine {

// The op `op` deleted `len` atoms whose ids start at `target`, at visible
// position `first` of its version (reversed: a backward deletion). Deletes
// them where the positions hold them, else every visible run of them at its
// own position; targets the tracker no longer shows stay deleted.
void remove_by_target_id(Tracker& tracker, IdFull op, ID target, std::uint32_t first, std::uint32_t len,
                         bool reversed);

}  // namespace velkor::docengine

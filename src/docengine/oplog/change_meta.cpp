/*
 * Copies a change's descriptive fields and works out its atom count from the ops.
 */
#include "docengine/oplog/change_meta.h"

namespace velkor::docengine {

ChangeMeta ChangeMeta::from_change(const Change& change) {
  return ChangeMeta{change.id, change.lamport, change.timestamp, change.commit_msg, change.deps, change.atom_len()};
}

}  // namespace velkor::docengine

// Cutting off the part of a change that a version already holds, in the
// three shapes the import paths need. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <vector>

#include "docengine/oplog/change.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

// With k = the counter `vv` records for the change's peer (0 when absent):
// a change starting at or after k stays whole; one without ops or ending at
// or before k is known and dropped; otherwise its tail from counter k stays.
std::optional<Change> trim_known_prefix(const VersionVector& vv, Change change);
// The same rule in place for changes[index]; answers whether it stays.
bool trim_known_prefix_for_updates(Counter known, std::vector<Change>& changes, std::size_t index);
// Appends the change, or its unknown tail, to `out`; nothing when known.
void push_unknown_part(const VersionVector& vv, std::vector<Change>& out, const Change& change);

}  // namespace velkor::docengine

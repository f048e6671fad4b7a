// What an import refuses in a decoded batch or a snapshot's history
// although its bytes are well formed: changes this version could hold but
// not carry through every export. Run under the op log's lock, before the
// batch is merged or the snapshot's state built.
#pragma once

#include <expected>
#include <vector>

#include "docengine/common/sorv_error.h"
#include "docengine/oplog/change.h"

namespace velkor::docengine {

class SharedArena;

// A DecodeError for a container of a type this version does not know (as
// the target of an op or a value it creates): its state could not be
// exported; and for a text mark whose start and end are not neighbours in
// one change: the text would keep a mark that never closes. A change that
// `starts_at_trimmed_history` (a shallow history's first of its peer) may
// open with the end of a mark whose start lies below the root.
std::expected<void, SorvError> check_importable_change(const Change& change, const SharedArena& arena,
                                                       bool starts_at_trimmed_history = false);
std::expected<void, SorvError> check_importable_changes(const std::vector<Change>& changes, const SharedArena& arena);

}  // namespace velkor::docengine

// What a shallow document held at its shallow root, read for the diff
// calculators from the history cache's shallow-root states: the elements of
// a list, the positions of a movable list, the chunks of a text. Takes the
// history cache's lock, then the shallow-root store's; the caller holds the
// op log's.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/container/list_state/list_tree.h"
#include "docengine/richtext/richtext_state_chunk.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class OpLog;

// Whether the op log's history starts at a shallow root.
bool is_shallow_history(const OpLog& oplog);
// The version a tracker primed from the shallow root shows: the root's
// version, lowered to `target` where that is below it.
VersionVector shallow_root_base(const OpLog& oplog, const VersionVector& target);
// The list's elements at the shallow root, in order; none when the document
// is not shallow or the root holds no state for the container.
std::optional<std::vector<ListElem>> shallow_root_list(const OpLog& oplog, ContainerIdx idx);
// One position of a movable list at the shallow root: the op that made it,
// the element standing there (none for an empty one) and that element's
// value (null for none).
struct RootListPosition {
  ListElem item;
  std::optional<IdLp> element;
};
// The movable list's positions at the shallow root, in order, empty ones
// included; none as for lists.
std::optional<std::vector<RootListPosition>> shallow_root_movable_list(const OpLog& oplog, ContainerIdx idx);
// The text's chunks at the shallow root, in order.
std::optional<std::vector<RichtextStateChunk>> shallow_root_text(const OpLog& oplog, ContainerIdx idx);

}  // namespace velkor::docengine

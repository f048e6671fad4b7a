// Classifying a decoded batch before it is merged: whether any change
// applies now, whether one rests on trimmed history, and whether list or
// tree ops take part in what applies. Reads only the batch's changes.
#include <algorithm>

#include "docengine/dag/op_log.h"

namespace velkor::docengine {
ImportBatchClass OpLog::classify_import_batch(const std::vector<Change>& changes) const {
  ImportBatchClass out;
  bool applicable_list_or_tree = false;
  for (const Change& change : changes) {
    if (change.ctr_end() <= dag_.vv().get(change.peer())) continue;  // fully known
    if (dag_.deps_before_shallow_root(change.deps)) {
      out.depends_on_trimmed = true;
      continue;
    }
    const std::vector<ID> deps = change.deps.ids();
    if (std::all_of(deps.begin(), deps.end(), [&](const ID& dep) { return dag_.lamport_of(dep).has_value(); })) {
      out.has_applicable = true;
      applicable_list_or_tree = applicable_list_or_tree || has_list_or_tree_op(change);
    }
  }
  out.needs_rollback_guard = applicable_list_or_tree || (out.has_applicable && pending_changes_.holds_list_or_tree_op());
  return out;
}

}  // namespace velkor::docengine

// Applying diffs computed from the op log to the document's state.
#include <algorithm>

#include "docengine/container/richtext/richtext_state.h"
#include "docengine/state/doc_state.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

void DocState::apply_diff(std::vector<ContainerDiff> diffs, Frontiers frontiers) {
  if (in_txn_) throw InternalFault("apply_diff should not be called in a transaction");
  // Every container with a state is a root until child containers exist, so
  // index order is parents-first and keeps runs reproducible.
  std::stable_sort(diffs.begin(), diffs.end(), [](const ContainerDiff& a, const ContainerDiff& b) { return a.idx < b.idx; });
  for (ContainerDiff& entry : diffs) {
    ContainerState& state = store_.get_or_create_state_mut(entry.idx);
    if (auto* text = std::get_if<RawTextDeltaRope>(&entry.diff)) {
      if (text->is_empty()) continue;
      RichtextState* richtext = state.richtext();
      if (richtext == nullptr) throw InternalFault("a text diff for a container without text state");
      richtext->apply_diff(*text);
    } else {
      CounterState* counter = state.counter();
      if (counter == nullptr) throw InternalFault("a counter diff for a container without counter state");
      counter->value += std::get<CounterDiff>(entry.diff).delta;
    }
  }
  frontiers_ = std::move(frontiers);
}

}  // namespace velkor::docengine

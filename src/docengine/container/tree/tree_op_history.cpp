/*
 * Files tree ops by Lamport time and peer, notes which nodes have their creating op here, and
 * finds the earliest op on which two versions differ.
 */
#include "docengine/container/tree/tree_op_history.h"

#include <algorithm>

namespace velkor::docengine {

void TreeOpHistory::insert(IdFull id, std::shared_ptr<const TreeOp> op) {
  const auto* create = std::get_if<TreeOp::Create>(&op->action);
  const bool creates_itself = create != nullptr && create->target == TreeID{id.peer, id.counter};
  const auto [it, inserted] = ops_.try_emplace(id.idlp(), TreeHistoryOp{std::move(op), id.counter});
  if (!inserted) return;
  const bool first_at_counter = lamport_of_[id.peer].emplace(id.counter, id.lamport).second;
  if (creates_itself && first_at_counter) created_.insert(create->target);
}

bool TreeOpHistory::creates(TreeID node) const { return created_.contains(node); }

std::optional<Lamport> TreeOpHistory::first_disagreement(const VersionVector& a, const VersionVector& b) const {
  const VersionVectorDiff d = a.diff(b);
  std::optional<Lamport> first;
  for (const IdSpanVector* side : {&d.left, &d.right}) {
    for (const auto& [peer, span] : *side) {
      const auto ops = lamport_of_.find(peer);
      if (ops == lamport_of_.end()) continue;
      // The span is half open: for counters 3 up to 7, ops at 1, 5 and 9 give 5, while ops at 1
      // and 9 give 9, past the end, so this peer adds nothing.
      const auto op = ops->second.lower_bound(span.start);
      if (op == ops->second.end() || op->first >= span.end) continue;
      first = first ? std::min(*first, op->second) : op->second;
    }
  }
  return first;
}

}  // namespace velkor::docengine

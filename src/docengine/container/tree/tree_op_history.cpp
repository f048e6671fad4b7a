#include "docengine/container/tree/tree_op_history.h"

#include <algorithm>

namespace velkor::docengine {

void TreeOpHistory::insert(IdFull id, std::shared_ptr<const TreeOp> op) {
  const auto [it, inserted] = ops_.try_emplace(id.idlp(), TreeHistoryOp{std::move(op), id.counter});
  if (inserted) lamport_of_[id.peer].emplace(id.counter, id.lamport);
}

bool TreeOpHistory::creates(TreeID node) const {
  const auto peer = lamport_of_.find(node.peer);
  if (peer == lamport_of_.end()) return false;
  const auto lamport = peer->second.find(node.counter);
  if (lamport == peer->second.end()) return false;
  const auto op = ops_.find(IdLp{node.peer, lamport->second});
  if (op == ops_.end()) return false;
  const auto* create = std::get_if<TreeOp::Create>(&op->second.op->action);
  return create != nullptr && create->target == node;
}

std::optional<Lamport> TreeOpHistory::first_disagreement(const VersionVector& a, const VersionVector& b) const {
  const VersionVectorDiff d = a.diff(b);
  std::optional<Lamport> first;
  for (const IdSpanVector* side : {&d.left, &d.right}) {
    for (const auto& [peer, span] : *side) {
      const auto ops = lamport_of_.find(peer);
      if (ops == lamport_of_.end()) continue;
      const auto op = ops->second.lower_bound(span.start);
      if (op == ops->second.end() || op->first >= span.end) continue;
      first = first ? std::min(*first, op->second) : op->second;
    }
  }
  return first;
}

}  // namespace velkor::docengine

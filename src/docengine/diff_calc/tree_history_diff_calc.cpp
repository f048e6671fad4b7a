#include "docengine/diff_calc/tree_history_diff_calc.h"

#include <memory>
#include <optional>
#include <string>

#include "docengine/container/tree/tree_state.h"
#include "docengine/dag/op_log.h"
#include "docengine/history_cache/history_cache.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// New ops from a peer may only name nodes created in their causal past (or
// earlier in their own change): a node moved before it exists, or created
// under one that does not, breaks every later replay.
void feed_checked_tree_ops(const OpLog& oplog, ContainerIdx idx, const VersionVector& from, const VersionVector& to,
                           const TreeOpHistory& history, TreeDiffCalculator& calculator) {
  // In a shallow history a node below the root was created there.
  const VersionVector root = oplog.dag().shallow_root_vv().to_vv();
  const auto created_before = [&](TreeID node, const VersionVector& before) {
    return version_includes(before, node.peer, node.counter) &&
           (history.creates(node) || version_includes(root, node.peer, node.counter));
  };
  oplog.visit_container_ops_between(idx, from, to, [&](const VersionVector& before, const OperationVisit& visit) {
    const TreeOp* op = visit.operation.content.tree();
    if (op == nullptr) throw InternalFault("a tree holds an op that is no tree op");
    const IdFull id{visit.peer, visit.lamport, visit.operation.counter};
    const TreeID target = op->target();
    const bool is_create = std::holds_alternative<TreeOp::Create>(op->action);
    if (is_create ? !(target == TreeID{id.peer, id.counter}) : !created_before(target, before)) {
      throw InternalFault("tree op " + id.id().to_string() + " names node " + target.to_string() +
                          " that its history does not create");
    }
    const TreeParentId parent = tree_op_parent(*op);
    if (parent.is_node() && !created_before(parent.node_id(), before)) {
      throw InternalFault("tree op " + id.id().to_string() + " names parent " + parent.node_id().to_string() +
                          " that its history does not create");
    }
    calculator.apply_change(*op, id);
  });
}

}  // namespace

std::pair<InternalDiff, DiffMode> TreeHistoryDiffCalculator::calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                                            const DiffCalcVersionInfo& info,
                                                                            const OnNewContainer& on_new_container) {
  // The document's cache is the op log's change hook; a bare op log gets a
  // cache filled for this question.
  std::shared_ptr<HistoryCache> cache = std::dynamic_pointer_cast<HistoryCache>(oplog.change_hook());
  if (cache == nullptr) cache = std::make_shared<HistoryCache>();
  std::optional<std::string> fault;
  std::optional<std::pair<InternalDiff, DiffMode>> result;
  {
    auto parts = cache->lock();
    try {
      HistoryCache::ensure_tree_histories(*parts, oplog);
      TreeOpHistory& history = HistoryCache::tree_history(*parts, idx);
      // A checkout only moves between versions whose ops were checked when
      // they came in.
      if (mode_ != DiffMode::Checkout) feed_checked_tree_ops(oplog, idx, info.from_vv, info.to_vv, history, calculator_);
      TreeDiffCalculator::Result diff = calculator_.calculate_diff(history, info.from_vv, info.to_vv);
      result.emplace(std::move(diff.delta), diff.mode);
    } catch (const InternalFault& f) {
      fault = f.what();
      // The histories may be half moved: the next user rebuilds them.
      parts->tree_histories.reset();
    }
  }
  if (fault) throw InternalFault(*fault);
  // A node a checkout brings into being (new or revived) shows its metadata
  // whole; the recorded items of a linear import create nodes with theirs.
  if (result->second == DiffMode::Checkout) {
    for (const TreeDeltaItem& item : std::get<TreeDelta>(result->first).diff) {
      if (item.action.kind == TreeDeltaAction::Kind::Create) on_new_container(tree_node_meta_container(item.target));
    }
  }
  return std::move(*result);
}

}  // namespace velkor::docengine

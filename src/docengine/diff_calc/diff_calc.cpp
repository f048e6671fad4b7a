#include "docengine/diff_calc/diff_calc.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "docengine/container/tree/tree_diff_calc.h"
#include "docengine/dag/op_log.h"
#include "docengine/diff_calc/text_diff_calc.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

CounterDiff calc_counter_diff(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                              const VersionVector& to) {
  // Subtractions first, then additions: the sum does not depend on the
  // order in which concurrent increments arrive.
  double minus = 0;
  double plus = 0;
  oplog.visit_container_ops_up_to(idx, to, [&](const VersionVector&, const OperationVisit& visit) {
    if (visit.operation.counter < from.get(visit.peer)) return;
    const FutureOp* future = visit.operation.content.future();
    const auto* increment = future != nullptr ? std::get_if<CounterIncrement>(future) : nullptr;
    if (increment == nullptr) throw InternalFault("a counter holds an op that is no increment");
    (increment->amount < 0 ? minus : plus) += increment->amount;
  });
  return CounterDiff{minus + plus};
}

// New ops from a peer may only name nodes created in their causal past (or
// earlier in their own change): a node moved before it exists, or created
// under one that does not, breaks every later replay. Refused as a fault,
// which rolls the import back.
void feed_checked_tree_ops(const OpLog& oplog, ContainerIdx idx, const VersionVector& from, const VersionVector& to,
                           const TreeOpHistory& history, TreeDiffCalculator& calculator) {
  const auto created_before = [&](TreeID node, const VersionVector& before) {
    return version_includes(before, node.peer, node.counter) && history.creates(node);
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

std::vector<ContainerIdx> affected_containers(const OpLog& oplog, const VersionVector& from, const VersionVector& to) {
  std::set<ContainerIdx> found;
  // Both ways: a checkout may also go back past ops `from` holds.
  std::vector<IdSpan> spans = to.iter_ahead(from);
  for (IdSpan& span : from.iter_ahead(to)) spans.push_back(span);
  for (const IdSpan& span : spans) {
    for (const BlockChangeRef& ref : oplog.change_store().get_blocks_in_range(span)) {
      for (const Op& op : ref.change().ops) {
        if (op.end_counter() > span.counter.start && op.counter < span.counter.end) found.insert(op.container);
      }
    }
  }
  return {found.begin(), found.end()};
}

ContainerDiff DiffCalc::calc_map_diff(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                      const VersionVector& to, DiffMode mode) {
  MapDiffCalculator calculator;
  calculator.start_tracking(mode);
  if (mode == DiffMode::Linear || mode == DiffMode::ImportGreaterUpdates) {
    oplog.visit_container_ops_between(idx, from, to, [&](const VersionVector&, const OperationVisit& visit) {
      calculator.apply_change(visit.operation, visit.peer, visit.lamport);
    });
  }
  auto [delta, applied_mode] = calculator.calculate_diff(oplog, *history_, idx, from, to, {});
  return ContainerDiff{idx, std::move(delta), applied_mode};
}

ContainerDiff DiffCalc::calc_tree_diff(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                       const VersionVector& to, DiffMode mode) {
  TreeDiffCalculator calculator(idx);
  calculator.start_tracking(mode);
  // A fault is raised only after the history lock is released, so that a
  // refused import leaves the lock usable for the rollback.
  std::optional<std::string> fault;
  std::optional<ContainerDiff> result;
  {
    auto parts = history_->lock();
    try {
      HistoryCache::ensure_tree_histories(*parts, oplog);
      TreeOpHistory& history = HistoryCache::tree_history(*parts, idx);
      if (mode != DiffMode::Checkout) feed_checked_tree_ops(oplog, idx, from, to, history, calculator);
      auto [delta, applied_mode] = calculator.calculate_diff(history, from, to);
      result = ContainerDiff{idx, std::move(delta), applied_mode};
    } catch (const InternalFault& f) {
      fault = f.what();
      // The histories may be half changed: the next user rebuilds them.
      parts->tree_histories.reset();
    }
  }
  if (fault) throw InternalFault(*fault);
  return std::move(*result);
}

ContainerDiff DiffCalc::calc_container_diff(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                            const VersionVector& to, DiffMode mode) {
  const ContainerType type = idx.get_type();
  if (type == ContainerType::kMap) return calc_map_diff(oplog, idx, from, to, mode);
  if (type == ContainerType::kTree) return calc_tree_diff(oplog, idx, from, to, mode);
  if (type == ContainerType::kText) return ContainerDiff{idx, text_[idx].calculate(oplog, idx, from, to)};
  if (type == ContainerType::kCounter) return ContainerDiff{idx, calc_counter_diff(oplog, idx, from, to)};
  throw InternalFault("no diff calculator for container " + idx.debug_string());
}

std::vector<ContainerDiff> DiffCalc::calc_diffs(const OpLog& oplog, const VersionVector& from, const VersionVector& to,
                                                DiffMode mode) {
  std::vector<ContainerDiff> out;
  if (from == to) return out;
  for (ContainerIdx idx : affected_containers(oplog, from, to)) {
    // Kinds this version does not know keep their ops for writing back but
    // have no value to change.
    if (idx.get_type().is_unknown()) continue;
    ContainerDiff diff = calc_container_diff(oplog, idx, from, to, mode);
    const bool empty = std::visit(
        [](const auto& d) {
          if constexpr (std::is_same_v<std::decay_t<decltype(d)>, CounterDiff>) {
            return std::abs(d.delta) < 2.220446049250313e-16;
          } else if constexpr (std::is_same_v<std::decay_t<decltype(d)>, MapDelta>) {
            return d.empty();
          } else if constexpr (std::is_same_v<std::decay_t<decltype(d)>, MovableListInnerDelta>) {
            return d.list.is_empty() && d.elements.empty();
          } else {
            return d.is_empty();
          }
        },
        diff.diff);
    if (!empty) out.push_back(std::move(diff));
  }
  return out;
}

}  // namespace velkor::docengine

// Walks over a document's ops built on the causal iteration: a container's
// ops up to a version, and the start of a shallow export.
#include <algorithm>

#include "docengine/dag/causal_iter.h"
#include "docengine/dag/op_log.h"
#include "platform/base/arith.h"

namespace velkor::docengine {

void OpLog::visit_container_ops_up_to(
    ContainerIdx container, const VersionVector& vv,
    const std::function<void(const VersionVector&, const OperationVisit&)>& visitor) const {
  visit_container_ops_between(container, VersionVector(), vv, visitor);
}

void OpLog::visit_container_ops_between(
    ContainerIdx container, const VersionVector& from, const VersionVector& vv,
    const std::function<void(const VersionVector&, const OperationVisit&)>& visitor) const {
  // `from` is below `vv`, so it is the common ancestor: the walk covers
  // exactly the ops between, without searching the DAG for one. A shallow
  // history begins at its root: nothing below it is stored.
  VersionVector start = from;
  for (const auto& [peer, root] : dag_.shallow_root_vv().to_vv()) {
    const Counter bounded = std::min(root, vv.get(peer));
    if (start.get(peer) < bounded) start.insert(peer, bounded);
  }
  const Frontiers from_frontiers = dag_.vv_to_frontiers(start);
  DagCausalIter dag_walk(dag_, from_frontiers, start.diff(vv).right);
  CausalIter walk(start, DiffMode::Import, std::move(dag_walk), dag_, start, vv);
  while (std::optional<CausalChange> item = walk.next()) {
    const Change& c = item->change.change();
    const auto& ops = c.ops;
    auto it = std::partition_point(ops.begin(), ops.end(), [&](const Op& op) {
      return std::int64_t{op.counter} + static_cast<std::int64_t>(op.atom_len()) - 1 < item->start;
    });
    for (; it != ops.end() && it->counter < item->end; ++it) {
      const Op& op = *it;
      if (!(op.container == container)) continue;
      const std::uint64_t len = op.atom_len();
      if (std::int64_t{op.counter} + static_cast<std::int64_t>(len) - 1 < item->start) continue;
      const std::int64_t from = std::max<std::int64_t>(std::int64_t{item->start} - op.counter, 0);
      const std::int64_t to =
          std::min<std::int64_t>(std::int64_t{item->end} - op.counter, static_cast<std::int64_t>(len));
      const bool whole = from == 0 && to == static_cast<std::int64_t>(len);
      const Op visited = whole ? op : op.slice(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to));
      VersionVector& current = *item->current_vv;
      if (visited.counter > 0 && current.get(c.peer()) < visited.counter) current.insert(c.peer(), visited.counter);
      const Lamport lamport = c.lamport + static_cast<Lamport>(visited.counter - c.id.counter);
      visitor(current, OperationVisit{visited, c.peer(), c.timestamp, 0, visited.atom_len(), lamport});
    }
  }
}

Frontiers calc_shallow_start_frontiers(const OpLog& oplog, const Frontiers& target) {
  const SorvDag& dag = oplog.dag();
  Frontiers f = target;
  while (f.len() >= 2) {
    std::vector<ID> ids = f.ids();
    std::sort(ids.begin(), ids.end());
    Frontiers reduced;
    std::size_t i = 0;
    for (; i + 1 < ids.size(); i += 2) {
      const Frontiers common = dag.find_common_ancestor(Frontiers(ids[i]), Frontiers(ids[i + 1])).first;
      for (const ID& id : common.ids()) reduced.push(id);
    }
    if (i < ids.size()) reduced.push(ids[i]);
    if (reduced == f) return dag.clamp_to_shallow_root(Frontiers());
    f = std::move(reduced);
  }
  Frontiers start;
  for (const ID& id : f.ids()) {
    const std::optional<StoredOperationRef> op = oplog.change_store().get_operation_by_id(id);
    const InnerListOp* list = op ? op->op().content.list() : nullptr;
    // A style start takes its matching end (the next op) into the start version.
    if (list != nullptr && list->get<InnerListOp::StyleStart>() != nullptr) {
      start.push(ID{id.peer, saturating_add<Counter>(id.counter, 1)});
    } else {
      start.push(id);
    }
  }
  return dag.clamp_to_shallow_root(std::move(start));
}

Frontiers shallow_export_start(const OpLog& oplog, const Frontiers& target, const VersionVector& end_vv) {
  const SorvDag& dag = oplog.dag();
  Frontiers start = calc_shallow_start_frontiers(oplog, target);
  for (;;) {
    const std::optional<VersionVector> start_vv = dag.frontiers_to_vv(start);
    if (!start_vv) return start;
    // A peer's later ops include its first one past the start, so checking
    // that one per peer covers every exported op.
    std::optional<ID> beside;
    for (const auto& [peer, end] : end_vv) {
      const Counter first = std::max<Counter>(start_vv->get(peer), 0);
      if (end <= first) continue;
      const std::optional<PersistentVersionVector> seen = dag.vv_of_id(ID{peer, first});
      const bool includes_start = seen && std::ranges::all_of(*start_vv, [&](const auto& entry) {
        return entry.second <= 0 || seen->get(entry.first).value_or(0) >= entry.second;
      });
      if (!includes_start) {
        beside = ID{peer, first};
        break;
      }
    }
    if (!beside) return start;
    Frontiers earlier =
        calc_shallow_start_frontiers(oplog, dag.find_common_ancestor(start, Frontiers(*beside)).first);
    // Only a start clamped to the document's own root can stay put.
    if (earlier == start) return start;
    start = std::move(earlier);
  }
}

}  // namespace velkor::docengine

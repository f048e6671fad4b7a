// Causal iteration over the DAG: the node runs between two versions in an
// order where every run comes after its dependencies, and the stored changes
// of those runs each with the version just before it. Borrows the DAG; a
// single-threaded walk under the operation log's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "docengine/change_store/change_block.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/dag/sorv_dag.h"

namespace velkor::docengine {

// A run inside a node: offsets [start, end) from the node's first op.
struct DagIterItem {
  DagNode node;
  Counter start = 0;
  Counter end = 0;
};

class DagCausalIter {
 public:
  DagCausalIter(const SorvDag& dag, Frontiers frontier, IdSpanVector target);

  std::optional<DagIterItem> next();
  // `One` of the last id yielded (the start frontiers before the first).
  const Frontiers& frontier() const { return frontier_; }
  const IdSpanVector& target() const { return target_; }

 private:
  DagNode node_at(ID id) const;
  bool in_target(ID id) const;

  Frontiers frontier_;
  std::vector<ID> stack_;
  const SorvDag* dag_;
  IdSpanVector target_;
  std::unordered_map<ID, std::uint32_t> in_degree_;
  std::map<ID, std::vector<ID>> succ_;
};

// A stored change, the window [start, end) of its counters to use, and the
// shared cell holding the version just before the change.
struct CausalChange {
  BlockChangeRef change;
  Counter start = 0;
  Counter end = 0;
  std::shared_ptr<VersionVector> current_vv;
};

class CausalIter {
 public:
  CausalIter(VersionVector common_vv, DiffMode mode, DagCausalIter dag_iter, const SorvDag& dag,
             VersionVector start_vv, VersionVector end_vv);

  // The next change window; the cell is rewritten by each call.
  std::optional<CausalChange> next();

  VersionVector common_vv;
  DiffMode mode;
  DagCausalIter dag_iter;
  std::shared_ptr<VersionVector> current_vv = std::make_shared<VersionVector>();
  const SorvDag* dag;
  VersionVector start_vv;
  VersionVector end_vv;
  std::optional<DagIterItem> peeked;
  Counter peeked_offset = 0;
};

}  // namespace velkor::docengine

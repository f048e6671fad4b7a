// The tree kind among the per-container diff calculators: the tree's move
// history lives in the op log's history cache; new ops are checked against
// it before the move index replays them. Not thread-safe; under the op log's lock.
#pragma once

#include <utility>

#include "docengine/common/container_idx.h"
#include "docengine/container/tree/tree_diff_calc.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/diff_calc/diff_calc_types.h"
#include "docengine/state/container_diff.h"

namespace velkor::docengine {

class OpLog;

class TreeHistoryDiffCalculator {
 public:
  explicit TreeHistoryDiffCalculator(ContainerIdx idx) : calculator_(idx) {}

  void start_tracking(DiffMode mode) {
    mode_ = mode;
    calculator_.start_tracking(mode);
  }
  // Reads the container's ops between the versions of `info` from the op
  // log itself. Ops naming nodes their causal past never created throw
  // InternalFault (the importer rolls back); the history cache's lock is
  // released before, so the rollback can clear it. In history mode the
  // metadata map of every node the diff creates goes to `on_new_container`.
  std::pair<InternalDiff, DiffMode> calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                   const DiffCalcVersionInfo& info,
                                                   const OnNewContainer& on_new_container);
  void finish_pass() { calculator_.finish_pass(); }

 private:
  TreeDiffCalculator calculator_;
  DiffMode mode_ = DiffMode::Checkout;
};

}  // namespace velkor::docengine

// The map diff: which keys of a map hold another value at the target
// version. Checkout and Import answer from the op log's history cache
// (values only); the additive modes from the writes fed in. Not thread-safe.
#pragma once

#include <utility>

#include "docengine/common/container_idx.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/diff_calc/diff_calc_types.h"
#include "docengine/state/container_diff.h"

namespace velkor::docengine {

class OpLog;

class MapDiffCalculator {
 public:
  void start_tracking(DiffMode mode) {
    changed_.clear();
    mode_ = mode;
  }
  // Keeps the later write per key; fed ops of equal (Lamport, peer) replace.
  // REQUIRES: a map set (else InternalFault).
  void apply_change(const OpInChange& op);
  // The changed keys and the mode they apply under. `on_new_container` hears
  // of container values the history-cache modes report.
  std::pair<InternalDiff, DiffMode> calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                   const DiffCalcVersionInfo& info,
                                                   const OnNewContainer& on_new_container);
  void finish_pass() { changed_.clear(); }

 private:
  MapDelta changed_;
  DiffMode mode_ = DiffMode::Checkout;
};

}  // namespace velkor::docengine

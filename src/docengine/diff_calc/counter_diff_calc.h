// The diff of a counter between two versions: the increments one version
// holds and the other lacks. Keeps every increment it was fed, so any two
// versions covered by them can be answered. Not thread-safe.
#pragma once

#include <map>
#include <utility>

#include "docengine/common/ids.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/diff_calc/diff_calc_types.h"
#include "docengine/state/container_diff.h"

namespace velkor::docengine {

class CounterDiffCalculator {
 public:
  void apply_change(const OpInChange& op);
  // The exact sum: it does not depend on the order in which concurrent
  // increments arrived.
  std::pair<InternalDiff, DiffMode> calculate_diff(const DiffCalcVersionInfo& info) const;

 private:
  std::map<ID, double> increments_;
};

}  // namespace velkor::docengine

// One calculator per container, of the kind its type calls for, behind the
// four steps every kind answers: start tracking, take ops, compute the diff,
// finish the pass. Not thread-safe: used under the op log's lock.
#pragma once

#include <utility>
#include <variant>

#include "docengine/common/container_idx.h"
#include "docengine/diff_calc/counter_diff_calc.h"
#include "docengine/diff_calc/list_diff_calc.h"
#include "docengine/diff_calc/map_diff_calc.h"
#include "docengine/diff_calc/richtext_diff_calc.h"
#include "docengine/diff_calc/tree_history_diff_calc.h"

namespace velkor::docengine {

class OpLog;

// A kind this version does not know: ignores its ops, changes nothing.
struct UnknownDiffCalculator {};

class ContainerDiffCalculator {
 public:
  // The kind follows the container's type. REQUIRES: a kind with a
  // calculator (text, counter, map, list, movable list, tree,
  // unknown; else InternalFault).
  explicit ContainerDiffCalculator(ContainerIdx idx);

  void start_tracking(const OpLog& oplog, ContainerIdx idx, const VersionVector& vv, DiffMode mode);
  void apply_change(const OpLog& oplog, const OpInChange& op, const VersionVector* vv);
  std::pair<InternalDiff, DiffMode> calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                   const DiffCalcVersionInfo& info,
                                                   const OnNewContainer& on_new_container);
  void finish_pass();
  // Only kinds that replay into a tracker keep the flag.
  void set_needs_replay();

  RichtextDiffCalculator* richtext() { return std::get_if<RichtextDiffCalculator>(&kind_); }

 private:
  std::variant<RichtextDiffCalculator, CounterDiffCalculator, UnknownDiffCalculator, MapDiffCalculator,
               ListDiffCalculator, MovableListDiffCalculator, TreeHistoryDiffCalculator>
      kind_;
};

}  // namespace velkor::docengine

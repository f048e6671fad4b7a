// The diffs of lists and movable lists in tracker form: the container's ops
// replayed in causal order into a sequence tracker, whose diff between two
// versions becomes a SeqDelta; movable lists add, per element, its position
// and value at the target. Trackers are kept between calls and fed only the
// ops they have not seen. Not thread-safe; under the op log's lock.
#pragma once

#include <unordered_map>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/container/list_state/movable_list_state.h"
#include "docengine/container/list_state/seq_delta.h"
#include "docengine/container/richtext/tracker/tracker.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/diff_calc/diff_calc_types.h"
#include "docengine/state/container_diff.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class OpLog;
struct OperationVisit;

class ListDiffCalculator {
 public:
  // The diff between the versions of `info`, as (ListRaw, Checkout). The
  // calculator reads the container's ops from the op log itself.
  std::pair<InternalDiff, DiffMode> calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                   const DiffCalcVersionInfo& info) {
    return {calculate(oplog, idx, info.from_vv, info.to_vv), DiffMode::Checkout};
  }
  SeqDelta calculate(const OpLog& oplog, ContainerIdx idx, const VersionVector& from, const VersionVector& to);

 private:
  Tracker tracker_;
  VersionVector fed_;
};

// What placed or valued a movable-list element: the op's (peer, Lamport) and counter.
struct ElementEvent {
  IdLp op;
  Counter counter = 0;
  SorvValue value;  // sets only
};

// Every move and set of one element, and the insert that created it.
struct ElementHistory {
  ID insert;
  SorvValue initial;
  std::vector<ElementEvent> moves;
  std::vector<ElementEvent> sets;
};

class MovableListDiffCalculator {
 public:
  void start_tracking(DiffMode mode) { mode_ = mode; }
  // The diff between the versions of `info`, applied by the state in the
  // mode the calculation was started with.
  std::pair<InternalDiff, DiffMode> calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                   const DiffCalcVersionInfo& info) {
    return {calculate(oplog, idx, info.from_vv, info.to_vv), mode_};
  }
  MovableListInnerDelta calculate(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                  const VersionVector& to);

  // The position id at `vv`: the visible move with the greatest (Lamport,
  // peer), else the insert when visible; none when the element does not exist.
  std::optional<IdLp> position_at(const ElementHistory& h, IdLp elem, const VersionVector& vv) const;
  // The value and the id of what gave it, at `vv`.
  std::optional<std::pair<SorvValue, IdLp>> value_at(const ElementHistory& h, IdLp elem,
                                                     const VersionVector& vv) const;

 private:
  void feed(const OpLog& oplog, const VersionVector& before, const OperationVisit& visit);
  void report(IdLp elem, const ElementHistory& h, const VersionVector& from, const VersionVector& to,
              MovableListInnerDelta& out) const;

  Tracker tracker_;
  VersionVector fed_;
  DiffMode mode_ = DiffMode::Checkout;
  std::unordered_map<IdLp, ElementHistory> elements_;
  // The element each move op placed: a position made by a move shows it.
  std::unordered_map<IdLp, IdLp> moved_elements_;
  // The elements the ops fed by the current call touched.
  std::vector<IdLp> fed_elements_;
};

}  // namespace velkor::docengine

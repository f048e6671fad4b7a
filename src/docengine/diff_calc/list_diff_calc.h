// The diffs of lists and movable lists in tracker form: the container's ops
// replayed in causal order into a sequence tracker, whose diff between two
// versions becomes a SeqDelta; movable lists add, per element, its position
// and value at the target, read from the history cache. Trackers are kept between calls and fed only the
// ops they have not seen. Not thread-safe; under the op log's lock.
#pragma once

#include <unordered_map>
#include <unordered_set>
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
  // calculator reads the container's ops from the op log itself; every
  // container value the diff inserts goes to `on_new_container`.
  std::pair<InternalDiff, DiffMode> calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                   const DiffCalcVersionInfo& info,
                                                   const OnNewContainer& on_new_container) {
    return {calculate(oplog, idx, info.from_vv, info.to_vv, on_new_container), DiffMode::Checkout};
  }
  SeqDelta calculate(const OpLog& oplog, ContainerIdx idx, const VersionVector& from, const VersionVector& to,
                     const OnNewContainer& on_new_container);

 private:
  // A shallow document's tracker starts with the root's elements, known by
  // id only; their values are kept here.
  void prime_from_shallow_root(const OpLog& oplog, ContainerIdx idx, const VersionVector& target);

  Tracker tracker_;
  VersionVector fed_;
  bool primed_ = false;
  std::unordered_map<ID, SorvValue> root_values_;
};

class MovableListHistory;

class MovableListDiffCalculator {
 public:
  void start_tracking(DiffMode mode) { mode_ = mode; }
  // The diff between the versions of `info`, applied by the state in the
  // mode the calculation was started with. A container value that an
  // element shows anew (new, revived, moved or set) goes to `on_new_container`.
  std::pair<InternalDiff, DiffMode> calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                   const DiffCalcVersionInfo& info,
                                                   const OnNewContainer& on_new_container) {
    return {calculate(oplog, idx, info.from_vv, info.to_vv, on_new_container), mode_};
  }
  // Element positions and values come from the document's history cache.
  MovableListInnerDelta calculate(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                  const VersionVector& to, const OnNewContainer& on_new_container);

 private:
  // An element's insert, when the caller has it at hand.
  struct KnownInsert {
    ID id;
    SorvValue value;
  };
  struct Lookup;
  // The values one insert op gave, from its Lamport time on.
  struct InsertRun {
    Lamport lamport = 0;
    Counter counter = 0;
    std::uint32_t len = 0;
    std::uint32_t value_start = 0;  // in the arena's value list
  };

  // The fed insert run holding `elem`, and the element's offset in it.
  struct FedRun {
    const InsertRun* run;
    std::uint64_t offset;
    ID id(IdLp elem) const;
  };

  std::optional<FedRun> fed_run(IdLp elem) const;
  // The insert of `elem` among the fed ops; none when no fed insert made it.
  std::optional<KnownInsert> fed_insert(const OpLog& oplog, IdLp elem) const;
  void feed(const OpLog& oplog, const VersionVector& before, const OperationVisit& visit);
  // `shown`: the diff places the element at a position it inserts.
  void report(const Lookup& lookup, IdLp elem, const KnownInsert* insert, bool shown,
              MovableListInnerDelta& out) const;
  void report_moved_and_set(const Lookup& lookup, ContainerIdx idx, MovableListInnerDelta& out) const;
  void report_shown_positions(const Lookup& lookup, MovableListInnerDelta& out) const;
  // A shallow document's tracker starts with the root's positions, known by
  // id only; the elements standing there come with them.
  void prime_from_shallow_root(const OpLog& oplog, ContainerIdx idx, const VersionVector& target);

  Tracker tracker_;
  VersionVector fed_;
  DiffMode mode_ = DiffMode::Checkout;
  bool primed_ = false;
  // The element each move op, or the shallow root, placed: a position made
  // by a move, or found at the root, shows it.
  std::unordered_map<IdLp, IdLp> moved_elements_;
  // The values at the root's positions (null where none stands), and the
  // elements that stood there: these were created below the root.
  std::unordered_map<ID, SorvValue> root_values_;
  std::unordered_set<IdLp> root_elements_;
  // Elements the shallow root had deleted that sets beside it name.
  std::unordered_set<IdLp> gone_elements_;
  // Per peer, the fed inserts in Lamport order (ops are fed causally).
  std::unordered_map<PeerID, std::vector<InsertRun>> insert_runs_;
};

}  // namespace velkor::docengine

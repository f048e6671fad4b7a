// The map diff: which keys of a map hold another value at the target
// version. Checkout and Import answer from the history cache (values only);
// the additive modes from the writes fed in. Not thread-safe.
#pragma once

#include <functional>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/history_cache/history_cache.h"
#include "docengine/oplog/op.h"
#include "docengine/state/map_state.h"
#include "docengine/version/version_vector.h"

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
  void apply_change(const Op& op, PeerID peer, Lamport lamport);
  // The changed keys and the mode they apply under. `on_new_container` hears
  // of container values the history-cache modes report.
  std::pair<MapDelta, DiffMode> calculate_diff(const OpLog& oplog, HistoryCache& cache, ContainerIdx idx,
                                               const VersionVector& from, const VersionVector& to,
                                               const std::function<void(const ContainerID&)>& on_new_container);
  void finish_pass() { changed_.clear(); }

 private:
  MapDelta changed_;
  DiffMode mode_ = DiffMode::Checkout;
};

}  // namespace velkor::docengine

// Computes, from the op log alone, what takes each container from its value
// at one version to its value at another. Runs under the op log's lock.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/diff_calc/map_diff_calc.h"
#include "docengine/diff_calc/text_diff_calc.h"
#include "docengine/history_cache/history_cache.h"
#include "docengine/state/container_diff.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class OpLog;

// The containers that ops held by one version and not the other touch, by index.
std::vector<ContainerIdx> affected_containers(const OpLog& oplog, const VersionVector& from, const VersionVector& to);

// Keeps one tracker per text container between calls (the document's
// imports), so each import replays only the ops it brought.
class DiffCalc {
 public:
  // Map diffs read `history` (the op log's cache, fed by its hook); a
  // calculator used once may start its own, filled from the store.
  explicit DiffCalc(std::shared_ptr<HistoryCache> history = std::make_shared<HistoryCache>())
      : history_(std::move(history)) {}

  // One diff per affected container, in index order; containers whose diff
  // is empty are left out. REQUIRES: `from` and `to` are versions of the op
  // log. Ops the state cannot take yet (styles, lists, maps, trees) are an
  // InternalFault, which the importer turns into a rolled-back error.
  // `mode` says how `to` relates to `from` (the import modes: `to` holds
  // `from`; Linear and ImportGreaterUpdates: only adds ops).
  std::vector<ContainerDiff> calc_diffs(const OpLog& oplog, const VersionVector& from, const VersionVector& to,
                                        DiffMode mode = DiffMode::Import);
  // The diff for one container.
  ContainerDiff calc_container_diff(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                    const VersionVector& to, DiffMode mode = DiffMode::Import);
  // Forgets what was fed (after the op log lost changes to a rollback).
  void clear() { text_.clear(); }
  const std::shared_ptr<HistoryCache>& history() const { return history_; }

 private:
  ContainerDiff calc_map_diff(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                              const VersionVector& to, DiffMode mode);
  ContainerDiff calc_tree_diff(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                               const VersionVector& to, DiffMode mode);

  std::map<ContainerIdx, TextDiffCalculator> text_;
  std::shared_ptr<HistoryCache> history_;
};

}  // namespace velkor::docengine

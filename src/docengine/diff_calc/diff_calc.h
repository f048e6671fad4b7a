// Computes, from the op log alone, what takes each container from its value
// at one version to its value at another. Runs under the op log's lock.
#pragma once

#include <map>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/diff_calc/text_diff_calc.h"
#include "docengine/state/container_diff.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class OpLog;

// The containers that ops between `from` and `to` touch, by index.
std::vector<ContainerIdx> affected_containers(const OpLog& oplog, const VersionVector& from, const VersionVector& to);

// Keeps one tracker per text container between calls (the document's
// imports), so each import replays only the ops it brought.
class DiffCalc {
 public:
  // One diff per affected container, in index order; containers whose diff
  // is empty are left out. REQUIRES: `from` and `to` are versions of the op
  // log. Ops the state cannot take yet (styles, lists, maps, trees) are an
  // InternalFault, which the importer turns into a rolled-back error.
  std::vector<ContainerDiff> calc_diffs(const OpLog& oplog, const VersionVector& from, const VersionVector& to);
  // The diff for one container.
  ContainerDiff calc_container_diff(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                    const VersionVector& to);
  // Forgets what was fed (after the op log lost changes to a rollback).
  void clear() { text_.clear(); }

 private:
  std::map<ContainerIdx, TextDiffCalculator> text_;
};

}  // namespace velkor::docengine

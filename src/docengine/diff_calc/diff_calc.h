// Computes, from the op log alone, what takes each container from its value
// at one version to its value at another. Runs under the op log's lock; keeps
// no state between calls.
#pragma once

#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/state/container_diff.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class OpLog;

// The containers that ops between `from` and `to` touch, by index.
std::vector<ContainerIdx> affected_containers(const OpLog& oplog, const VersionVector& from, const VersionVector& to);

// One diff per affected container, in index order; containers whose diff is
// empty are left out. REQUIRES: `from` and `to` are versions of the op log.
// Ops the state cannot take yet (styles, lists, maps, trees) are an
// InternalFault, which the importer turns into a rolled-back error.
std::vector<ContainerDiff> calc_diffs(const OpLog& oplog, const VersionVector& from, const VersionVector& to);

// The diff for one container.
ContainerDiff calc_container_diff(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                  const VersionVector& to);

}  // namespace velkor::docengine

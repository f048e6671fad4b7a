// The records a diff calculation exchanges with its per-container
// calculators: the versions of the calculation, the op being fed and the
// callback for containers a diff brings in. Plain values and borrows.
#pragma once

#include <cstdint>
#include <functional>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/oplog/change_op_iter.h"
#include "docengine/version/frontiers.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

// One op fed to a calculator: the stored op, or its slice inside the
// calculation's range, borrowed for the call; its change's peer and
// timestamp and its own Lamport timestamp.
struct OpInChange {
  const Op& operation;
  PeerID peer = 0;
  Lamport lamport = 0;
  std::int64_t timestamp = 0;

  static OpInChange of(const OperationVisit& visit) {
    return OpInChange{visit.operation, visit.peer, visit.lamport, visit.timestamp};
  }
};

struct DiffCalcVersionInfo {
  const VersionVector& from_vv;
  const VersionVector& to_vv;
  const Frontiers& from_frontiers;
  const Frontiers& to_frontiers;
  // The common ancestors' version, where this calculation's calculators
  // were started.
  const VersionVector& replay_base_vv;
};

// Called for every container value a diff adds; answers its index.
using OnNewContainer = std::function<ContainerIdx(const ContainerID&)>;

}  // namespace velkor::docengine

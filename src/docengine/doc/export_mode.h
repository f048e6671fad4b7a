// What an export writes and what an import reports. Plain values.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/version/frontiers.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

struct ExportMode {
  // Every change the version `from` does not hold.
  struct Updates {
    VersionVector from;
  };
  // The changes inside the given id spans.
  struct UpdatesInRange {
    std::vector<IdSpan> spans;
  };
  // The whole history and the latest state.
  struct Snapshot {};
  // The history from `frontiers` on, with the state at that root.
  struct ShallowSnapshot {
    Frontiers frontiers;
  };
  // The state at `frontiers` (none: the latest version) with the least
  // history that names it.
  struct StateOnly {
    std::optional<Frontiers> frontiers;
  };
  // The history up to `version` and the state there.
  struct SnapshotAt {
    Frontiers version;
  };
  std::variant<Updates, UpdatesInRange, Snapshot, ShallowSnapshot, StateOnly, SnapshotAt> mode;
};

struct ImportOutcome {
  IdSpanVector applied;
  std::optional<IdSpanVector> pending;  // changes parked until their history arrives
};

}  // namespace velkor::docengine

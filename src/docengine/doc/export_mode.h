// What an export writes and what an import reports. Plain values.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "docengine/common/ids.h"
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
  std::variant<Updates, UpdatesInRange> mode;
};

struct ImportOutcome {
  IdSpanVector applied;
  std::optional<IdSpanVector> pending;  // changes parked until their history arrives
};

}  // namespace velkor::docengine

// What the causal DAG saves when an import starts, and what the import
// changes afterwards, so a failed import can be rolled back. Values.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "docengine/change_store/persistent_version_vector.h"
#include "docengine/dag/sorv_dag_node.h"
#include "docengine/version/frontiers.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

struct DepPointLogEntry {
  enum class Kind : std::uint8_t { Added = 0, Removed = 1 };
  Kind kind = Kind::Added;
  ID id;
  friend bool operator==(const DepPointLogEntry&, const DepPointLogEntry&) = default;
};

// The DAG as an import found it, and what the import changed since.
struct SorvDagCheckpoint {
  Frontiers frontiers;
  Frontiers shallow_root_frontiers;
  Frontiers shallow_root_deps;
  std::vector<DepPointLogEntry> dep_point_log;
  VersionVector vv;
  VersionVector unparsed_vv;
  PersistentVersionVector shallow_root_vv;
  DagNodeHandle pending_txn_node;  // null: none
  // Per key overwritten or changed in place, its value before the first
  // change (null: the key was absent).
  std::map<ID, DagNodeHandle> replaced_nodes;
};

}  // namespace velkor::docengine

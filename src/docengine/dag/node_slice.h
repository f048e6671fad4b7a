// A run of one peer's consecutive ops inside one DAG node, the unit the
// version walks work on, and the order of their heaps. A value.
#pragma once

#include <compare>
#include <cstdint>

#include "docengine/common/ids.h"
#include "docengine/dag/sorv_dag_node.h"
#include "docengine/version/frontiers.h"

namespace velkor::docengine {

// A run of ops inside one node, always starting at the node's first op.
struct NodeSlice {
  Frontiers deps;
  PeerID peer = 0;
  Counter cnt = 0;
  std::uint64_t len = 0;
  Lamport lamport = 0;

  ID last_id() const;
  Lamport last_lamport() const { return static_cast<Lamport>(lamport + len - 1); }
  bool contains(ID id) const { return id.peer == peer && id.counter >= cnt && id.counter <= last_id().counter; }
  bool same_run(const NodeSlice& o) const {
    return cnt == o.cnt && lamport == o.lamport && len == o.len && deps == o.deps;
  }
  // Order of the walk heaps: last Lamport, then peer, then the shorter is greater.
  friend std::weak_ordering operator<=>(const NodeSlice& a, const NodeSlice& b);
};

}  // namespace velkor::docengine

// A node of the causal DAG: a run of one peer's consecutive ops where each op
// depends only on the one before it (the first on `deps`). Nodes are shared
// by reference count and changed only through make_unique; the version cache
// is a set-once cell. Not synchronised (the operation log guards the DAG).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "docengine/change_store/persistent_version_vector.h"
#include "docengine/common/ids.h"
#include "docengine/version/frontiers.h"

namespace velkor::docengine {

class ChangeBlock;

// start + len as a counter, saturating at the 32-bit bounds.
Counter saturating_end(Counter start, std::uint64_t len);

struct SorvDagNode {
  Frontiers deps;  // of the first op
  PeerID peer = 0;
  std::uint64_t len = 0;  // at least 1
  Counter cnt = 0;
  Lamport lamport = 0;          // of the first op; op k has lamport + k
  bool end_referenced = false;  // a dependency points at the last op: never extended in place

  // One past the last counter, saturating at the 32-bit bounds.
  Counter end_counter() const;
  ID last_id() const { return ID{peer, static_cast<Counter>(end_counter() - 1)}; }
  Lamport last_lamport() const { return static_cast<Lamport>(lamport + len - 1); }
  bool contains(ID id) const { return id.peer == peer && id.counter >= cnt && id.counter < end_counter(); }
  // The Lamport of an op inside the node.
  Lamport lamport_at(Counter counter) const {
    return static_cast<Lamport>(lamport + static_cast<Lamport>(counter - cnt));
  }

  // Ops [from, to) as a node of their own. REQUIRES: from < to <= len.
  SorvDagNode slice(std::uint64_t from, std::uint64_t to) const;

  // The version just before the first op, once computed.
  const PersistentVersionVector* vv_cache() const { return vv_cache_ ? &*vv_cache_ : nullptr; }
  // Sets the cache unless it is set already (every holder sees one value).
  void fill_vv_cache(PersistentVersionVector vv) const;

 private:
  mutable std::optional<PersistentVersionVector> vv_cache_;
};

using DagNodeHandle = std::shared_ptr<SorvDagNode>;
// A node handed to callers: it never changes under them.
using DagNode = std::shared_ptr<const SorvDagNode>;

// Write access: replaces the handle by a private copy first when shared.
SorvDagNode& make_unique(DagNodeHandle& handle);
// Appends `node`, merging it into the list's last node when it continues it
// (same peer, next counter and Lamport, a single dependency on that node's
// last op, and that node not end_referenced).
void push_merged(std::vector<DagNodeHandle>& nodes, DagNodeHandle node);
// One node per change of the block, oldest first, merged with push_merged;
// an encoded block is read from its header only.
std::vector<DagNodeHandle> dag_nodes_of_block(const ChangeBlock& block);

}  // namespace velkor::docengine

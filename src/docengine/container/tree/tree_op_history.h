// Every tree op of one container the history cache has seen, in Lamport
// order, with the move index that replays them. The ops are guarded by the
// history cache's lock, the index by its own lock taken after it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "docengine/common/engine_lock.h"
#include "docengine/common/ids.h"
#include "docengine/container/tree/tree_move_index.h"
#include "docengine/oplog/tree_op.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

// IdLp by Lamport time, then peer.
struct IdLpLamportOrder {
  bool operator()(const IdLp& a, const IdLp& b) const {
    return a.lamport != b.lamport ? a.lamport < b.lamport : a.peer < b.peer;
  }
};

struct TreeHistoryOp {
  std::shared_ptr<const TreeOp> op;
  Counter counter = 0;
};

class TreeOpHistory {
 public:
  using Ops = std::map<IdLp, TreeHistoryOp, IdLpLamportOrder>;

  // Records an op; one already known is kept as it is.
  void insert(IdFull id, std::shared_ptr<const TreeOp> op);
  const Ops& ops() const { return ops_; }
  std::size_t size() const { return ops_.size(); }

  // Whether the op with id `node` is a create of that very node.
  bool creates(TreeID node) const;

  // The smallest Lamport time among this container's ops that one of the
  // versions holds and the other lacks; none when they agree on every op.
  std::optional<Lamport> first_disagreement(const VersionVector& a, const VersionVector& b) const;

  EngineMutex<TreeMoveIndex>& index() { return index_; }

 private:
  Ops ops_;
  // Per peer, counter to Lamport time: a peer's Lamport times grow with its
  // counters, so the first op of a counter span has the span's smallest.
  std::unordered_map<PeerID, std::map<Counter, Lamport>> lamport_of_;
  // The nodes whose creating op is here (the op's id is the node's): the
  // checks of incoming ops ask for every target and parent.
  std::unordered_set<TreeID> created_;
  EngineMutex<TreeMoveIndex> index_;
};

}  // namespace velkor::docengine

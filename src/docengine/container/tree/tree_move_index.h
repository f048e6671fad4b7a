// The replay of a tree container's moves in Lamport order: per node the ops
// applied so far and which of them placed it (a move that would make a node
// its own ancestor does not). Not thread-safe: kept behind its history's lock.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/container/tree/node_position.h"
#include "docengine/oplog/tree_op.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class TreeOpHistory;

// The parent an op gives its target: Deleted for a delete and for the
// reserved deleted-root id, Root without parent, else the node.
TreeParentId tree_op_parent(const TreeOp& op);
// The position of a create or move; none for a delete.
std::optional<FractionalIndex> tree_op_position(const TreeOp& op);

struct TreeMoveRecord {
  std::shared_ptr<const TreeOp> op;
  PeerID peer = 0;
  Lamport lamport = 0;
  Counter counter = 0;
  bool effective = false;

  TreeID target() const { return op->target(); }
  IdFull id() const { return {peer, lamport, counter}; }
};

// Records order by Lamport time, then peer: one op per pair.
struct TreeMoveRecordOrder {
  bool operator()(const TreeMoveRecord& a, const TreeMoveRecord& b) const {
    return a.lamport != b.lamport ? a.lamport < b.lamport : a.peer < b.peer;
  }
};

// Where the latest effective op puts a node.
struct TreeParentOf {
  TreeParentId parent = TreeParentId::unexist();
  std::optional<FractionalIndex> position;
  IdFull id{kPeerIdMax, 0, 0};
};

// (parent, children) as 25.120's calculator tracks them during one pass.
using TreeParentToChildrenCache = std::unordered_map<TreeParentId, std::set<TreeID>>;

struct TreeChildOf {
  TreeID id;
  std::optional<FractionalIndex> position;
  IdFull last_move;
};

class TreeMoveIndex {
 public:
  // A node's records in record order: a sorted vector, since most nodes have
  // only a few and the walks read them from the newest down.
  using RecordSet = std::vector<TreeMoveRecord>;
  static constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kNoSlot = static_cast<std::uint32_t>(-1);

  // A node's records, with its newest effective one and the parent it gives
  // kept beside them. A node named as a parent gets a slot before it has
  // records of its own, so that a parent is always a slot and the ancestor
  // walks follow slots instead of looking ids up.
  struct NodeMoves {
    TreeID id;
    RecordSet records;
    std::size_t last_effective = kNoRecord;
    TreeParentId parent = TreeParentId::unexist();
    std::uint32_t parent_slot = kNoSlot;  // the parent's slot when it is a node
    bool applied = false;                 // a record of this node was applied

    bool empty() const { return records.empty(); }
  };

  // Effective unless the target is the new parent or one of its ancestors.
  // The peer's version entry becomes counter + 1. Returns the flag.
  bool apply_move(TreeMoveRecord record);
  // Removes the record (the target must have records; else InternalFault) and
  // returns it as it was stored; the peer's entry becomes its counter.
  TreeMoveRecord retreat_move(const TreeMoveRecord& record);

  bool is_ancestor_of(TreeID node, const TreeParentId& parent) const;
  bool is_parent_deleted(const TreeParentId& parent) const;
  TreeParentOf parent_of(TreeID node) const;
  // parent_of's parent alone (no position to share).
  TreeParentId parent_id_of(TreeID node) const;
  const TreeMoveRecord* last_effective_move(TreeID node) const;
  // The cached children of `parent`: position-less first, then by position,
  // Lamport time and peer.
  std::vector<TreeChildOf> children_of(const TreeParentId& parent, const TreeParentToChildrenCache& cache) const;

  // Called after each retreat with the record removed, and after each apply
  // with the record applied and the parent its target had before.
  struct Observer {
    std::function<void(const TreeMoveRecord& retreated)> on_retreat;
    std::function<void(const TreeMoveRecord& applied, const TreeParentId& before)> on_apply;
  };
  // Moves the index to `target`, keeping it the Lamport-order replay of its
  // version: every record from the oldest op on which the two versions
  // disagree is retreated (newest first), then the target's ops from there
  // are applied in (Lamport, peer) order.
  void checkout(const TreeOpHistory& history, const VersionVector& target, const Observer* observer = nullptr);

  const VersionVector& version() const { return version_; }
  void set_version(VersionVector version) { version_ = std::move(version); }
  // The nodes that had a record applied.
  std::size_t node_count() const { return applied_count_; }
  const NodeMoves* moves_of(TreeID node) const;
  // f(const NodeMoves&) for every node that had a record applied.
  template <class F>
  void for_each_node(F&& f) const {
    for (const NodeMoves& node : nodes_) {
      if (node.applied) f(node);
    }
  }

 private:
  // apply_move's work: returns the stored record, or `record` itself (with
  // its flag) when one with its id is already there.
  const TreeMoveRecord& place(TreeMoveRecord& record);
  TreeMoveRecord retreat(TreeID target, IdFull id);
  std::uint32_t slot_of(TreeID node) const;
  std::uint32_t slot_or_add(TreeID node);
  // The parent a walk steps to from the node in `slot`.
  const TreeParentId& step_parent(std::uint32_t slot) const;
  // The node's newest effective record among its first `end` records.
  void find_last_effective(NodeMoves& node, std::size_t end) const;

  std::unordered_map<TreeID, std::uint32_t> slots_;
  std::vector<NodeMoves> nodes_;
  std::size_t applied_count_ = 0;
  VersionVector version_;
};

// A version includes an op when its entry for the op's peer is above the counter.
inline bool version_includes(const VersionVector& v, PeerID peer, Counter counter) {
  return counter >= 0 && v.get(peer) > counter;
}

}  // namespace velkor::docengine

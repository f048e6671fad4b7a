// The live value of one tree container: a forest of nodes with ordered
// siblings, where deleted subtrees wait under a pseudo-parent to come back.
// Not thread-safe: used under the document state's lock.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/common/ids.h"
#include "docengine/common/sorv_value.h"
#include "docengine/common/tree_error.h"
#include "docengine/container/tree/node_position.h"
#include "docengine/container/tree/tree_children.h"
#include "docengine/container/tree/tree_diff.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/oplog/tree_op.h"

namespace velkor::docengine {

struct TreeNodeRecord {
  TreeParentId parent = TreeParentId::root();
  std::optional<FractionalIndex> position;  // none after a local delete
  IdFull last_move;                         // the op that last created, moved or deleted the node
};

// One node of a walk: where it hangs, its place and the op that put it there.
struct TreeNodeEntry {
  TreeParentId parent = TreeParentId::root();
  FractionalIndex position;
  TreeID id;
  std::size_t index = 0;  // among its siblings
  IdFull last_move;
};

class TreeState {
 public:
  TreeState(ContainerIdx idx, PeerID peer) : idx_(idx), peer_(peer) {}
  TreeState(TreeState&&) noexcept = default;
  TreeState& operator=(TreeState&&) noexcept = default;

  ContainerIdx idx() const { return idx_; }
  PeerID peer() const { return peer_; }

  // A local create, move or delete. Returns the map containers the op
  // deleted (a deleted node's metadata), or the failed check.
  std::expected<std::vector<ContainerID>, SorvTreeError> apply_local_op(const TreeOp& op, IdFull id);
  // Places `target` under `parent`; with `check`, a missing parent node or a
  // cycle fails and changes nothing. A node without position sorts at 0x80.
  std::expected<void, SorvTreeError> move_node(TreeID target, TreeParentId parent, IdFull id,
                                               std::optional<FractionalIndex> position, bool check);
  // `parent` is `target` or lies below it.
  bool is_ancestor_of(TreeID target, const TreeParentId& parent) const;

  const TreeNodeRecord* node(TreeID id) const;
  bool contains(TreeID id) const { return nodes_.contains(id); }
  std::size_t node_count() const { return nodes_.size(); }
  // Following parents ends at Root. REQUIRES: the node exists (else InternalFault).
  bool is_node_alive(TreeID id) const;
  // The parent reached by walking up from `parent` ends at Root.
  bool is_parent_alive(const TreeParentId& parent) const;
  // A node's index among its siblings; none for a missing or deleted-root child.
  std::optional<std::size_t> index_of_node(TreeID id) const;
  // The alive node whose metadata map is `container`. REQUIRES: a normal id.
  std::optional<TreeID> index_of_child(const ContainerID& container) const;
  // The children record of a parent; null when it never had children.
  const NodeChildren* children(const TreeParentId& parent) const;

  // Every node below `parent`, breadth first.
  std::vector<TreeNodeEntry> nodes_under(const TreeParentId& parent) const;
  // Every node below `parent`: a parent's children in order, then the same
  // walk under each child (the stored order).
  std::vector<TreeNodeEntry> children_with_positions(const TreeParentId& parent) const;

  // The list of the root-level nodes' values, children nested under "children".
  SorvValue get_value() const;
  // {"id", "parent", "meta", "index", "fractional_index", "children"} of one node.
  static SorvValue node_value(const TreeNodeEntry& entry, std::vector<SorvValue> children);
  // Replaces every "meta" container reference (nested ones too) by deep_value(id).
  static SorvValue resolve_meta(const SorvValue& tree_value,
                                const std::function<SorvValue(const ContainerID&)>& deep_value);

  // Diff application (tree_state_diff.cpp).
  void apply_diff(const std::vector<TreeDeltaItem>& items, DiffMode mode);
  TreeDiff apply_diff_and_convert(const std::vector<TreeDeltaItem>& items, DiffMode mode);
  TreeDiff to_diff() const;

  // Appends a child known to sort after its present siblings (the stored form
  // arrives in order). REQUIRES: `id` is not in the state.
  void push_loaded_node(TreeID id, TreeParentId parent, FractionalIndex position, IdFull last_move);

  // Every invariant: each node once in its parent's record at its
  // NodePosition, every record entry a node, no node its own ancestor.
  void check_invariants() const;

 private:
  // Removes a node entirely (the undoing of its creation).
  void uncreate_node(TreeID target);
  NodeChildren& children_mut(const TreeParentId& parent);

  ContainerIdx idx_;
  PeerID peer_ = 0;
  std::unordered_map<TreeID, TreeNodeRecord> nodes_;
  std::unordered_map<TreeParentId, NodeChildren> children_;
};

// The map container that holds a node's metadata.
ContainerID tree_node_meta_container(TreeID id);

}  // namespace velkor::docengine

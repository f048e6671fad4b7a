// The tree kind of the per-container diff calculators: from the container's
// move history (or, for ops that only append, from the fed ops) the items
// that take a tree state from one version to another. Not thread-safe; the
// history's index is locked while it is used.
#pragma once

#include <cstdint>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/container/tree/tree_diff.h"
#include "docengine/container/tree/tree_op_history.h"
#include "docengine/dag/diff_mode.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class TreeDiffCalculator {
 public:
  // 0: from the history; 1: Linear; 2: ImportGreaterUpdates.
  enum class ModeWord : std::uint8_t { History = 0, Linear = 1, ImportGreaterUpdates = 2 };

  explicit TreeDiffCalculator(ContainerIdx idx) : idx_(idx) {}

  ContainerIdx idx() const { return idx_; }
  ModeWord mode_word() const { return mode_; }

  void start_tracking(DiffMode mode);
  // Modes 1 and 2 turn the op into an item; mode 0 drops it.
  void apply_change(const TreeOp& op, IdFull id);
  // The items and the mode the state applies them in. Fed items are kept only
  // when they all come after every op of the start version in Lamport order
  // (they then extend its replay); otherwise the history decides.
  struct Result {
    TreeDelta delta;
    DiffMode mode = DiffMode::Checkout;
  };
  Result calculate_diff(TreeOpHistory& history, const VersionVector& from, const VersionVector& to);
  void finish_pass() { items_.clear(); }

 private:
  ContainerIdx idx_;
  ModeWord mode_ = ModeWord::History;
  std::vector<TreeDeltaItem> items_;
};

// The item an op gives when applied directly: Create and Move with the
// parent the op names (a move under the reserved deleted-root id is a Move
// under Deleted), Delete under Deleted without position.
TreeDeltaItem tree_item_from_op(const TreeOp& op, IdFull id);

// Moves the history's index to `from` silently, then to `to`, turning every
// change of a node's effective placement into an item: backward items newest
// first, then forward items oldest first, each Create followed by Creates for
// the subtree that becomes visible with it.
TreeDelta tree_checkout_diff(TreeOpHistory& history, const VersionVector& from, const VersionVector& to);

}  // namespace velkor::docengine

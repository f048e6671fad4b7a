// What takes a tree from one version to another: the internal items the diff
// calculator derives from the move history, and the external form events
// carry (with sibling indexes). Plain values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/container/tree/node_position.h"

namespace velkor::docengine {

struct TreeDeltaAction {
  enum class Kind : std::uint8_t { Create, UnCreate, Move, Delete, MoveInDelete };

  Kind kind = Kind::Create;
  TreeParentId parent = TreeParentId::root();  // unused by UnCreate
  std::optional<FractionalIndex> position;     // always present for Create and Move

  static TreeDeltaAction create(TreeParentId parent, FractionalIndex position) {
    return {Kind::Create, parent, std::move(position)};
  }
  static TreeDeltaAction uncreate() { return {Kind::UnCreate, TreeParentId::root(), std::nullopt}; }
  static TreeDeltaAction move(TreeParentId parent, FractionalIndex position) {
    return {Kind::Move, parent, std::move(position)};
  }
  static TreeDeltaAction remove(TreeParentId parent, std::optional<FractionalIndex> position) {
    return {Kind::Delete, parent, std::move(position)};
  }
  static TreeDeltaAction move_in_delete(TreeParentId parent, std::optional<FractionalIndex> position) {
    return {Kind::MoveInDelete, parent, std::move(position)};
  }

  std::string debug_string() const;
  friend bool operator==(const TreeDeltaAction&, const TreeDeltaAction&) = default;
};

struct TreeDeltaItem {
  TreeID target;
  TreeDeltaAction action;
  IdFull last_effective_move_op_id;

  // "TreeDeltaItem { target: …, action: …, last_effective_move_op_id: … }".
  std::string debug_string() const;
  friend bool operator==(const TreeDeltaItem&, const TreeDeltaItem&) = default;
};

struct TreeDelta {
  std::vector<TreeDeltaItem> diff;

  bool is_empty() const { return diff.empty(); }
  // "TreeDelta{ diff: [\n" then "\t{item}, \n" per item, then "]}".
  std::string debug_string() const;
};

struct TreeExternalDiff {
  enum class Kind : std::uint8_t { Create, Move, Delete };

  Kind kind = Kind::Create;
  TreeParentId parent = TreeParentId::root();  // Create, Move
  std::size_t index = 0;                       // Create, Move
  FractionalIndex position;                    // Create, Move
  TreeParentId old_parent = TreeParentId::root();  // Move, Delete
  std::size_t old_index = 0;                       // Move, Delete

  static TreeExternalDiff create(TreeParentId parent, std::size_t index, FractionalIndex position) {
    return {Kind::Create, parent, index, std::move(position), TreeParentId::root(), 0};
  }
  static TreeExternalDiff move(TreeParentId parent, std::size_t index, FractionalIndex position,
                               TreeParentId old_parent, std::size_t old_index) {
    return {Kind::Move, parent, index, std::move(position), old_parent, old_index};
  }
  static TreeExternalDiff remove(TreeParentId old_parent, std::size_t old_index) {
    return {Kind::Delete, TreeParentId::root(), 0, FractionalIndex(), old_parent, old_index};
  }

  std::string debug_string() const;
  friend bool operator==(const TreeExternalDiff&, const TreeExternalDiff&) = default;
};

struct TreeDiffItem {
  TreeID target;
  TreeExternalDiff action;

  std::string debug_string() const;
  friend bool operator==(const TreeDiffItem&, const TreeDiffItem&) = default;
};

struct TreeDiff {
  std::vector<TreeDiffItem> diff;

  bool is_empty() const { return diff.empty(); }
  std::string debug_string() const;
  friend bool operator==(const TreeDiff&, const TreeDiff&) = default;
};

}  // namespace velkor::docengine

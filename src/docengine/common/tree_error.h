// Errors of tree container operations, carried by SorvError as TreeError.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "docengine/common/ids.h"

namespace velkor::docengine {

// A kind plus the fields that kind uses. The static functions fill the matching fields; the others
// keep their defaults.
class SorvTreeError {
 public:
  // A new kind also needs its text in display(), which otherwise returns an empty string for it.
  enum class Kind : std::uint8_t {
    CyclicMoveError,
    InvalidParent,
    TreeNodeParentNotFound,
    TreeNodeNotExist,
    IndexOutOfBound,
    FractionalIndexNotEnabled,
    TreeNodeDeletedOrNotExist,
  };

  // For the variants without fields.
  explicit SorvTreeError(Kind kind) : kind_(kind) {}
  static SorvTreeError tree_node_parent_not_found(TreeID id) { return SorvTreeError(Kind::TreeNodeParentNotFound, id); }
  static SorvTreeError tree_node_not_exist(TreeID id) { return SorvTreeError(Kind::TreeNodeNotExist, id); }
  static SorvTreeError tree_node_deleted_or_not_exist(TreeID id) {
    return SorvTreeError(Kind::TreeNodeDeletedOrNotExist, id);
  }
  // Takes the length before the index. Both have the same type, so swapped arguments would compile
  // and only show in the message.
  static SorvTreeError index_out_of_bound(std::uint64_t len, std::uint64_t index) {
    SorvTreeError e(Kind::IndexOutOfBound);
    e.len_ = len;
    e.index_ = index;
    return e;
  }

  Kind kind() const { return kind_; }
  // Carries information for the three TreeNode kinds only.
  TreeID tree_id() const { return tree_id_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t index() const { return index_; }

  std::string display() const;

  // Compares every field; unused ones hold defaults, so they do not disturb the result.
  friend bool operator==(const SorvTreeError&, const SorvTreeError&) = default;

 private:
  SorvTreeError(Kind kind, TreeID id) : kind_(kind), tree_id_(id) {}
  Kind kind_;
  TreeID tree_id_;
  std::uint64_t len_ = 0;
  std::uint64_t index_ = 0;
};

}  // namespace velkor::docengine

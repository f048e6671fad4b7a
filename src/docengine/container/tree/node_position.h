// Where a tree node hangs: its parent (a node or one of the pseudo-parents) and
// its place among its siblings. Plain values; thread-safe to read.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "docengine/common/ids.h"
#include "docengine/oplog/tree_op.h"

namespace velkor::docengine {

// Node(id), Root, Deleted, Unexist in this order. Unexist never occurs inside
// a tree state: it stands for "no effective op places the node".
class TreeParentId {
 public:
  enum class Kind : std::uint8_t { Node, Root, Deleted, Unexist };

  static TreeParentId node(TreeID id) { return TreeParentId(Kind::Node, id); }
  static TreeParentId root() { return TreeParentId(Kind::Root, {}); }
  static TreeParentId deleted() { return TreeParentId(Kind::Deleted, {}); }
  static TreeParentId unexist() { return TreeParentId(Kind::Unexist, {}); }
  // The parent an op names: none is Root, the reserved deleted-root id Deleted.
  static TreeParentId from_op_parent(const std::optional<TreeID>& parent);

  Kind kind() const { return kind_; }
  bool is_node() const { return kind_ == Kind::Node; }
  // REQUIRES: is_node() (else InternalFault).
  TreeID node_id() const;
  // The node, or none for the other variants.
  std::optional<TreeID> as_node() const {
    if (kind_ != Kind::Node) return std::nullopt;
    return id_;
  }

  // "Root", "Deleted", "Unexist", "Node(TreeID { peer: 1, counter: 0 })".
  std::string debug_string() const;

  friend bool operator==(const TreeParentId&, const TreeParentId&) = default;
  friend auto operator<=>(const TreeParentId&, const TreeParentId&) = default;

 private:
  TreeParentId(Kind kind, TreeID id) : kind_(kind), id_(id) {}
  Kind kind_;
  TreeID id_;
};

// The position every node without one sorts at: the single byte 0x80, one
// shared buffer.
const FractionalIndex& default_fractional_index();

// A child's place among its siblings: the position bytes, then the Lamport
// time and peer of the op that placed it break ties.
struct NodePosition {
  FractionalIndex position;
  IdLp idlp;

  friend bool operator==(const NodePosition& a, const NodePosition& b) {
    return a.idlp == b.idlp && a.position == b.position;
  }
  friend std::strong_ordering operator<=>(const NodePosition& a, const NodePosition& b) {
    if (const std::strong_ordering c = a.position <=> b.position; c != 0) return c;
    if (const std::strong_ordering c = a.idlp.lamport <=> b.idlp.lamport; c != 0) return c;
    return a.idlp.peer <=> b.idlp.peer;
  }
  // "NodePosition { position: FractionalIndex(80), idlp: L3@1 }".
  std::string debug_string() const;
};

// Position bytes as two upper-case hexadecimal digits each: "80", "7FC0".
std::string fractional_index_hex(const FractionalIndex& index);

}  // namespace velkor::docengine

template <>
struct std::hash<velkor::docengine::TreeParentId> {
  std::size_t operator()(const velkor::docengine::TreeParentId& p) const noexcept;
};

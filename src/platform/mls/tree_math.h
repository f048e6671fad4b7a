// Index arithmetic of the array-based ratchet tree (RFC 9420 section 4 and
// appendix C): leaves at even node indices, parents at odd ones. Pure
// functions; "no such node" is an empty optional, never a fault.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace velkor::platform::mls {

struct NodeIndex {
  std::uint32_t value = 0;
  friend auto operator<=>(const NodeIndex&, const NodeIndex&) = default;
};

struct LeafIndex {
  std::uint32_t value = 0;
  NodeIndex node() const { return NodeIndex{2 * value}; }
  friend auto operator<=>(const LeafIndex&, const LeafIndex&) = default;
};

// The largest leaf count whose node indices fit in 32 bits.
inline constexpr std::uint32_t kMaxLeafCount = std::uint32_t{1} << 31;

bool is_leaf(NodeIndex x);
// The leaf at node x, or nothing for a parent node.
std::optional<LeafIndex> leaf_of(NodeIndex x);
// Leaves are level 0, their parents level 1, and so on.
std::uint32_t level(NodeIndex x);
// Nodes needed for `leaf_count` leaves (0 for 0). REQUIRES leaf_count <= kMaxLeafCount.
std::uint32_t node_width(std::uint32_t leaf_count);
// REQUIRES 0 < leaf_count <= kMaxLeafCount.
NodeIndex root(std::uint32_t leaf_count);

std::optional<NodeIndex> left(NodeIndex x);
std::optional<NodeIndex> right(NodeIndex x);
// Nothing for the root and for nodes outside a tree of `leaf_count` leaves.
std::optional<NodeIndex> parent(NodeIndex x, std::uint32_t leaf_count);
std::optional<NodeIndex> sibling(NodeIndex x, std::uint32_t leaf_count);

// From x's parent up to the root; empty for the root or an outside node.
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t leaf_count);
// The siblings of x and of each node of its direct path below the root.
std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t leaf_count);
// The lowest node whose subtree holds both x and y.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);

}  // namespace velkor::platform::mls

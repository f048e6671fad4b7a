/*
 * Finds the relatives of a node in a binary tree stored as a flat array, using bit operations on
 * its index. The trailing one bits of an index give its level, and moving to a child or parent
 * changes the bits next to them. Moving upwards also needs the leaf count, which fixes the root
 * and the range of existing nodes.
 */
#include "platform/mls/tree_math.h"

#include <bit>

#include "platform/base/internal_fault.h"

namespace velkor::platform::mls {

bool is_leaf(NodeIndex x) { return (x.value & 1) == 0; }

std::optional<LeafIndex> leaf_of(NodeIndex x) {
  if (!is_leaf(x)) return std::nullopt;
  return LeafIndex{x.value / 2};
}

std::uint32_t level(NodeIndex x) { return static_cast<std::uint32_t>(std::countr_one(x.value)); }

std::uint32_t node_width(std::uint32_t leaf_count) {
  fault_unless(leaf_count <= kMaxLeafCount, "ratchet tree leaf count beyond 2^31");
  if (leaf_count == 0) return 0;
  return static_cast<std::uint32_t>(2 * (std::uint64_t{leaf_count} - 1) + 1);
}

NodeIndex root(std::uint32_t leaf_count) {
  fault_unless(leaf_count > 0, "root of an empty ratchet tree");
  std::uint32_t width = node_width(leaf_count);
  // This is the largest power of two not above the width, minus one: 4 leaves give width 7, so the
  // root is 4 - 1 = 3.
  return NodeIndex{static_cast<std::uint32_t>((std::uint64_t{1} << std::bit_width(width) >> 1) - 1)};
}

std::optional<NodeIndex> left(NodeIndex x) {
  std::uint32_t k = level(x);
  if (k == 0) return std::nullopt;
  // Clears the highest trailing one: node 3 has level 2, so its left child is 3 ^ 2 = 1. In
  // right(), the wider mask gives 3 ^ 6 = 5.
  return NodeIndex{static_cast<std::uint32_t>(x.value ^ (std::uint64_t{1} << (k - 1)))};
}

std::optional<NodeIndex> right(NodeIndex x) {
  std::uint32_t k = level(x);
  if (k == 0) return std::nullopt;
  return NodeIndex{static_cast<std::uint32_t>(x.value ^ (std::uint64_t{3} << (k - 1)))};
}

std::optional<NodeIndex> parent(NodeIndex x, std::uint32_t leaf_count) {
  if (leaf_count == 0 || x.value >= node_width(leaf_count) || x == root(leaf_count)) return std::nullopt;
  std::uint32_t k = level(x);
  std::uint64_t b = (std::uint64_t{x.value} >> (k + 1)) & 1;
  // Sets the lowest zero bit and clears the one above it: for node 5, k = 1 and b = 1, giving 7 ^
  // 4 = 3.
  return NodeIndex{static_cast<std::uint32_t>((x.value | (std::uint64_t{1} << k)) ^ (b << (k + 1)))};
}

std::optional<NodeIndex> sibling(NodeIndex x, std::uint32_t leaf_count) {
  std::optional<NodeIndex> p = parent(x, leaf_count);
  if (!p) return std::nullopt;
  return x < *p ? right(*p) : left(*p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t leaf_count) {
  std::vector<NodeIndex> path;
  for (std::optional<NodeIndex> p = parent(x, leaf_count); p; p = parent(*p, leaf_count)) path.push_back(*p);
  return path;
}

std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t leaf_count) {
  std::vector<NodeIndex> path;
  for (std::optional<NodeIndex> s = sibling(x, leaf_count); s;) {
    path.push_back(*s);
    // x has a parent here, since sibling() returns a node only after finding one.
    x = *parent(x, leaf_count);
    s = sibling(x, leaf_count);
  }
  return path;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  std::uint32_t lx = level(x) + 1;
  std::uint32_t ly = level(y) + 1;
  std::uint64_t xv = x.value;
  std::uint64_t yv = y.value;
  // Shifting by level plus one leaves the same prefix for all nodes of a subtree, so a match means
  // that one node contains the other.
  if (lx <= ly && (xv >> ly) == (yv >> ly)) return y;
  if (ly <= lx && (xv >> lx) == (yv >> lx)) return x;
  std::uint32_t k = 0;
  while (xv != yv) {
    xv >>= 1;
    yv >>= 1;
    ++k;
  }
  // k is at least 1, because equal nodes returned above. For nodes 0 and 4 the prefixes meet at k
  // = 3, giving 0 + 4 - 1 = 3.
  return NodeIndex{static_cast<std::uint32_t>((xv << k) + (std::uint64_t{1} << (k - 1)) - 1)};
}

}  // namespace velkor::platform::mls

/*
 * Checks the index arithmetic of the MLS ratchet tree, first against published vectors and then on
 * cases worked by hand. Leaves sit at even indices and parents at odd ones, so a tree of n leaves
 * has 2n - 1 nodes and leaf k is node 2k. The vector test compares the neighbours of every node,
 * and the later tests cover paths, common ancestors and the limit of 32-bit indices.
 */
#include "platform/mls/tree_math.h"

#include <gtest/gtest.h>

#include "platform/base/internal_fault.h"
#include "platform/json/reader.h"
#include "vector_file.h"

namespace velkor::platform::mls {
namespace {

// A JSON null marks a relation the node does not have, such as a child of a leaf or the parent of
// the root.
std::optional<NodeIndex> expected_node(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return NodeIndex{json::read_u32(v).value()};
}

TEST(TreeMath, Vectors) {
  json::Value vectors = testing::load_vectors("mls/tree-math.json");
  ASSERT_TRUE(vectors.is_array());
  ASSERT_EQ(vectors.as_array().size(), 10u);
  for (const json::Value& v : vectors.as_array()) {
    auto n = static_cast<std::uint32_t>(testing::u64_member(v, "n_leaves"));
    SCOPED_TRACE(n);
    EXPECT_EQ(node_width(n), testing::u64_member(v, "n_nodes"));
    EXPECT_EQ(root(n).value, testing::u64_member(v, "root"));
    const json::Array& lefts = v.find("left")->as_array();
    const json::Array& rights = v.find("right")->as_array();
    const json::Array& parents = v.find("parent")->as_array();
    const json::Array& siblings = v.find("sibling")->as_array();
    // Fatal, because the loop below indexes by node number.
    ASSERT_EQ(lefts.size(), node_width(n));
    for (std::uint32_t i = 0; i < node_width(n); ++i) {
      NodeIndex x{i};
      ASSERT_EQ(left(x), expected_node(lefts[i])) << i;
      ASSERT_EQ(right(x), expected_node(rights[i])) << i;
      ASSERT_EQ(parent(x, n), expected_node(parents[i])) << i;
      ASSERT_EQ(sibling(x, n), expected_node(siblings[i])) << i;
    }
  }
}

TEST(TreeMath, PathsAndCommonAncestorInAnEightLeafTree) {
  // Leaf 2 is node 4: parents 5, 3, 7; siblings 6, 1, 11.
  EXPECT_EQ(direct_path(NodeIndex{4}, 8), (std::vector<NodeIndex>{{5}, {3}, {7}}));
  EXPECT_EQ(copath(NodeIndex{4}, 8), (std::vector<NodeIndex>{{6}, {1}, {11}}));
  EXPECT_TRUE(direct_path(NodeIndex{7}, 8).empty());
  EXPECT_TRUE(copath(NodeIndex{7}, 8).empty());
  EXPECT_TRUE(direct_path(NodeIndex{15}, 8).empty());  // outside the tree

  struct Case {
    std::uint32_t x, y, ancestor;
  };
  // A node counts as its own ancestor: 5 is the parent of 4, so that pair gives 5, and 8 with
  // itself gives 8.
  for (Case c : {Case{0, 2, 1}, Case{0, 6, 3}, Case{4, 12, 7}, Case{5, 4, 5}, Case{3, 14, 7}, Case{8, 8, 8}}) {
    EXPECT_EQ(common_ancestor(NodeIndex{c.x}, NodeIndex{c.y}).value, c.ancestor) << c.x << "," << c.y;
    EXPECT_EQ(common_ancestor(NodeIndex{c.y}, NodeIndex{c.x}).value, c.ancestor) << c.y << "," << c.x;
  }
}

TEST(TreeMath, LargestTreeStaysInThirtyTwoBits) {
  // The limit is 2^31 leaves: 2n - 1 is then exactly 0xffffffff, and one more leaf has to throw.
  EXPECT_EQ(node_width(kMaxLeafCount), 0xffffffffu);
  EXPECT_EQ(root(kMaxLeafCount).value, 0x7fffffffu);
  EXPECT_EQ(parent(NodeIndex{0xfffffffeu}, kMaxLeafCount), NodeIndex{0xfffffffdu});
  EXPECT_EQ(direct_path(LeafIndex{kMaxLeafCount - 1}.node(), kMaxLeafCount).size(), 31u);
  EXPECT_THROW(node_width(kMaxLeafCount + 1), InternalFault);
  EXPECT_EQ(leaf_of(NodeIndex{6}), LeafIndex{3});
  EXPECT_EQ(leaf_of(NodeIndex{7}), std::nullopt);
}

}  // namespace
}  // namespace velkor::platform::mls

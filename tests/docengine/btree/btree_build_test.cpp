// Bulk building (shape table) and deep copies.
#include <gtest/gtest.h>

#include <vector>

#include "docengine/btree/run_tree.h"

namespace velkor::docengine::btree_test {
namespace {

using Shape = std::vector<std::vector<std::size_t>>;

// Writes out one level of a shape: a number of equal nodes followed by the uneven ones at its end.
std::vector<std::size_t> repeat(std::size_t value, std::size_t times, std::vector<std::size_t> tail = {}) {
  std::vector<std::size_t> out(times, value);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<std::int64_t> spaced_values(std::size_t count) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::int64_t>(i) * 10);
  return out;
}

TEST(BTreeBuildTest, ShapeTable) {
  struct Case {
    std::size_t elements;
    Shape from_elems;        // 12 children per node
    Shape build_from_elems;  // 10 children per node
  };
  // A shape lists the child counts level by level from the root. For 145 elements at 12 per node
  // there are 12 full leaf parents and one with a single leaf; these 13 nodes need two parents, 12
  // and 1, under a root of 2. At 10 per node the same count gives 15 leaf parents, then 10 and 5.
  const std::vector<Case> cases = {
      {1, {{1}}, {{1}}},
      {10, {{10}}, {{10}}},
      {11, {{11}}, {{2}, {10, 1}}},
      {12, {{12}}, {{2}, {10, 2}}},
      {13, {{2}, {12, 1}}, {{2}, {10, 3}}},
      {100, {{9}, repeat(12, 8, {4})}, {{10}, repeat(10, 10)}},
      {145, {{2}, {12, 1}, repeat(12, 12, {1})}, {{2}, {10, 5}, repeat(10, 14, {5})}},
  };
  for (const Case& c : cases) {
    RunTree a;
    const ArenaIndex top = a.from_elems(spaced_runs(c.elements));
    EXPECT_EQ(a.root(), top);
    EXPECT_EQ(shape(a), c.from_elems) << c.elements;
    a.check_invariants();
    EXPECT_EQ(flatten(a), spaced_values(c.elements));
    EXPECT_EQ(a.root_cache(), (RunCache{static_cast<std::int64_t>(c.elements), static_cast<std::int64_t>(c.elements)}));

    const RunTree b = RunTree::build_from_elems(spaced_runs(c.elements));
    EXPECT_EQ(shape(b), c.build_from_elems) << c.elements;
    b.check_invariants();
    EXPECT_EQ(flatten(b), spaced_values(c.elements));
  }
}

TEST(BTreeBuildTest, BuiltTreesBehaveLikeAnyOther) {
  RunTree empty = RunTree::build_from_elems({});
  EXPECT_TRUE(empty.is_empty());
  RunFinder finder(0);
  EXPECT_FALSE(empty.query(finder).has_value());
  // A tree built from nothing must still have a usable root, so that it can grow by pushing.
  empty.push(make_run(0, 1));
  empty.check_invariants();

  // Joinable neighbours stay separate elements.
  std::vector<RunElem> runs = {make_run(0, 2), make_run(2, 2), make_run(4, 2)};
  RunTree joined;
  const GenIndex old_root = joined.root().index;
  joined.from_elems(runs);
  // Pushing these runs one by one would join them, as each starts where the previous one ends; the
  // bulk build keeps three leaves.
  EXPECT_EQ(shape(joined), (Shape{{3}}));
  EXPECT_FALSE(joined.internal_arena().contains(old_root));
  // Building again is refused once the tree has content.
  EXPECT_THROW(joined.from_elems(runs), InternalFault);

  // The freed placeholder root is the next internal slot reused.
  RunTree built = RunTree::build_from_elems(spaced_runs(30));
  EXPECT_FALSE(built.internal_arena().contains(GenIndex{0, 1}));
  // The 30 runs fill three nodes of 10. This push brings the last node to 11, which still fits.
  built.push(make_run(1000, 1));
  built.push(make_run(2000, 1));  // the last node reaches 12 and splits
  // The split needs a new internal node, which takes slot 0 again under generation 2, so the old
  // root handle stays invalid.
  EXPECT_TRUE(built.internal_arena().contains(GenIndex{0, 2}));
  built.check_invariants();
}

TEST(BTreeBuildTest, CloneCopiesSlotForSlot) {
  RunTree tree;
  for (int i = 0; i < 500; ++i) tree.push(make_run(i * 10, 3));
  std::vector<LeafIndex> leaves;
  RangeIter it = tree.iter_range(std::nullopt, std::nullopt);
  while (auto s = tree.range_iter_next(it)) leaves.push_back(s->cursor.leaf);
  // Removes leaves 0, 3, 6 and so on up to 297, which leaves free slots for the clone to
  // reproduce.
  for (int i = 0; i < 100; ++i) tree.remove_leaf(leaves[static_cast<std::size_t>(i) * 3]);
  const std::vector<std::int64_t> content = flatten(tree);

  RunTree copy = tree.clone();
  EXPECT_EQ(flatten(copy), content);
  EXPECT_EQ(copy.root(), tree.root());
  EXPECT_EQ(copy.internal_arena().storage_len(), tree.internal_arena().storage_len());
  for (const LeafIndex l : leaves) {
    // Old handles must mean the same in both trees: a removed leaf is missing from the copy too,
    // and a remaining one is found under its old index.
    ASSERT_EQ(copy.get_elem(l) == nullptr, tree.get_elem(l) == nullptr);
    if (copy.get_elem(l) != nullptr) {
      EXPECT_EQ(copy.get_elem(l)->start, tree.get_elem(l)->start);
    }
  }
  // The free lists come along: both trees hand out the same slots next.
  EXPECT_EQ(copy.push(make_run(-5, 1)).leaf, tree.push(make_run(-5, 1)).leaf);
  { auto d = tree.drain(RunFinder(0), RunFinder(900)); }
  // The copy gained one run from the push above, and the drain on the original must not reach it.
  EXPECT_EQ(flatten(copy).size(), content.size() + 1);
  copy.check_invariants();
  tree.check_invariants();
}

}  // namespace
}  // namespace velkor::docengine::btree_test

/*
 * Checks the ordered list of children under one tree node: how positions sort, how the list is
 * stored, searched and changed, and which inputs it refuses. A list starts in a plain form and
 * changes to a tree form at the seventeenth child, or when a test calls into_tree_form. Several
 * tests run the same steps in both forms, since callers should see the same order from either. The
 * last test plays random inserts and deletes against a std::map keyed by position, which acts as
 * the reference order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "docengine/container/tree/tree_children.h"
#include "support/fault_text.h"
#include "tree_fixture.h"

namespace velkor::docengine {
namespace {

using test_support::fault_text;
using tree_test::at;
using tree_test::nth;

std::vector<TreeID> ids_of(const NodeChildren& c) {
  std::vector<TreeID> out;
  for (const auto& [pos, id] : c.entries()) out.push_back(id);
  return out;
}

TEST(NodePositionOrder, BytesThenLamportThenPeer) {
  struct Case {
    NodePosition a;
    NodePosition b;
  };
  // The later fields are often set against the expected order, as in Lamport 9 and peer 9 beside
  // 0x10, so a comparison that weighs them too early fails.
  const std::vector<Case> ascending{
      {at({0x10}, 9, 9), at({0x20}, 0, 0)},           // bytes decide first
      {at({0x80}, 5, 5), at({0x80, 0x00}, 0, 0)},     // a proper prefix comes first
      {at({0x7F, 0xFF}, 0, 0), at({0x80}, 0, 0)},     // bytewise, not by length
      {at({0x80}, 3, 9), at({0x80}, 4, 1)},           // equal bytes: Lamport
      {at({0x80}, 4, 1), at({0x80}, 4, 2)},           // equal Lamport: peer
  };
  for (const Case& c : ascending) {
    EXPECT_LT(c.a, c.b) << c.a.debug_string() << " vs " << c.b.debug_string();
    EXPECT_GT(c.b, c.a);
  }
  EXPECT_EQ(at({0x80}, 4, 2), at({0x80}, 4, 2));
}

TEST(NodeChildren, SeventeenthChildConvertsForGood) {
  NodeChildren c;
  std::vector<int> order(16);
  for (int i = 0; i < 16; ++i) order[i] = i;
  // The fixed seed shuffles the inserts so that they land in the middle of the list and are not
  // all appends.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // Child i gets byte 2i + 2, so the bytes are 2, 4 up to 32 and each odd value is a free gap
  // between neighbours.
  for (const int i : order) c.insert_child(NodePosition{nth(static_cast<std::uint8_t>(2 * i + 2)), {1, 0}}, TreeID{1, i});
  EXPECT_FALSE(c.is_tree_form());
  EXPECT_EQ(c.size(), 16u);

  c.insert_child(NodePosition{nth(1), {1, 0}}, TreeID{1, 99});  // before all others
  ASSERT_TRUE(c.is_tree_form());
  EXPECT_EQ(c.size(), 17u);
  const std::vector<TreeID> ids = ids_of(c);
  ASSERT_EQ(ids.size(), 17u);
  EXPECT_EQ(ids[0], (TreeID{1, 99}));
  for (int i = 0; i < 16; ++i) {
    // Child 99 sits in front, so each earlier child is one place further back than its number.
    EXPECT_EQ(ids[static_cast<std::size_t>(i) + 1], (TreeID{1, i}));
    EXPECT_EQ(c.index_of(TreeID{1, i}), static_cast<std::size_t>(i) + 1);
  }
  EXPECT_EQ(c.index_of(TreeID{1, 99}), 0u);
  c.tree()->check_invariants();

  // Shrinking to a single child does not turn the tree form back into the plain one.
  for (int i = 0; i < 16; ++i) c.delete_child(TreeID{1, i});
  EXPECT_TRUE(c.is_tree_form());
  EXPECT_EQ(ids_of(c), std::vector<TreeID>{(TreeID{1, 99})});
  EXPECT_EQ(c.index_of(TreeID{1, 99}), 0u);
  // Converting is a one-time step: a list already in tree form faults.
  EXPECT_EQ(fault_text([&] { c.into_tree_form(); }), "internal error: entered unreachable code");
}

TEST(NodeChildren, InsertsBetweenSiblingsInBothForms) {
  for (const bool tree_form : {false, true}) {
    NodeChildren c;
    if (tree_form) c.into_tree_form();
    c.insert_child(NodePosition{nth(10), {1, 1}}, TreeID{1, 1});
    c.insert_child(NodePosition{nth(30), {1, 2}}, TreeID{1, 2});
    // Inserted last but placed second, because the position 20 lies between 10 and 30; neither
    // arrival order nor the id matters.
    c.insert_child(NodePosition{nth(20), {1, 3}}, TreeID{1, 3});
    EXPECT_EQ(ids_of(c), (std::vector<TreeID>{{1, 1}, {1, 3}, {1, 2}})) << tree_form;
    EXPECT_EQ(c.index_of(TreeID{1, 3}), 1u);
    EXPECT_EQ(c.index_of(TreeID{1, 1}), 0u);
    EXPECT_EQ(c.index_of(TreeID{7, 7}), std::nullopt);
  }
}

TEST(NodeChildren, PositionFinderLandsBesideTheGap) {
  NodeChildren c;
  c.into_tree_form();
  EXPECT_EQ(c.query(at({0x80})), std::nullopt);  // an empty tree gives no result
  for (int i = 0; i < 40; ++i) {
    c.insert_child(NodePosition{nth(static_cast<std::uint8_t>(2 * i + 2)), {1, 0}}, TreeID{1, i});
  }
  const TreeChildrenBTree& tree = *c.tree();
  // A leaf holds one child, so the cursor's leaf names the child and its offset tells the side: 0
  // in front of it, 1 behind it.
  const auto elem_at = [&](const QueryResult& q) { return tree.get_elem(q.cursor.leaf)->id; };

  // Between child 4 (0x80 0x0A) and child 5 (0x80 0x0C).
  const auto gap = c.query(NodePosition{nth(11), {1, 0}});
  ASSERT_TRUE(gap);
  EXPECT_FALSE(gap->found);
  // Byte 11 falls between 10 (child 4) and 12 (child 5). Behind child 4 and in front of child 5
  // are the same gap, so either answer is accepted.
  if (gap->cursor.offset == 1) {
    EXPECT_EQ(elem_at(*gap), (TreeID{1, 4}));
  } else {
    EXPECT_EQ(elem_at(*gap), (TreeID{1, 5}));
  }
  const auto present = c.query(NodePosition{nth(12), {1, 0}});
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->found);
  EXPECT_EQ(present->cursor.offset, 0u);
  EXPECT_EQ(elem_at(*present), (TreeID{1, 5}));
  // The same bytes placed by a later op sort after the present child.
  const auto later = c.query(NodePosition{nth(12), {1, 1}});
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->found);
  // Byte 0 is below child 0's byte 2, and 200 further down is above child 39's byte 80, so these
  // two queries hit the outer ends.
  const auto before_all = c.query(NodePosition{nth(0), {1, 0}});
  EXPECT_EQ(before_all->cursor.offset, 0u);
  EXPECT_EQ(elem_at(*before_all), (TreeID{1, 0}));
  const auto after_all = c.query(NodePosition{nth(200), {1, 0}});
  EXPECT_EQ(after_all->cursor.offset, 1u);
  EXPECT_EQ(elem_at(*after_all), (TreeID{1, 39}));
}

TEST(NodeChildren, StopsAndNoOps) {
  for (const bool tree_form : {false, true}) {
    NodeChildren c;
    if (tree_form) c.into_tree_form();
    c.push_child(at({0x80}, 1, 1), TreeID{1, 1});
    const std::vector<TreeID> before = ids_of(c);
    // Deleting an id that is not in the list leaves it as it was and raises no fault.
    c.delete_child(TreeID{9, 9});
    EXPECT_EQ(ids_of(c), before);
    if (!tree_form) {
      // An append needs a position strictly above the last one, so an equal position is refused,
      // just as the insert below refuses a position already taken.
      EXPECT_EQ(fault_text([&] { c.push_child(at({0x80}, 1, 1), TreeID{1, 2}); }), "assertion failed: last.0 < pos");
      EXPECT_EQ(fault_text([&] { c.insert_child(at({0x80}, 1, 1), TreeID{1, 2}); }),
                "internal error: entered unreachable code");
      EXPECT_EQ(ids_of(c), before);
    }
  }
}

TEST(NodeChildren, SeededModel) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    NodeChildren c;
    std::map<NodePosition, TreeID> model;
    Counter next = 0;
    for (int step = 0; step < 600; ++step) {
      if (model.empty() || rng() % 3 != 0) {
        // Only eight byte strings exist here, so many siblings share one and Lamport and peer have
        // to settle their order.
        NodePosition pos{nth(static_cast<std::uint8_t>(rng() % 8)), {rng() % 3, static_cast<Lamport>(rng() % 50)}};
        // Two children may not hold the same position, so a repeated draw is skipped and the step
        // does nothing.
        if (model.contains(pos)) continue;
        // The counter never goes back, so an id is not used again after its child is deleted.
        const TreeID id{2, next++};
        c.insert_child(pos, id);
        model.emplace(pos, id);
      } else {
        auto it = model.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.size()));
        c.delete_child(it->second);
        model.erase(it);
      }
      if (step % 50 == 0 || step == 599) {
        std::vector<TreeID> expected;
        for (const auto& [pos, id] : model) expected.push_back(id);
        // The map iterates in NodePosition order, so its values are the expected child list, and a
        // child's index is its rank in the map.
        ASSERT_EQ(ids_of(c), expected) << "seed " << seed << " step " << step;
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(c.index_of(expected[i]), i);
        // There is no tree to check while the list is still in its plain form.
        if (c.tree() != nullptr) c.tree()->check_invariants();
      }
    }
  }
}

}  // namespace
}  // namespace velkor::docengine

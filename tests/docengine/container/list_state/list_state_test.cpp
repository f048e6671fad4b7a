/*
 * Checks a list state that keeps up to four elements in a flat form and uses a tree from the fifth
 * on, along with the finder that locates an index in that tree. The tests build short lists,
 * change them through direct edits, local operations or diffs, and then compare values, ids, child
 * entries and the current form. Batch inserts advance the caller's id, so a later insert given the
 * same variable continues the numbering. Values inserted by operations and applied diffs are read
 * from an arena, which has to be filled first.
 */
#include "docengine/container/list_state/list_state.h"

#include <gtest/gtest.h>

#include "docengine/arena/shared_arena.h"
#include "../../delta_rope/rope_test_util.h"
#include "list_state_fixture.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

using namespace list_test;

// Element i holds the value i and the id of peer 1 with counter and lamport both c0 + i. With n of
// 5 or more the result is already in tree form.
ListState list_of(std::int64_t n, Counter c0 = 0) {
  ListState s(list_idx());
  IdFull id = idf(1, c0, c0);
  std::vector<SorvValue> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(num(i));
  s.insert_batch(0, std::move(v), id);
  return s;
}

// Dereferences the typed pointer without a check, so it suits only lists holding nothing but
// integers; a child container in the list would break it.
std::vector<std::int64_t> ints(const ListState& s) {
  std::vector<std::int64_t> out;
  for (const SorvValue& v : s.values()) out.push_back(*v.get<std::int64_t>());
  return out;
}

TEST(ListTree, LengthFinderOnFiveLeaves) {
  ListTree t;
  for (int i = 0; i < 5; ++i) t.push(ListElem{num(i), idf(1, i, i)});
  ASSERT_EQ(t.root_cache(), 5);
  struct Case {
    std::uint64_t target;
    std::int64_t value;
    std::size_t offset;
    bool found;
  };
  // Each leaf has length 1, so targets 0 to 4 land at offset 0 of the leaf with that value. Target
  // 5 equals the whole length: it yields the last leaf at offset 1 with found false, which is the
  // append position.
  for (const Case c : {Case{5, 4, 1, false}, Case{1, 1, 0, true}, Case{0, 0, 0, true}, Case{4, 4, 0, true}}) {
    ListLengthFinder f(c.target);
    const auto q = t.query(f);
    ASSERT_TRUE(q) << c.target;
    EXPECT_EQ(*t.get_elem(q->cursor.leaf)->v.get<std::int64_t>(), c.value) << c.target;
    EXPECT_EQ(q->cursor.offset, c.offset) << c.target;
    EXPECT_EQ(q->found, c.found) << c.target;
  }
  ListTree empty;
  ListLengthFinder f(0);
  // With no leaf to point at there is no cursor to return, even for target 0.
  EXPECT_FALSE(empty.query(f));
}

TEST(ListState, FormSwitchesAtFiveAndBackBelow) {
  ListState s(list_idx());
  IdFull id = idf(1, 0, 0);
  // Four elements still fit the flat form, where a child's entry is its plain index: child(3) maps
  // to 3.
  s.insert_batch(0, {num(0), SorvValue(child(1)), num(2), SorvValue(child(3))}, id);
  EXPECT_FALSE(s.is_tree_form());
  ASSERT_NE(s.child_entry(child(3)), nullptr);
  EXPECT_EQ(std::get<std::size_t>(*s.child_entry(child(3))), 3U);

  // The fifth element forces the switch to a tree. Child entries become leaf indexes, and the list
  // index is then worked out from the tree: child(3) moves from 3 to 4, while child(1), before the
  // insertion point, stays at 1.
  s.insert(2, num(9), id);
  EXPECT_TRUE(s.is_tree_form());
  EXPECT_EQ(s.tree()->root_cache(), 5);
  EXPECT_TRUE(std::holds_alternative<LeafIndex>(*s.child_entry(child(1))));
  EXPECT_EQ(s.index_of_child(child(3)), 4U);
  EXPECT_EQ(s.index_of_child(child(1)), 1U);
  s.tree()->check_invariants();

  // Dropping from five to four elements converts back, so the entries must be rewritten as plain
  // indexes, with child(3) at 3 again.
  EXPECT_EQ(*s.remove_at(2).get<std::int64_t>(), 9);
  EXPECT_FALSE(s.is_tree_form());
  EXPECT_EQ(s.len(), 4U);
  EXPECT_EQ(std::get<std::size_t>(*s.child_entry(child(3))), 3U);
  EXPECT_EQ(s.index_of_child(child(1)), 1U);

  // Six minus one leaves five, which is still above the limit, so a removal alone does not flatten
  // the list.
  ListState six = list_of(6);
  six.remove_at(0);
  EXPECT_TRUE(six.is_tree_form());
  EXPECT_EQ(ints(six), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

TEST(ListState, RemovingAChildDropsItsEntry) {
  ListState s = list_of(6);
  IdFull id = idf(2, 0, 10);
  s.insert(3, SorvValue(child(5)), id);
  ASSERT_EQ(s.child_count(), 1U);
  // Removing an element in front of the child keeps its entry but shifts its index from 3 to 2.
  s.remove_at(0);
  EXPECT_EQ(s.child_count(), 1U);
  EXPECT_EQ(s.index_of_child(child(5)), 2U);
  EXPECT_EQ(*s.remove_at(2).get<ContainerID>(), child(5));
  EXPECT_EQ(s.child_count(), 0U);
  EXPECT_EQ(s.index_of_child(child(5)), std::nullopt);
}

TEST(ListState, InsertBatchGivesConsecutiveIds) {
  ListState s(list_idx());
  IdFull id = idf(4, 10, 20);
  s.insert_batch(0, nums({7, 8, 9}), id);
  // The id is advanced by the batch size: three values starting at counter 10 and lamport 20 leave
  // it at 13 and 23, ready for the next insert.
  EXPECT_EQ(id, idf(4, 13, 23));
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.get(i).id, idf(4, 10 + static_cast<Counter>(i), 20 + static_cast<Lamport>(i)));
  }
}

TEST(ListState, LocalDeletesAndTheirRanges) {
  SharedArena arena;
  struct Case {
    std::int64_t pos;
    std::int64_t len;
    std::vector<std::int64_t> left;
  };
  // A negative length deletes backwards and includes pos itself: {5, -2} removes indexes 4 and 5,
  // and {7, -8} removes 7 down to 0, emptying the list. A positive length runs forward from pos.
  const Case cases[] = {
      {5, -2, {0, 1, 2, 3, 6, 7}},
      {0, 3, {3, 4, 5, 6, 7}},
      {7, -8, {}},
      {2, 1, {0, 1, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    ListState s = list_of(8);
    s.apply_local_op(idf(1, 50, 50), InnerListOp(DeleteSpanWithId{ID{1, 0}, DeleteSpan{c.pos, c.len}}), arena);
    EXPECT_EQ(ints(s), c.left) << c.pos << " " << c.len;
    EXPECT_EQ(s.is_tree_form(), s.len() > 4);
  }
  // A deleted child container comes back to the caller.
  ListState s(list_idx());
  IdFull id = idf(1, 0, 0);
  s.insert_batch(0, {num(0), SorvValue(child(2)), num(3)}, id);
  const auto removed =
      s.apply_local_op(idf(1, 9, 9), InnerListOp(DeleteSpanWithId{ID{1, 0}, DeleteSpan{0, 2}}), arena);
  EXPECT_EQ(removed, std::vector<ContainerID>{child(2)});
  EXPECT_EQ(s.child_count(), 0U);
}

TEST(ListState, LocalInsertReadsTheArena) {
  SharedArena arena;
  const auto [start, end] = arena.alloc_values(nums({5, 6}));
  ListState s = list_of(2);
  // The arena range is half open and its values go in at index 1. The first takes the op's own id
  // and the second is one further, so index 2 carries counter 5 and lamport 9.
  s.apply_local_op(idf(3, 4, 8),
                   InnerListOp(InnerListOp::Insert{SliceRange{static_cast<std::uint32_t>(start),
                                                              static_cast<std::uint32_t>(end)},
                                                   1}),
                   arena);
  EXPECT_EQ(ints(s), (std::vector<std::int64_t>{0, 5, 6, 1}));
  EXPECT_EQ(s.get(2).id, idf(3, 5, 9));
}

TEST(ListState, DrainCollectsChildrenInOrder) {
  for (bool tree : {false, true}) {
    ListState s(list_idx());
    IdFull id = idf(1, 0, 0);
    s.insert_batch(0, {SorvValue(child(1)), num(1), SorvValue(child(2))}, id);
    // Appending four values makes seven elements and thus a tree; draining three leaves four, so
    // both runs must end in the flat form.
    if (tree) s.insert_batch(3, nums({3, 4, 5, 6}), id);
    std::vector<ContainerID> out;
    s.drain(0, 3, &out);
    EXPECT_EQ(out, (std::vector<ContainerID>{child(1), child(2)}));
    EXPECT_EQ(s.child_count(), 0U);
    EXPECT_EQ(s.is_tree_form(), false);
  }
  ListState s = list_of(3);
  // The inner catch checks the message and rethrows, since EXPECT_THROW sees only an exception
  // that leaves the block.
  EXPECT_THROW(
      {
        try {
          s.drain(2, 1, nullptr);
        } catch (const InternalFault& f) {
          EXPECT_STREQ(f.what(), "assertion failed: start <= end");
          throw;
        }
      },
      InternalFault);
  EXPECT_THROW(s.drain(0, 4, nullptr), InternalFault);
  EXPECT_THROW(s.remove_at(3), InternalFault);
  // For three elements, index 3 would be an append; 4 lies past the end and is refused.
  EXPECT_THROW(s.insert(4, num(1), idf(1, 0, 0)), InternalFault);
}

TEST(ListState, CheckDiffRefusesBeforeAnythingChanges) {
  const ListState s = list_of(3);
  // The ranges point at no arena values, because check_diff is given no arena and needs only their
  // lengths.
  auto ins = [](std::uint32_t n) { return SeqDelta::Insert{SliceWithId{SliceRange{0, n}, std::nullopt, idf(1, 0, 0)}}; };
  struct Case {
    std::vector<SeqDelta::Item> items;
    std::string error_prefix;  // empty: passes
  };
  // The check follows a running index and length, not just the original ones. Inserting 2 into 3
  // elements gives index 2 and length 5, so retaining 6 more reaches 8 and fails; deleting 1 first
  // leaves length 2, so retaining 3 fails too.
  const Case cases[] = {
      {{SeqDelta::Retain{3}, ins(2)}, ""},
      {{SeqDelta::Retain{4}}, "list diff retains 4 items but state only has 3 at "},
      {{SeqDelta::Retain{1}, SeqDelta::Delete{3}}, "list diff deletes 3 at 1 but state only has 3 at "},
      {{SeqDelta::Retain{1}, SeqDelta::Delete{2}}, ""},
      {{ins(2), SeqDelta::Retain{3}, ins(1)}, ""},
      {{ins(2), SeqDelta::Retain{6}}, "list diff retains 8 items but state only has 5 at "},
      {{SeqDelta::Delete{1}, SeqDelta::Retain{3}}, "list diff retains 3 items but state only has 2 at "},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SeqDelta d;
    for (const SeqDelta::Item& i : c.items) d.items_mut().push_back(i);
    const auto r = s.check_diff(d);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.has_value()) << d.debug_string();
    } else {
      ASSERT_FALSE(r.has_value()) << d.debug_string();
      // Only the start of the message is compared, as more text follows the final "at".
      EXPECT_NE(r.error().display().find("Unknown Error (" + c.error_prefix), std::string::npos)
          << r.error().display();
    }
  }
  EXPECT_EQ(s.len(), 3U);
}

TEST(ListState, ConvertedDiffPacksEightValues) {
  SharedArena arena;
  std::vector<SorvValue> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(num(i));
  const auto [start, end] = arena.alloc_values(twenty);
  ListState s = list_of(2);
  SeqDelta d;
  d.push(SeqDelta::Retain{1});
  d.push(SeqDelta::Insert{SliceWithId{
      SliceRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)}, std::nullopt, idf(5, 0, 0)}});
  d.push(SeqDelta::Delete{1});
  ListDeltaRope rope = s.apply_diff_and_convert(std::move(d), arena, keep_as_value);
  std::vector<std::size_t> sizes;
  for (const auto& item : delta_rope_test::items_of(rope)) {
    if (item.is_replace()) sizes.push_back(item.as_replace()->value.size());
  }
  // Twenty inserted values are split into chunks of at most eight: 8 + 8 + 4.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 4}));
  // Two elements plus twenty minus the deleted one gives 21. The inserted run fills indexes 1 to
  // 20, with ids counting up from (5, 0, 0) to (5, 19, 19).
  EXPECT_EQ(s.len(), 21U);
  EXPECT_EQ(*s.get(20).v.get<std::int64_t>(), 19);
  EXPECT_EQ(s.get(1).id, idf(5, 0, 0));
  EXPECT_EQ(s.get(20).id, idf(5, 19, 19));

  EXPECT_TRUE(s.apply_diff_and_convert(SeqDelta{}, arena, keep_as_value).is_empty());
  EXPECT_EQ(s.to_diff(keep_as_value).len(), 21U);
  EXPECT_EQ(s.to_diff(keep_as_value).full_len(), 21U);
}

}  // namespace
}  // namespace velkor::docengine

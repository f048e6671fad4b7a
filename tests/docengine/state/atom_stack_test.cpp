/*
 * Checks how pop_back_op_atoms takes atoms off the last item of an AtomStack. The tests build
 * small stacks, pop with a count or with none, and compare the item handed back with what is left.
 * Retains, deletes and range inserts can be split, the front part being returned while the rest
 * stays on the stack; an insert holding one value comes off as a unit.
 */
#include "docengine/state/atom_stack.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

constexpr PeerID kPeerA = 0xA;
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kPlaceholder = SliceRange::kPlaceholderStart;

const SliceWithId& inserted(const SeqDelta::Item& item) { return std::get<SeqDelta::Insert>(item).value; }
SliceRange range_of(const SeqDelta::Item& item) { return std::get<SliceRange>(inserted(item).values); }

TEST(PopBackOpAtoms, EmptyStackGivesARetainOfEverything) {
  AtomStack stack;
  const SeqDelta::Item item = pop_back_op_atoms(stack, 3);
  ASSERT_TRUE(std::holds_alternative<SeqDelta::Retain>(item));
  EXPECT_EQ(std::get<SeqDelta::Retain>(item).len, kAll);
  EXPECT_TRUE(stack.empty());
}

TEST(PopBackOpAtoms, RetainsAndDeletesSplitOrPopWhole) {
  struct Case {
    std::optional<std::uint64_t> count;
    std::uint64_t taken;
    std::optional<std::uint64_t> left;  // none: the item was popped
  };
  // Against a length of 10, a count of 3 leaves 7, 10 uses up the item, and 11 is capped at 10
  // without reaching into the delete below it. No count takes the whole item.
  const Case cases[] = {{3, 3, 7}, {10, 10, std::nullopt}, {11, 10, std::nullopt}, {std::nullopt, 10, std::nullopt}};
  for (const Case& c : cases) {
    AtomStack stack{SeqDelta::Delete{4}, SeqDelta::Retain{10}};
    const SeqDelta::Item item = pop_back_op_atoms(stack, c.count);
    EXPECT_EQ(std::get<SeqDelta::Retain>(item).len, c.taken);
    ASSERT_EQ(stack.size(), c.left.has_value() ? 2U : 1U);
    if (c.left) {
      EXPECT_EQ(std::get<SeqDelta::Retain>(stack.back()).len, *c.left);
    }

    AtomStack deletes{SeqDelta::Delete{10}};
    EXPECT_EQ(std::get<SeqDelta::Delete>(pop_back_op_atoms(deletes, c.count)).len, c.taken);
    EXPECT_EQ(deletes.empty(), !c.left.has_value());
  }
}

TEST(PopBackOpAtoms, SplitInsertAdvancesTheRestsIdAndKeepsItsElementId) {
  // Two of five atoms are taken, so the rest starts two further on in all three numberings: range
  // 10 to 12, lamport 100 to 102, counter 20 to 22.
  const CompactIdLp elem{kPeerA, 7};
  AtomStack stack{SeqDelta::Insert{SliceWithId{SliceRange{10, 15}, elem, IdFull{kPeerA, 100, 20}}}};
  const SeqDelta::Item front = pop_back_op_atoms(stack, 2);
  EXPECT_EQ(range_of(front), (SliceRange{10, 12}));
  EXPECT_FALSE(inserted(front).elem_id.has_value());
  EXPECT_EQ(inserted(front).id.lamport, 100U);
  EXPECT_EQ(inserted(front).id.counter, 20);

  ASSERT_EQ(stack.size(), 1U);
  EXPECT_EQ(range_of(stack.back()), (SliceRange{12, 15}));
  EXPECT_EQ(inserted(stack.back()).elem_id, elem);
  EXPECT_EQ(inserted(stack.back()).id.peer, kPeerA);
  EXPECT_EQ(inserted(stack.back()).id.lamport, 102U);
  EXPECT_EQ(inserted(stack.back()).id.counter, 22);
}

TEST(PopBackOpAtoms, PlaceholderRangesStayPlaceholders) {
  AtomStack stack{SeqDelta::Insert{SliceWithId{SliceRange{kPlaceholder, kPlaceholder + 5}, std::nullopt, {}}}};
  // Both parts start at the placeholder value again and just the lengths are divided, 5 into 2 and
  // 3. Advancing the rest's start as for a real range would fail here.
  EXPECT_EQ(range_of(pop_back_op_atoms(stack, 2)), (SliceRange{kPlaceholder, kPlaceholder + 2}));
  EXPECT_EQ(range_of(stack.back()), (SliceRange{kPlaceholder, kPlaceholder + 3}));
}

TEST(PopBackOpAtoms, OneValueInsertIsPoppedWholeAndNeverSplit) {
  const SeqDelta::Item one = SeqDelta::Insert{SliceWithId{SorvValue::i64(5), std::nullopt, {}}};
  // The last entry, {}, is an absent count. A count of 4 exceeds the single atom and still pops
  // it.
  for (const std::optional<std::uint64_t> count : {std::optional<std::uint64_t>(1), {4}, {}}) {
    AtomStack stack{one};
    EXPECT_EQ(std::get<SorvValue>(inserted(pop_back_op_atoms(stack, count)).values), SorvValue::i64(5));
    EXPECT_TRUE(stack.empty());
  }
  AtomStack stack{one};
  EXPECT_THROW((void)pop_back_op_atoms(stack, 0), InternalFault);
}

}  // namespace
}  // namespace velkor::docengine

/*
 * Checks the normal form that SeqDelta keeps while items are pushed, and how many atoms a slice
 * counts. Two builders make insert items with chosen ids, a helper pushes a list of items in order
 * and returns the debug string, and a table compares that string with the expected one. In the
 * expected strings neighbouring retains or deletes are summed, and an insert pushed after a
 * deletion ends up ahead of it.
 */
#include "docengine/container/list_state/seq_delta.h"

#include <gtest/gtest.h>

#include "list_state_fixture.h"

namespace velkor::docengine {
namespace {

using namespace list_test;

// The id belongs to the first value of the range. A range continues another when its id has moved
// on by the length: 3..5 from counter 10 and Lamport 20 is followed by 5..6 from 12 and 22.
SeqDelta::Item range_insert(std::uint32_t start, std::uint32_t end, PeerID peer, Counter counter, Lamport lamport) {
  return SeqDelta::Insert{SliceWithId{SliceRange{start, end}, std::nullopt, idf(peer, counter, lamport)}};
}
SeqDelta::Item value_insert(std::int64_t v, PeerID peer, Counter counter, Lamport lamport) {
  return SeqDelta::Insert{SliceWithId{num(v), std::nullopt, idf(peer, counter, lamport)}};
}

// The items are taken by value so that each can be moved into the delta while the constant table
// stays whole.
std::string pushed(std::vector<SeqDelta::Item> items) {
  SeqDelta d;
  for (SeqDelta::Item& i : items) d.push(std::move(i));
  return d.debug_string();
}

TEST(SeqDelta, PushKeepsTheNormalForm) {
  struct Case {
    std::vector<SeqDelta::Item> items;
    std::string expected;
  };
  const Case cases[] = {
      {{SeqDelta::Retain{2}, SeqDelta::Retain{3}}, "[R5]"},
      {{SeqDelta::Delete{1}, SeqDelta::Delete{2}}, "[D3]"},
      {{SeqDelta::Retain{2}, SeqDelta::Delete{1}, value_insert(1, 1, 0, 0)}, "[R2, I(I64(1) from 0@1 L0), D1]"},
      {{SeqDelta::Delete{1}, value_insert(1, 1, 0, 0)}, "[I(I64(1) from 0@1 L0), D1]"},
      {{range_insert(3, 5, 9, 10, 20), range_insert(5, 6, 9, 12, 22)}, "[I(SliceRange(3..6) from 10@9 L20)]"},
      {{value_insert(1, 1, 0, 0), SeqDelta::Delete{1}}, "[I(I64(1) from 0@1 L0), D1]"},
      {{SeqDelta::Delete{1}, SeqDelta::Retain{1}}, "[D1, R1]"},
      // An insert continuing the one before a deletion joins it, ahead of the deletion.
      {{range_insert(0, 2, 9, 0, 0), SeqDelta::Delete{1}, range_insert(2, 3, 9, 2, 2)},
       "[I(SliceRange(0..3) from 0@9 L0), D1]"},
      // No join: another peer, a gap in counter or Lamport, a gap in the values, single values.
      {{range_insert(0, 2, 9, 0, 0), range_insert(2, 3, 8, 2, 2)},
       "[I(SliceRange(0..2) from 0@9 L0), I(SliceRange(2..3) from 2@8 L2)]"},
      {{range_insert(0, 2, 9, 0, 0), range_insert(2, 3, 9, 3, 2)},
       "[I(SliceRange(0..2) from 0@9 L0), I(SliceRange(2..3) from 3@9 L2)]"},
      {{range_insert(0, 2, 9, 0, 0), range_insert(2, 3, 9, 2, 3)},
       "[I(SliceRange(0..2) from 0@9 L0), I(SliceRange(2..3) from 2@9 L3)]"},
      {{range_insert(0, 2, 9, 0, 0), range_insert(3, 4, 9, 2, 2)},
       "[I(SliceRange(0..2) from 0@9 L0), I(SliceRange(3..4) from 2@9 L2)]"},
      {{value_insert(1, 9, 0, 0), range_insert(1, 2, 9, 1, 1)},
       "[I(I64(1) from 0@9 L0), I(SliceRange(1..2) from 1@9 L1)]"},
      {{range_insert(0, 1, 9, 0, 0), value_insert(1, 9, 1, 1)},
       "[I(SliceRange(0..1) from 0@9 L0), I(I64(1) from 1@9 L1)]"},
  };
  for (const Case& c : cases) EXPECT_EQ(pushed(c.items), c.expected);
}

TEST(SeqDelta, ValueCounts) {
  // The end lies below the start, so an unsigned 3 - 5 would wrap; the count has to be zero
  // instead.
  EXPECT_EQ((SliceWithId{SliceRange{5, 3}, std::nullopt, {}}).atom_len(), 0U);
  EXPECT_EQ((SliceWithId{SliceRange{3, 5}, std::nullopt, {}}).atom_len(), 2U);
  EXPECT_EQ((SliceWithId{num(1), std::nullopt, {}}).atom_len(), 1U);
}

}  // namespace
}  // namespace velkor::docengine

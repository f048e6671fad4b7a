/*
 * Checks a slot arena that hands out indexes made of a slot and a generation, so that an index
 * kept after its value was removed finds nothing. The cases drive insert, remove and get and
 * compare the exact slot and generation that come back. States that ordinary use reaches too
 * slowly or not at all are set through the probe, which writes the count, the free-list head or a
 * slot's generation directly. Expected faults are compared by their full text.
 */
#include "docengine/btree/gen_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velkor::docengine {

// Reaches the free list and counters to drive the arena into states that
// would otherwise need 2^32 operations or a corrupted arena.
template <>
struct GenArenaProbe<std::string> {
  using Arena = GenArena<std::string>;
  // Changes the count alone and adds no slots, so a full arena can be imitated with empty storage.
  static void set_len(Arena& a, std::uint32_t len) { a.len_ = len; }
  static void set_first_free(Arena& a, std::uint32_t pointer) { a.first_free_ = pointer; }
  static void set_generation(Arena& a, std::uint32_t slot, std::uint32_t g) { a.at(slot).generation = g; }
};

namespace {

using Arena = GenArena<std::string>;
using Probe = GenArenaProbe<std::string>;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// A normal return is recorded as a failure. An exception of another type is not caught here and
// leaves the test body.
void expect_fault(const auto& action, const std::string& text) {
  try {
    action();
    ADD_FAILURE() << "expected the fault: " << text;
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.what(), text);
  }
}

TEST(GenArenaTest, FreshSlotsAndReuseWithHigherGeneration) {
  Arena arena;
  const GenIndex a = arena.insert("a");
  const GenIndex b = arena.insert("b");
  EXPECT_EQ(a, (GenIndex{0, 1}));
  EXPECT_EQ(b, (GenIndex{1, 1}));

  EXPECT_EQ(arena.remove(a), "a");
  const GenIndex c = arena.insert("c");
  // Slot 0 is taken again with generation 2, so the old index {0, 1} has to miss although its slot
  // is occupied.
  EXPECT_EQ(c, (GenIndex{0, 2}));
  EXPECT_EQ(arena.get(a), nullptr);
  EXPECT_EQ(arena.get_mut(a), nullptr);
  EXPECT_FALSE(arena.contains(a));
  EXPECT_EQ(arena.remove(a), std::nullopt);
  EXPECT_EQ(*arena.get(c), "c");
  EXPECT_EQ(arena.len(), 2u);
}

// Storage grows by chunks of 8, 8, 16, ... up to 256 slots, then 256 at a
// time: values on both sides of every chunk edge stay put, and a copy keeps
// them slot for slot.
TEST(GenArenaTest, ValuesStayAcrossChunkEdges) {
  Arena a;
  std::vector<GenIndex> indexes;
  for (int i = 0; i < 700; ++i) indexes.push_back(a.insert(std::to_string(i)));
  for (int i = 0; i < 700; i += 7) ASSERT_TRUE(a.remove(indexes[static_cast<std::size_t>(i)]));
  // Copied after every seventh value was removed, so the copy must reproduce the 100 empty slots
  // as well; dropping them would shift the later indexes.
  const Arena copy(a);
  for (const Arena* arena : {static_cast<const Arena*>(&a), &copy}) {
    EXPECT_EQ(arena->storage_len(), 700u);
    for (int i = 0; i < 700; ++i) {
      const std::string* v = arena->get(indexes[static_cast<std::size_t>(i)]);
      if (i % 7 == 0) {
        EXPECT_EQ(v, nullptr) << i;
      } else {
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, std::to_string(i));
      }
    }
  }
}

// Removing a and then b leaves slot 1 ahead of slot 0. So "d" gets slot 1 and "e" slot 0, both at
// generation 2, and "f" opens slot 3 at generation 1 once the list is empty.
TEST(GenArenaTest, FreeListIsLastInFirstOut) {
  Arena arena;
  const GenIndex a = arena.insert("a");
  const GenIndex b = arena.insert("b");
  arena.insert("c");
  arena.remove(a);
  arena.remove(b);
  EXPECT_EQ(arena.len(), 1u);
  EXPECT_EQ(arena.storage_len(), 3u);
  EXPECT_EQ(arena.insert("d"), (GenIndex{1, 2}));
  EXPECT_EQ(arena.insert("e"), (GenIndex{0, 2}));
  EXPECT_EQ(arena.insert("f"), (GenIndex{3, 1}));
}

TEST(GenArenaTest, LenCountsValuesNotSlots) {
  Arena arena;
  arena.insert("a");
  const GenIndex b = arena.insert("b");
  arena.insert("c");
  arena.remove(b);
  EXPECT_EQ(arena.len(), 2u);
  EXPECT_EQ(arena.storage_len(), 3u);
}

TEST(GenArenaTest, GenerationWrapsToOne) {
  EXPECT_EQ(next_generation(1), 2u);
  EXPECT_EQ(next_generation(kMax), 1u);
  Arena arena;
  const GenIndex a = arena.insert("a");
  arena.remove(a);
  // Slot 0 is free here, and insert steps the generation left in a free slot: from the maximum it
  // arrives at 1, skipping 0.
  Probe::set_generation(arena, 0, kMax);
  EXPECT_EQ(arena.insert("b"), (GenIndex{0, 1}));
}

TEST(GenArenaTest, RemoveBeyondStorageChangesNothing) {
  Arena arena;
  const GenIndex a = arena.insert("a");
  arena.remove(a);
  // Slot 7 was never created, so the call must neither lower the count below 0 nor put itself on
  // the free list.
  EXPECT_EQ(arena.remove(GenIndex{7, 1}), std::nullopt);
  EXPECT_EQ(arena.len(), 0u);
  EXPECT_EQ(arena.insert("b"), (GenIndex{0, 2}));  // the free list still starts at slot 0
}

TEST(GenArenaTest, Get2MutCases) {
  Arena arena;
  const GenIndex a = arena.insert("a");
  const GenIndex b = arena.insert("b");
  auto [first, second] = arena.get2_mut(a, b);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*first, "a");
  EXPECT_EQ(*second, "b");

  arena.remove(b);
  const GenIndex b2 = arena.insert("b2");
  // b2 has taken over slot 1, so b is stale. A stale index gives null on its own side and leaves
  // the other side usable.
  auto [live, stale] = arena.get2_mut(a, b);
  EXPECT_NE(live, nullptr);
  EXPECT_EQ(stale, nullptr);

  // Same slot, different generations: only the matching side.
  auto [old_side, new_side] = arena.get2_mut(b, b2);
  EXPECT_EQ(old_side, nullptr);
  ASSERT_NE(new_side, nullptr);
  EXPECT_EQ(*new_side, "b2");
  auto [new_first, old_second] = arena.get2_mut(b2, b);
  ASSERT_NE(new_first, nullptr);
  EXPECT_EQ(old_second, nullptr);
  // Both indexes name the same missing slot but differ in generation, so they do not count as
  // identical and give two nulls instead of a fault.
  auto [out1, out2] = arena.get2_mut(GenIndex{9, 1}, GenIndex{9, 2});
  EXPECT_EQ(out1, nullptr);
  EXPECT_EQ(out2, nullptr);

  expect_fault([&] { arena.get2_mut(a, a); }, "Arena::get2_mut is called with two identical indices");
}

TEST(GenArenaTest, StopTexts) {
  Arena full;
  Probe::set_len(full, kMax);
  expect_fault([&] { full.insert("x"); }, "Cannot insert more than u32::MAX elements into Arena");

  Arena past_end;
  past_end.insert("a");
  Probe::set_first_free(past_end, 5);
  expect_fault([&] { past_end.insert("x"); },
               "internal error: entered unreachable code: first_free pointed past the end of the arena's storage");

  Arena occupied;
  occupied.insert("a");
  // The head counts slots from one: with a single slot stored, 1 means slot 0, which holds "a".
  // That is why 5 in the case above lies past the end while 1 reaches an occupied entry.
  Probe::set_first_free(occupied, 1);
  expect_fault([&] { occupied.insert("x"); },
               "internal error: entered unreachable code: first_free pointed to an occupied entry");
}

TEST(GenArenaTest, DebugForm) {
  EXPECT_EQ(debug_string(GenIndex{3, 7}), "Index { slot: 3, generation: Generation(7) }");
}

}  // namespace
}  // namespace velkor::docengine

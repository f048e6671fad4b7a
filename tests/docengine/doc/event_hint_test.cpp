/*
 * Checks when neighbouring event hints join into one and what the joined hint holds. Delete spans
 * come first, since delete hints rest on their merge rule; a grid then compares the shortcut for
 * growing a delete with that rule. The hint tests append through a helper that merges into the
 * last hint or starts a new one, so the resulting list shows where a run was broken. The remaining
 * cases cover refusals, including a forced merge.
 */
#include "docengine/doc/event_hint.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

using Hint = EventHint;

TEST(DeleteSpansCanMerge, FollowsTheRunShapes) {
  struct Case {
    DeleteSpan last;
    DeleteSpan next;
    bool merges;
  };
  // A span is a position and a signed length; a negative length deletes leftwards from the
  // position. {10, -3} removes 10, 9 and 8, so the run goes on at 7. A length of one has no
  // direction: {7, 1} therefore continues that run, while {7, 2} reaches back up to 8 and does
  // not. A forward run goes on at its own start, because what follows moves into the gap.
  const Case cases[] = {
      {{9, 1}, {8, 1}, true},      // backspace
      {{4, 1}, {4, 1}, true},      // delete key
      {{4, 1}, {6, 1}, false},     {{4, 1}, {4, 3}, true},    {{4, 1}, {3, -2}, true},
      {{4, 1}, {4, -2}, false},    {{4, 3}, {4, 1}, true},    {{4, 3}, {4, 2}, true},
      {{4, 3}, {4, -3}, false},    {{4, 3}, {5, 1}, false},   {{10, -3}, {7, -2}, true},
      {{10, -3}, {7, 1}, true},    {{10, -3}, {7, 2}, false}, {{10, -3}, {8, -2}, false},
      {{10, -1}, {9, -1}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delete_spans_can_merge(c.last, c.next), c.merges)
        << c.last.debug_string() << " then " << c.next.debug_string();
  }
}

// The typing run's shortcut grows a delete as the general merge would, and
// declines exactly where that merge is refused.
TEST(DeleteSpansCanMerge, ContinuedSpanAgreesWithTheGeneralMerge) {
  for (std::int64_t last_pos = 2; last_pos <= 6; ++last_pos) {
    for (const std::int64_t last_len : {-3, -2, -1, 1, 2, 3}) {
      const DeleteSpan last{last_pos, last_len};
      for (std::int64_t pos = 0; pos <= 8; ++pos) {
        for (const std::uint64_t len : {1u, 2u, 3u}) {
          // The shortcut takes an unsigned length, so the next span in this grid always runs
          // forwards; the last one covers both directions.
          const DeleteSpan next{pos, static_cast<std::int64_t>(len)};
          std::optional<DeleteSpan> merged;
          if (delete_spans_can_merge(last, next)) {
            merged = last;
            merged->merge(next);
          }
          // Comparing optionals checks both things at once: that the two agree on whether to
          // merge, and on the resulting span.
          EXPECT_EQ(continued_delete_span(last, pos, len), merged)
              << last.debug_string() << " then " << next.debug_string();
        }
      }
    }
  }
}

// Appends as the transaction does: merged into the last hint when it can be.
void push_hint(std::vector<Hint>& hints, const Hint& hint) {
  // The merge check has to come first, because merging hints that do not fit is a fault.
  if (!hints.empty() && hints.back().can_merge(hint)) {
    hints.back().merge_right(hint);
  } else {
    hints.push_back(hint);
  }
}

TEST(EventHint, TypingRunsMergeIntoOneInsert) {
  std::vector<Hint> hints;
  push_hint(hints, Hint::InsertText{{}, 3, 2, 2});
  push_hint(hints, Hint::InsertText{{}, 5, 2, 2});
  ASSERT_EQ(hints.size(), 1U);
  const auto& merged = std::get<Hint::InsertText>(hints[0].variant());
  EXPECT_EQ(merged.pos, 3U);
  EXPECT_EQ(merged.event_len, 4U);
  EXPECT_EQ(merged.unicode_len, 4U);
  EXPECT_EQ(hints[0].len(), 4U);

  // The merged run covers 3 to 7, so an insert at 6 lands inside it and has to start a hint of its
  // own.
  push_hint(hints, Hint::InsertText{{}, 6, 1, 1});
  EXPECT_EQ(hints.size(), 2U);
}

TEST(EventHint, InsertTextMergesOnlyWithEqualStyles) {
  const TextStyleMap bold = {{InternalString("bold"), StyleMetaItem{4, 7, SorvValue::boolean(true)}}};
  // Each variant differs from the bold map in one respect only, so a comparison that skipped the
  // peer, the lamport, the value or the number of keys would fail here.
  TextStyleMap other_peer = bold;
  other_peer.begin()->second.peer = 8;
  TextStyleMap other_lamport = bold;
  other_lamport.begin()->second.lamport = 5;
  TextStyleMap other_value = bold;
  other_value.begin()->second.value = SorvValue::null();
  TextStyleMap two_keys = bold;
  two_keys.emplace(InternalString("link"), StyleMetaItem{4, 7, SorvValue::boolean(true)});

  const Hint last = Hint::InsertText{bold, 3, 3, 3};
  EXPECT_TRUE(last.can_merge(Hint::InsertText{bold, 6, 1, 1}));
  // The styles are equal, but the last insert ends at 3 + 3 = 6, so position 7 leaves a gap.
  EXPECT_FALSE(last.can_merge(Hint::InsertText{bold, 7, 1, 1}));
  for (const TextStyleMap& styles : {other_peer, other_lamport, other_value, two_keys, TextStyleMap{}}) {
    EXPECT_FALSE(last.can_merge(Hint::InsertText{styles, 6, 1, 1}));
  }
  EXPECT_TRUE(Hint(Hint::InsertText{{}, 3, 3, 3}).can_merge(Hint::InsertText{{}, 6, 1, 1}));
}

TEST(EventHint, OnlyRunsOfTheSameKindMerge) {
  EXPECT_TRUE(Hint(Hint::InsertList{5, 2}).can_merge(Hint::InsertList{7, 1}));
  // Position 7 would continue the insert, so it is the kind alone that refuses this merge; the
  // next line keeps the kind and leaves a gap instead.
  EXPECT_FALSE(Hint(Hint::InsertList{5, 2}).can_merge(Hint::DeleteList{{7, 1}}));
  EXPECT_FALSE(Hint(Hint::InsertList{5, 2}).can_merge(Hint::InsertList{8, 1}));
  EXPECT_FALSE(Hint(Hint::MapSet{InternalString("k"), std::nullopt})
                   .can_merge(Hint::MapSet{InternalString("k"), std::nullopt}));
  EXPECT_FALSE(Hint(Hint::DeleteText{{4, 1}, 1}).can_merge(Hint::DeleteList{{4, 1}}));
  // Even identical hints of these kinds stay apart, since they do not describe runs.
  EXPECT_FALSE(Hint(Hint::Counter{1}).can_merge(Hint::Counter{1}));
  EXPECT_FALSE(Hint(Hint::MarkEnd{}).can_merge(Hint::MarkEnd{}));
}

TEST(EventHint, DeleteRunsMergeTheirSpansAndLengths) {
  std::vector<Hint> hints;
  push_hint(hints, Hint::DeleteText{{10, -1}, 1});
  push_hint(hints, Hint::DeleteText{{9, -1}, 2});  // an anchor inside counts in unicode_len
  push_hint(hints, Hint::DeleteText{{8, -2}, 2});
  ASSERT_EQ(hints.size(), 1U);
  const auto& text = std::get<Hint::DeleteText>(hints[0].variant());
  EXPECT_EQ(text.span, (DeleteSpan{10, -4}));
  // The unicode lengths add up on their own, 1 + 2 + 2 = 5, and may exceed the 4 positions the
  // span covers.
  EXPECT_EQ(text.unicode_len, 5U);

  std::vector<Hint> list;
  push_hint(list, Hint::DeleteList{{4, 1}});
  push_hint(list, Hint::DeleteList{{4, 3}});
  // The run is already {4, 4}, which has a direction, so only a delete at 4 could extend it. A
  // single delete at 4 would still have merged with one at 3.
  push_hint(list, Hint::DeleteList{{3, -1}});  // a backspace left of the run
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(std::get<Hint::DeleteList>(list[0].variant()).span, (DeleteSpan{4, 4}));
  EXPECT_EQ(list[0].len(), 4U);
  EXPECT_EQ(list[1].len(), 1U);
}

TEST(EventHint, MergingHintsThatCannotMergeIsAFault) {
  Hint last = Hint::InsertList{5, 2};
  EXPECT_THROW(last.merge_right(Hint::InsertList{9, 1}), InternalFault);
  // The refusal must come before any change to the hint: its length is still 2 after the throw.
  EXPECT_EQ(std::get<Hint::InsertList>(last.variant()).len, 2U);
}

}  // namespace
}  // namespace velkor::docengine

/*
 * Exercises the operations of a list container: how many atoms each one counts, how an operation
 * is sliced by atom range, and how two neighbouring operations merge into one. Slicing and merging
 * have to keep positions, ids and text offsets in step, so the expected results spell out each
 * field. Deletions get the most attention, as a negative length means deleting towards lower
 * positions, and DeleteSpan holds the rules that the delete operation uses. Calls that break a
 * precondition are run through fault_text, which gives the text of the fault for comparison.
 */
#include "docengine/container/list/inner_list_op.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/internal_fault.h"
#include "support/fault_text.h"

namespace velkor::docengine {
namespace {

using ::testing::HasSubstr;

// The caller states the character count, which must fit the text: "a\xC3\xA9" is three bytes but
// two characters. The text's own start offset is fixed at 0.
InnerListOp text_insert(std::string_view text, std::uint32_t unicode_len, std::uint32_t pos = 0) {
  return InnerListOp::InsertText{BytesSlice::copy_from(as_bytes(text)), 0, unicode_len, pos};
}

using test_support::fault_text;

TEST(InnerListOp, AtomLengths) {
  EXPECT_EQ(InnerListOp(InnerListOp::Insert{{3, 7}, 0}).atom_len(), 4u);
  // A reversed range counts as empty; plain unsigned subtraction of 3 - 7 would wrap to a huge
  // length.
  EXPECT_EQ(InnerListOp(InnerListOp::Insert{{7, 3}, 0}).atom_len(), 0u);
  EXPECT_EQ(text_insert("a\xC3\xA9", 2).atom_len(), 2u);
  // A backward deletion has length -5 but still counts five atoms.
  EXPECT_EQ(InnerListOp(InnerListOp::Delete{{1, 0}, {10, -5}}).atom_len(), 5u);
  EXPECT_EQ(InnerListOp(InnerListOp::Move{}).atom_len(), 1u);
  EXPECT_EQ(InnerListOp(InnerListOp::Set{}).atom_len(), 1u);
  EXPECT_EQ(InnerListOp(InnerListOp::StyleStart{}).atom_len(), 1u);
  EXPECT_EQ(InnerListOp(InnerListOp::StyleEnd{}).atom_len(), 1u);
}

TEST(InnerListOp, SliceInserts) {
  const InnerListOp stored = InnerListOp::Insert{{10, 15}, 3};
  // Slicing off the first atom moves the stored range and the insert position by the same amount:
  // 10 becomes 11 and position 3 becomes 4.
  EXPECT_EQ(stored.slice(1, 4), InnerListOp(InnerListOp::Insert{{11, 14}, 4}));
  const InnerListOp placeholder = InnerListOp::Insert{{SliceRange::kPlaceholderStart, SliceRange::kPlaceholderStart + 6}, 0};
  const InnerListOp cut = placeholder.slice(2, 5);
  // A placeholder range stands for no stored content, so its slice begins at kPlaceholderStart
  // again and keeps just the length 5 - 2 = 3. The position still moves by 2.
  EXPECT_EQ(cut.get<InnerListOp::Insert>()->slice,
            (SliceRange{SliceRange::kPlaceholderStart, SliceRange::kPlaceholderStart + 3}));
  EXPECT_EQ(cut.get<InnerListOp::Insert>()->pos, 2u);
}

TEST(InnerListOp, SliceTextByCharacters) {
  // aé中b: seven bytes, four characters.
  const InnerListOp text = InnerListOp::InsertText{BytesSlice::copy_from(as_bytes("a\xC3\xA9\xE4\xB8\xAD" "b")), 5, 4, 20};
  // Character bounds have to be turned into byte bounds: characters 1 to 3 are bytes 1 to 6, as
  // the two characters take two and three bytes. The start offset goes from 5 to 6 and the
  // position from 20 to 21.
  const InnerListOp cut_op = text.slice(1, 3);
  const auto* cut = cut_op.get<InnerListOp::InsertText>();
  EXPECT_EQ(cut->slice.as_text(), "\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(cut->unicode_start, 6u);
  EXPECT_EQ(cut->unicode_len, 2u);
  EXPECT_EQ(cut->pos, 21u);
  EXPECT_EQ(text.slice(3, 4).get<InnerListOp::InsertText>()->slice.as_text(), "b");
  EXPECT_EQ(text.slice(0, 1).get<InnerListOp::InsertText>()->slice.as_text(), "a");

  const InnerListOp ascii_op = text_insert("hello", 5).slice(1, 3);
  const auto* ascii = ascii_op.get<InnerListOp::InsertText>();
  EXPECT_EQ(ascii->slice.as_text(), "el");
  // The text has four characters, so an end of 6 has no byte offset and raises a fault instead of
  // being cut to the end.
  EXPECT_EQ(fault_text([&] { (void)text.slice(2, 6); }), "unicode index should be valid");
}

TEST(InnerListOp, SliceDeletions) {
  const InnerListOp forward = InnerListOp::Delete{{7, 100}, {4, 5}};
  // The position stays at 4, because after each forward deletion the next element moves into the
  // same place. The id advances by the one atom skipped.
  EXPECT_EQ(forward.slice(1, 3), InnerListOp(InnerListOp::Delete{{7, 101}, {4, 2}}));
  // Backward 5 at 10 covers 6..=10; atoms 1..3 delete at 9 and 8, ids 2 above.
  const InnerListOp backward = InnerListOp::Delete{{7, 100}, {10, -5}};
  // The id kept is the lowest of the slice. The operation holds ids 100 to 104 with the highest
  // for position 10, so dropping one atom in front and two behind leaves 102 and 103, which is 100
  // + (5 - 3) as the start.
  EXPECT_EQ(backward.slice(1, 3), InnerListOp(InnerListOp::Delete{{7, 102}, {9, -2}}));
  EXPECT_EQ(backward.slice(0, 5), backward);
}

TEST(InnerListOp, SingleAtomKindsSliceWhole) {
  const InnerListOp style = InnerListOp::StyleStart{2, 5, InternalString("bold"), SorvValue::boolean(true), {}};
  EXPECT_EQ(style.slice(0, 1), style);
  EXPECT_EQ(fault_text([&] { (void)style.slice(0, 2); }), "assertion failed: from == 0 && to == 1");
  EXPECT_EQ(fault_text([&] { (void)InnerListOp(InnerListOp::StyleEnd{}).slice(1, 2); }),
            "assertion failed: from == 0 && to == 1");
}

TEST(InnerListOp, MergeInsertsAndText) {
  InnerListOp a = InnerListOp::Insert{{0, 2}, 0};
  a.merge(InnerListOp::Insert{{2, 5}, 2});
  EXPECT_EQ(a, InnerListOp(InnerListOp::Insert{{0, 5}, 0}));

  const std::uint32_t p = SliceRange::kPlaceholderStart;
  InnerListOp ph = InnerListOp::Insert{{p, p + 2}, 0};
  ph.merge(InnerListOp::Insert{{p, p + 3}, 2});
  // Both placeholder ranges begin at the same number, so they can't be joined end to end as stored
  // ranges are; the lengths 2 and 3 are added instead.
  EXPECT_EQ(ph.get<InnerListOp::Insert>()->slice, (SliceRange{p, p + 5}));

  const BytesSlice whole = BytesSlice::copy_from(as_bytes("ab\xC3\xA9"));
  InnerListOp t = InnerListOp::InsertText{whole.slice(0, 2), 0, 2, 0};
  // The two pieces are neighbouring bytes of one buffer. Their character counts add up to 2 + 1 =
  // 3, although the merged text has four bytes.
  t.merge(InnerListOp::InsertText{whole.slice(2, 4), 2, 1, 2});
  EXPECT_EQ(t.get<InnerListOp::InsertText>()->slice.as_text(), "ab\xC3\xA9");
  EXPECT_EQ(t.get<InnerListOp::InsertText>()->unicode_len, 3u);

  InnerListOp m = InnerListOp::Move{};
  // A move is a single atom and can't grow, so merging two of them is a fault, just as merging
  // different kinds is.
  EXPECT_EQ(fault_text([&] { m.merge(InnerListOp::Move{}); }), "internal error: entered unreachable code");
  EXPECT_EQ(fault_text([&] { a.merge(InnerListOp::StyleEnd{}); }), "internal error: entered unreachable code");
}

TEST(InnerListOp, MergeDeletionsKeepsLowestId) {
  InnerListOp backspaces = InnerListOp::Delete{{1, 9}, {7, -1}};
  // The second backspace has the lower id and the lower position. The result takes its id from the
  // second operation and its position from the first.
  backspaces.merge(InnerListOp::Delete{{1, 8}, {6, -1}});
  EXPECT_EQ(backspaces, InnerListOp(InnerListOp::Delete{{1, 8}, {7, -2}}));
}

TEST(DeleteSpan, Merge) {
  struct Case {
    DeleteSpan first, second, merged;
  };
  // A span of length 1 has no fixed direction and takes it from its neighbour: {7, 1} with {6, 1}
  // turns into {7, -2}, and {10, -3} with {7, 1} into {10, -4}. A longer span keeps its direction,
  // and a backward one continues just below its lowest position, so {10, -3} covers 10 to 8 and
  // goes on at 7.
  const Case cases[] = {
      {{7, -1}, {6, -1}, {7, -2}},   // Backspace twice
      {{7, 1}, {7, 1}, {7, 2}},      // Delete twice
      {{7, 1}, {6, 1}, {7, -2}},
      {{4, 3}, {4, 2}, {4, 5}},      // forward runs
      {{10, -3}, {7, -2}, {10, -5}}, // backward runs
      {{4, 3}, {4, 1}, {4, 4}},
      {{10, -3}, {7, 1}, {10, -4}},
      {{5, 1}, {5, 3}, {5, 4}},
      {{5, 1}, {4, -3}, {5, -4}},
  };
  for (const Case& c : cases) {
    DeleteSpan span = c.first;
    span.merge(c.second);
    EXPECT_EQ(span, c.merged) << c.first.debug_string() << " + " << c.second.debug_string();
  }
}

// Which check fires depends on the lengths. Two longer spans must agree in position and direction,
// a single second element needs the right position, a single first element is compared with the
// other's prev_pos, and two single elements that don't touch have no case at all.
TEST(DeleteSpan, MergeRefusesGaps) {
  const struct {
    DeleteSpan first, second;
    const char* text;
  } cases[] = {
      {{4, 3}, {5, 2}, "assertion failed: self.next_pos() == other.pos && self.direction() == other.direction()"},
      {{4, 3}, {4, -2}, "assertion failed: self.next_pos() == other.pos && self.direction() == other.direction()"},
      {{4, 3}, {5, 1}, "assertion failed: self.next_pos() == other.pos"},
      {{4, 1}, {6, 2}, "assertion failed: self.pos == other.prev_pos()"},
      {{4, 1}, {9, 1}, "internal error: entered unreachable code"},
  };
  for (const auto& c : cases) {
    DeleteSpan span = c.first;
    EXPECT_EQ(fault_text([&] { span.merge(c.second); }), c.text);
  }
}

TEST(DeleteSpan, Positions) {
  // next_pos is where a following deletion must start: 10 - 5 = 5 for a backward span, and the
  // unchanged 10 for a forward one. prev_pos is the place a preceding deletion must have had, one
  // above the start when going backward.
  EXPECT_EQ((DeleteSpan{10, -5}).next_pos(), 5);
  EXPECT_EQ((DeleteSpan{10, 5}).next_pos(), 10);
  EXPECT_EQ((DeleteSpan{10, -5}).prev_pos(), 11);
  EXPECT_EQ((DeleteSpan{10, -5}).debug_string(), "DeleteSpan { pos: 10, signed_len: -5 }");
}

TEST(InnerListOp, DebugForms) {
  EXPECT_EQ(InnerListOp(InnerListOp::Insert{{0, 3}, 2}).debug_string(), "Insert { slice: SliceRange(0..3), pos: 2 }");
  EXPECT_THAT(InnerListOp(InnerListOp::Delete{{1, 4}, {2, 1}}).debug_string(), HasSubstr("id_start: 4@1"));
  EXPECT_EQ(TextStyleInfo::from_byte(6).debug_string(),
            "TextStyleInfo { data: 0b110, expand_before: true, expand_after: true }");
  EXPECT_EQ(TextStyleInfo::from_byte(0).debug_string(),
            "TextStyleInfo { data: 0b0, expand_before: false, expand_after: false }");
  // Bit 0x04 sets expand_after and bit 0x02 sets expand_before. The top bit of 0x84 sets neither
  // flag, but it is kept and printed.
  EXPECT_EQ(TextStyleInfo::from_byte(0x84).debug_string(),
            "TextStyleInfo { data: 0b10000100, expand_before: false, expand_after: true }");
}

}  // namespace
}  // namespace velkor::docengine

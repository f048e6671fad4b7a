// Typing among style anchors, marks, removals and local ops of the rich-text state.
#include <gtest/gtest.h>

#include "richtext_test_util.h"

namespace velkor::docengine {
namespace {

using namespace richtext_test;

// The key set of the chunk holding `text`.
bool chunk_styled(RichtextState& s, std::string_view text, std::string_view key) {
  bool found = false;
  bool styled = false;
  s.iter_with_styles([&](std::string_view t, const Styles& styles) {
    // A chunk has to match as a whole. If several chunks have the same text, the last one decides.
    if (t != text) return;
    found = true;
    styled = styles.find(InternalString(key)) != nullptr;
  });
  // Without this check a missing chunk would pass as an unstyled one.
  EXPECT_TRUE(found) << text;
  return styled;
}

// Types "X" at Unicode `index` the way the text handler does.
std::uint64_t type_x(RichtextState& s, TextBuffer& buf, std::uint64_t index) {
  // A Unicode index can stand for several entity positions when anchors lie at that place; the
  // state picks one of them by the styles' expand flags.
  const auto [pos, cursor] = s.find_insert_position(index, IndexKind::Unicode);
  s.insert_text_at_entity_index(pos, buf.add("X"), IdFull{9, 100, 100});
  return pos;
}

TEST(RichtextEdit, TypingNextToAnchorsFollowsTheExpandFlags) {
  struct Case {
    const char* name;
    std::uint8_t info;
    SorvValue value;
    std::uint64_t mark_start;
    std::uint64_t index;
    bool inside;
    const char* layout;
  };
  // Between a and b the Start anchor leaves two places, entity 1 before it and entity 2 behind it.
  // A style that expands both ways takes the X at 2, one that expands neither way leaves it at 1.
  // A null or false value switches the style off, so text typed in front of it stays outside.
  const Case cases[] = {
      {"both, before b", 6, SorvValue::boolean(true), 1, 1, true, "a|<|X|b|>|c"},
      {"both, after b", 6, SorvValue::boolean(true), 1, 2, true, "a|<|b|X|>|c"},
      {"neither, before b", 0, SorvValue::boolean(true), 1, 1, false, "a|X|<|b|>|c"},
      {"neither, after b", 0, SorvValue::boolean(true), 1, 2, false, "a|<|b|>|X|c"},
      {"null value", 2, SorvValue::null(), 1, 1, false, "a|X|<|b|>|c"},
      {"false value", 2, SorvValue::boolean(false), 1, 1, false, "a|X|<|b|>|c"},
      {"start of text, both", 6, SorvValue::boolean(true), 0, 0, true, "<|X|a|>|bc"},
      {"start of text, neither", 0, SorvValue::boolean(true), 0, 0, false, "X|<|a|>|bc"},
  };
  for (const Case& c : cases) {
    TextBuffer buf;
    RichtextState s = typed(buf, "abc");
    s.mark(c.mark_start, c.mark_start + 1, style("bold", c.value, c.info));
    type_x(s, buf, c.index);
    EXPECT_EQ(layout(s), c.layout) << c.name;
    // The layout shows where the X stands among the anchors; this checks the style ranges, which
    // are kept apart from it.
    EXPECT_EQ(chunk_styled(s, "X", "bold"), c.inside) << c.name;
  }
}

TEST(RichtextEdit, TypingRunExtendsOneChunkThroughTheCursorCache) {
  TextBuffer buf;
  RichtextState s = typed(buf, "ab");
  s.mark(0, 1, style("bold", SorvValue::boolean(true), 0));  // "<a>b"
  std::uint64_t index = 2;
  const std::uint64_t start = s.find_insert_position(index, IndexKind::Unicode).first;
  // The two anchors count, so the end of the text is entity 4 while its Unicode index is 2.
  EXPECT_EQ(start, 4u);
  s.insert_text_at_entity_index(start, buf.add("x"), IdFull{2, 50, 0});
  ASSERT_TRUE(s.cursor_cache().has_value());
  for (int i = 1; i < 20; ++i) {
    const auto [pos, cursor] = s.find_insert_position(++index, IndexKind::Unicode);
    EXPECT_EQ(pos, 4u + static_cast<std::uint64_t>(i));
    // Counter and Lamport time both go up by one per character, as a run must to stay in one
    // chunk.
    s.insert_text_at_entity_index(pos, buf.add("y"), IdFull{2, 50u + static_cast<Lamport>(i), i});
  }
  EXPECT_EQ(layout(s), "<|a|>|b|xyyyyyyyyyyyyyyyyyyy");
  s.mark(0, 1, style("italic", SorvValue::boolean(true), 0, 99));
  // The new anchors shift the entities behind them, so a position remembered from typing no longer
  // holds.
  EXPECT_FALSE(s.cursor_cache().has_value());
}

TEST(RichtextEdit, LocalOpsInsertDeleteBackwardAndMark) {
  TextBuffer buf;
  RichtextState s = typed(buf, "abcdefgh");
  const std::uint64_t before = s.update_count();
  // A negative length deletes backward from the given position, that position included: from 5
  // with -2 takes f and e.
  s.apply_local_op(IdFull{1, 50, 50}, InnerListOp::Delete{ID{1, 4}, DeleteSpan{5, -2}});
  EXPECT_EQ(s.to_string(), "abcdgh");
  s.apply_local_op(IdFull{1, 51, 51}, InnerListOp::Delete{ID{1, 0}, DeleteSpan{0, 2}});
  EXPECT_EQ(s.to_string(), "cdgh");
  // The slice of the added text is 0..1 and the entity position is 2.
  s.apply_local_op(IdFull{2, 60, 7}, InnerListOp::InsertText{buf.add("Z"), 0, 1, 2});
  EXPECT_EQ(s.to_string(), "cdZgh");
  s.apply_local_op(IdFull{2, 61, 8},
                   InnerListOp::StyleStart{1, 3, InternalString("bold"), SorvValue::boolean(true), {}});
  // The Start op has already placed both anchors; this one adds no chunk, but counts as an update.
  s.apply_local_op(IdFull{2, 62, 9}, InnerListOp::StyleEnd{});
  EXPECT_EQ(layout(s), "c|<|d|Z|>|gh");
  EXPECT_EQ(s.update_count(), before + 5);
  // A plain list insert has no meaning for rich text and must raise a fault.
  EXPECT_THROW(s.apply_local_op(IdFull{2, 63, 10}, InnerListOp::Insert{{0, 1}, 0}), InternalFault);
}

TEST(RichtextEdit, MarkingAnEmptyRangeAndAnEmptyText) {
  TextBuffer buf;
  RichtextState s = typed(buf, "abcd");
  // An empty range still gets its two anchors, so the length goes from 4 to 6.
  s.mark(2, 2, style("bold", SorvValue::boolean(true), 0));
  EXPECT_EQ(layout(s), "ab|<|>|cd");
  EXPECT_EQ(s.len_entity(), 6u);
  RichtextState empty(ContainerIdx{}, style_config());
  try {
    // A state without any chunk offers no place for the anchors, so marking it is a fault.
    empty.mark(0, 0, style("bold", SorvValue::boolean(true), 0));
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "Cannot mark an empty tree");
  }
}

TEST(RichtextEdit, RemovalsReportChangedStylesOnlyForEndAnchors) {
  // start and end are the entities that lose the style, event_start and event_end the same range
  // without anchors. The removed pair is the deleted range in event positions, so an anchor alone
  // gives an empty range such as 2..2. Taking out the whole mark reports no change, as no styled
  // text stays behind.
  struct Case {
    const char* name;
    std::uint64_t pos;
    std::uint64_t len;
    bool changed;
    std::uint64_t start, end, event_start, event_end;
    std::uint64_t removed_start, removed_end;
    bool styled_after;
  };
  // a < b > c: entities 0..4, b at 2, End at 3.
  const Case cases[] = {
      {"End anchor", 3, 1, true, 2, 3, 1, 2, 2, 2, false},
      {"only text", 2, 1, false, 0, 0, 0, 0, 1, 2, true},
      {"only Start", 1, 1, false, 0, 0, 0, 0, 1, 1, true},
      {"End and c", 3, 2, true, 2, 3, 1, 2, 2, 3, false},
      {"whole mark", 1, 3, false, 0, 0, 0, 0, 1, 2, false},
  };
  for (const Case& c : cases) {
    TextBuffer buf;
    RichtextState s = typed(buf, "abc");
    s.mark(1, 2, style("bold", SorvValue::boolean(true), 0));
    std::vector<RichtextStateChunk> removed;
    const DrainResult r = s.drain_by_entity_index(c.pos, c.len, &removed);
    EXPECT_EQ(r.styles_changed, c.changed) << c.name;
    if (c.changed) {
      EXPECT_EQ(r.changed_start, c.start) << c.name;
      EXPECT_EQ(r.changed_end, c.end) << c.name;
      EXPECT_EQ(r.changed_event_start, c.event_start) << c.name;
      EXPECT_EQ(r.changed_event_end, c.event_end) << c.name;
    }
    EXPECT_EQ(r.removed_event_start, c.removed_start) << c.name;
    EXPECT_EQ(r.removed_event_end, c.removed_end) << c.name;
    // Here each entity is a chunk of its own, one character or one anchor, so chunks and entities
    // count the same.
    EXPECT_EQ(removed.size(), c.len) << c.name;
    if (s.to_string().find('b') != std::string::npos) {
      // If the Start was removed, b has moved from entity 2 to 1. It keeps its style in that case;
      // losing the End is what ends it.
      EXPECT_EQ(s.style_ranges()->styles_at(c.pos == 1 ? 1 : 2).empty(), !c.styled_after) << c.name;
    }
  }
}

TEST(RichtextEdit, RemovingTheMiddleOfAChunkLeavesTwoChunksWithAGapInIds) {
  TextBuffer buf;
  RichtextState s = typed(buf, "abcdef");
  std::vector<RichtextStateChunk> removed;
  s.drain_by_entity_index(2, 2, &removed);
  EXPECT_EQ(layout(s), "ab|ef");
  std::vector<IdFull> ids;
  s.for_each_chunk([&](const RichtextStateChunk& c) { ids.push_back(c.text()->id); });
  // The right half keeps its own counter 4, so it does not continue the left half, which ends at
  // 1, and the two stay apart.
  EXPECT_EQ(ids, (std::vector<IdFull>{{1, 0, 0}, {1, 4, 4}}));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].text()->bytes.as_text(), "cd");
  EXPECT_EQ(removed[0].text()->id, (IdFull{1, 2, 2}));
  s.tree().check_invariants();
  try {
    // Four characters are left and 2 + 5 goes past them; the message must give the position, the
    // length asked for and the real length.
    s.drain_by_entity_index(2, 5);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "pos: 2, len: 5, self.len(): 4");
  }
}

TEST(RichtextEdit, InsertPositionInsideACharacterIsItsStart) {
  TextBuffer buf;
  RichtextState s = typed(buf, "a\xF0\x9F\x98\x80" "b");
  // The emoji takes bytes 1 to 4. Byte 5 is the border before b, entity 2, while bytes 2 and 3
  // fall inside the emoji and go back to its start, entity 1.
  EXPECT_EQ(s.find_insert_position(5, IndexKind::Bytes).first, 2u);
  EXPECT_EQ(s.find_insert_position(3, IndexKind::Bytes).first, 1u);
  EXPECT_EQ(s.find_insert_position(2, IndexKind::Bytes).first, 1u);
  // In UTF-16 the emoji is two units, so offset 2 falls between them and offset 3 is the border
  // before b.
  EXPECT_EQ(s.find_insert_position(2, IndexKind::Utf16).first, 1u);
  EXPECT_EQ(s.find_insert_position(3, IndexKind::Utf16).first, 2u);
}

}  // namespace
}  // namespace velkor::docengine

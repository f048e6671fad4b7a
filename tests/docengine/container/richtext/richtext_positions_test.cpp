// Lengths, unit conversions and entity ranges of the rich-text state.
#include <gtest/gtest.h>

#include "docengine/container/richtext/chunk_positions.h"
#include "richtext_test_util.h"

namespace velkor::docengine {
namespace {

using namespace richtext_test;

// The text is one ASCII letter, one four-byte emoji and another letter. That gives 3 characters, 1
// + 4 + 1 = 6 bytes and 1 + 2 + 1 = 4 UTF-16 units. With no anchors, the entity count equals the
// character count.
TEST(RichtextPositions, AstralTextLengthsAndOffsetsInsideCharacters) {
  TextBuffer buf;
  RichtextState s = typed(buf, "a\xF0\x9F\x98\x80" "b");
  EXPECT_EQ(s.len_unicode(), 3u);
  EXPECT_EQ(s.len_utf8(), 6u);
  EXPECT_EQ(s.len_utf16(), 4u);
  EXPECT_EQ(s.len_entity(), 3u);

  const TextChunk chunk = TextChunk::make(buf.add("a\xF0\x9F\x98\x80" "b"), IdFull{1, 0, 0});
  // When ok is false, index is the value expected in the error: the character the offset falls
  // inside, or the chunk's character count when the offset is past its end.
  struct Case {
    std::uint32_t offset;
    bool ok;
    std::uint32_t index;
  };
  // The emoji fills bytes 1 to 4, so offsets 2, 3 and 4 are refused with character 1. Offset 6 is
  // the end of the chunk and still valid; 7 is refused with 3.
  const Case utf8[] = {{0, true, 0}, {1, true, 1}, {2, false, 1}, {3, false, 1}, {4, false, 1},
                       {5, true, 2}, {6, true, 3}, {7, false, 3}};
  for (const Case& c : utf8) {
    const auto r = utf8_to_unicode_index_in_chunk(chunk, c.offset);
    EXPECT_EQ(r.has_value(), c.ok) << c.offset;
    EXPECT_EQ(r.has_value() ? *r : r.error(), c.index) << c.offset;
  }
  // Offset 2 lies between the two halves of the surrogate pair, so it is refused just as a byte
  // offset inside the emoji is.
  const Case utf16[] = {{0, true, 0}, {1, true, 1}, {2, false, 1}, {3, true, 2}, {4, true, 3}, {5, false, 3}};
  for (const Case& c : utf16) {
    const auto r = utf16_to_unicode_index_in_chunk(chunk, c.offset);
    EXPECT_EQ(r.has_value(), c.ok) << c.offset;
    EXPECT_EQ(r.has_value() ? *r : r.error(), c.index) << c.offset;
  }
  // Unicode 2 (before b) in every unit, and back to Event.
  EXPECT_EQ(s.unicode_to_kind(2, IndexKind::Bytes), 5u);
  EXPECT_EQ(s.unicode_to_kind(2, IndexKind::Utf16), 3u);
  EXPECT_EQ(s.unicode_to_kind(2, IndexKind::Entity), 2u);
  EXPECT_EQ(s.find_pos_by_kind(5, IndexKind::Bytes), 2u);
  EXPECT_EQ(s.find_pos_by_kind(3, IndexKind::Utf16), 2u);
  EXPECT_EQ(s.find_pos_by_kind(6, IndexKind::Bytes), 3u);
}

TEST(RichtextPositions, MarkAnchorsCountAsEntitiesOnly) {
  TextBuffer buf;
  RichtextState s = typed(buf, "abc");
  // The two anchors take entity slots of their own: a is 0, the start anchor 1, b 2, the end
  // anchor 3 and c 4. Only the entity length grows, from 3 to 5.
  s.mark(1, 2, style("bold", SorvValue::boolean(true), 0));
  EXPECT_EQ(layout(s), "a|<|b|>|c");
  EXPECT_EQ(s.len_entity(), 5u);
  EXPECT_EQ(s.len_unicode(), 3u);
  EXPECT_EQ(s.find_pos_by_kind(4, IndexKind::Entity), 2u);
  EXPECT_EQ(s.find_pos_by_kind(2, IndexKind::Entity), 1u);
  // Character 2 is c, and the result is 4 rather than 3, so the position lands after the end
  // anchor instead of on it.
  EXPECT_EQ(s.unicode_to_kind(2, IndexKind::Entity), 4u);
  EXPECT_EQ(s.unicode_to_kind(3, IndexKind::Entity), 5u);
  EXPECT_EQ(richtext_state_to_string(s), "abc");
}

TEST(RichtextPositions, SplittingAChunkKeepsBytesAndAdvancesTheId) {
  TextBuffer buf;
  TextChunk head = TextChunk::make(buf.add("h\xC3\xA9llo"), IdFull{7, 100, 40});
  // The call shortens head in place and returns the rest. Cutting after two characters leaves 3
  // bytes in head because é takes two, and both id numbers of the tail move on by characters, not
  // bytes: 100 to 102 and 40 to 42.
  const TextChunk tail = slice_text_chunk_at_unicode(head, 2);
  EXPECT_EQ(head.bytes.as_text(), "h\xC3\xA9");
  EXPECT_EQ(head.bytes.len(), 3u);
  EXPECT_EQ(head.unicode_len, 2u);
  EXPECT_EQ(tail.bytes.as_text(), "llo");
  EXPECT_EQ(tail.id, (IdFull{7, 102, 42}));
  const TextChunk mid = slice_text_chunk(TextChunk::make(buf.add("h\xC3\xA9llo"), IdFull{7, 100, 40}), 1, 3);
  EXPECT_EQ(mid.bytes.as_text(), "\xC3\xA9l");
  EXPECT_EQ(mid.id, (IdFull{7, 101, 41}));
  // An empty range throws here, whereas the splitting function accepts a cut at either end and
  // yields an empty side.
  EXPECT_THROW(slice_text_chunk(mid, 1, 1), InternalFault);
}

// Every cut of ASCII, two-, three- and four-byte texts (cut from the start
// and from the end) against lengths counted by hand.
TEST(RichtextPositions, CutsAtEveryCharacterKeepTheLengthsOfBothSides) {
  // Each inner string holds exactly one character, so an index into the vector is also the Unicode
  // position of the cut.
  const std::vector<std::vector<std::string>> texts = {
      {"a", "b", "c", "d", "e"},
      {"a", "\xC3\xA9", "b", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "c", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "x"},
  };
  TextBuffer buf;
  for (const std::vector<std::string>& chars : texts) {
    std::string whole;
    for (const std::string& c : chars) whole += c;
    // The bound is inclusive so that the cut after the last character, which leaves an empty tail,
    // is covered along with the cut at 0.
    for (std::uint32_t pos = 0; pos <= chars.size(); ++pos) {
      std::string left;
      std::uint32_t left_utf16 = 0;
      for (std::uint32_t i = 0; i < pos; ++i) {
        left += chars[i];
        // A character of four UTF-8 bytes needs a surrogate pair in UTF-16; shorter ones need a
        // single unit.
        left_utf16 += chars[i].size() == 4 ? 2 : 1;
      }
      TextChunk head = TextChunk::make(buf.add(whole), IdFull{3, 10, 20});
      // This must be read before the cut, since head is shortened by the next call. For the second
      // text cut at 5, the whole has 9 units and the left side 6, so the tail must report 3.
      const std::uint32_t utf16 = head.utf16_len;
      const TextChunk tail = slice_text_chunk_at_unicode(head, pos);
      SCOPED_TRACE(whole + " at " + std::to_string(pos));
      EXPECT_EQ(head.bytes.as_text(), left);
      EXPECT_EQ(head.unicode_len, pos);
      EXPECT_EQ(head.utf16_len, left_utf16);
      EXPECT_EQ(tail.bytes.as_text(), whole.substr(left.size()));
      EXPECT_EQ(tail.unicode_len, chars.size() - pos);
      EXPECT_EQ(tail.utf16_len, utf16 - left_utf16);
      EXPECT_EQ(tail.id, (IdFull{3, 10 + pos, static_cast<Counter>(20 + pos)}));
    }
  }
}

TEST(RichtextPositions, TreeCachesSumTheFourLengths) {
  TextBuffer buf;
  RichtextBTree tree;
  tree.push(TextChunk::make(buf.add("\xC3\xA9"), IdFull{1, 0, 0}));
  tree.push(StyleAnchor{style("bold", SorvValue::boolean(true), 0), AnchorType::Start});
  // PosCache lists characters, bytes, UTF-16 units and entities in that order. An anchor adds only
  // an entity, so é plus one anchor sums to 1, 2, 1, 2 at the root.
  EXPECT_EQ(chunk_pos_cache(*tree.get_elem(tree.last_cursor()->leaf)), (PosCache{0, 0, 0, 1}));
  EXPECT_EQ(tree.root_cache(), (PosCache{1, 2, 1, 2}));
  const TextChunk astral = TextChunk::make(buf.add("\xF0\x9F\x98\x80"), IdFull{1, 0, 0});
  EXPECT_EQ(chunk_pos_cache(astral), (PosCache{1, 4, 2, 1}));
}

TEST(RichtextPositions, ConvertIndexSplitsAtAnchorsAndJoinsConsecutiveIds) {
  TextBuffer buf;
  RichtextState marked = typed(buf, "abc");
  marked.mark(1, 2, style("bold", SorvValue::boolean(true), 0));
  // Each result holds the id of its first character, the entity start and exclusive end, and a
  // length. The anchors at entities 1 and 3 belong to no range, which is why three adjoining
  // characters come back in three pieces.
  EXPECT_EQ(marked.convert_index(0, 3, IndexKind::Unicode),
            (std::vector<EntityRangeInfo>{{{1, 0}, 0, 1, 1}, {{1, 1}, 2, 3, 1}, {{1, 2}, 4, 5, 1}}));
  EXPECT_EQ(marked.convert_index(1, 1, IndexKind::Unicode), (std::vector<EntityRangeInfo>{{{1, 1}, 2, 3, 1}}));
  EXPECT_TRUE(marked.convert_index(1, 0, IndexKind::Unicode).empty());
  // Position 1 plus length 3 runs past the three characters, and the answer is empty rather than
  // clipped to what exists.
  EXPECT_TRUE(marked.convert_index(1, 3, IndexKind::Unicode).empty());
  EXPECT_EQ(marked.convert_index(0, 5, IndexKind::Entity).size(), 3u);

  // Two chunks in different buffers with consecutive ids: one range.
  TextBuffer other;
  RichtextState s = typed(buf, "ab");
  // The separate buffer keeps the two chunks from joining, while the id continues from b. The
  // result can then only be one range if the conversion itself merges neighbours by id.
  s.insert_text_at_entity_index(2, other.add("cd"), IdFull{1, 2, 2});
  EXPECT_EQ(layout(s), "ab|cd");
  EXPECT_EQ(s.convert_index(1, 3, IndexKind::Unicode), (std::vector<EntityRangeInfo>{{{1, 1}, 1, 4, 3}}));

  RichtextState astral = typed(buf, "a\xF0\x9F\x98\x80" "b");
  // Four bytes and, below, two UTF-16 units both name the single emoji, so the two queries must
  // give the same range.
  EXPECT_EQ(astral.convert_index(1, 4, IndexKind::Bytes), (std::vector<EntityRangeInfo>{{{1, 1}, 1, 2, 1}}));
  EXPECT_EQ(astral.convert_index(1, 2, IndexKind::Utf16), (std::vector<EntityRangeInfo>{{{1, 1}, 1, 2, 1}}));
  RichtextState empty(ContainerIdx{}, style_config());
  EXPECT_TRUE(empty.convert_index(0, 1, IndexKind::Unicode).empty());
}

TEST(RichtextPositions, StoredFormAnswersLengthsAndTextWithoutLoading) {
  TextBuffer buf;
  RichtextStateLoader loader;
  loader.push(TextChunk::make(buf.add("ab"), IdFull{1, 0, 0}));
  auto s1 = style("bold", SorvValue::boolean(true), 0);
  loader.push(StyleAnchor{s1, AnchorType::Start});
  loader.push(TextChunk::make(buf.add("\xF0\x9F\x98\x80"), IdFull{1, 2, 2}));
  loader.push(StyleAnchor{s1, AnchorType::End});
  ASSERT_EQ(loader.style_ranges.size(), 1u);
  // Positions count entities: ab takes 0 and 1, the start anchor 2, the emoji 3 and the end anchor
  // 4. The exclusive end of 5 therefore takes in both anchors.
  EXPECT_EQ(loader.style_ranges[0].start, 2u);
  EXPECT_EQ(loader.style_ranges[0].end, 5u);
  // An end anchor whose start was never pushed is rejected. The entity length of 5 checked later
  // shows that the rejected anchor was not counted.
  EXPECT_THROW(loader.push(StyleAnchor{style("x", SorvValue::null(), 0, 1, 1, 99), AnchorType::End}), InternalFault);

  RichtextState s(ContainerIdx{}, style_config(), std::move(loader));
  EXPECT_EQ(s.update_count(), 1u);
  EXPECT_EQ(RichtextState(ContainerIdx{}, style_config()).update_count(), 0u);
  EXPECT_EQ(s.len_utf8(), 6u);
  EXPECT_EQ(s.len_utf16(), 4u);
  EXPECT_EQ(s.len_entity(), 5u);
  EXPECT_EQ(s.to_string(), "ab\xF0\x9F\x98\x80");
  // This check has to follow the length and text queries, because it proves that none of them
  // triggered loading.
  EXPECT_FALSE(s.is_loaded());
  s.load();
  EXPECT_TRUE(s.is_loaded());
  ASSERT_NE(s.style_ranges(), nullptr);
  // Entity 3 is the emoji, inside the marked range 2 to 5; entity 1 is b, in front of it.
  EXPECT_TRUE(s.style_ranges()->styles_at(3).contains(*s1));
  EXPECT_FALSE(s.style_ranges()->styles_at(1).contains(*s1));
}

TEST(RichtextPositions, DebugTextOfAStyleChunk) {
  // The numbers 20, 1 and 10 in the expected text come from the defaults of style(), and the info
  // byte 6 is printed in binary as 0b110.
  const RichtextStateChunk c = StyleAnchor{style("bold", SorvValue::boolean(true), 6), AnchorType::End};
  EXPECT_EQ(c.debug_string(),
            "Style { style: StyleOp { lamport: 20, peer: 1, cnt: 10, key: \"bold\", value: Bool(true), info: "
            "TextStyleInfo { data: 0b110, expand_before: true, expand_after: true } }, anchor_type: End }");
}

}  // namespace
}  // namespace velkor::docengine

/*
 * Checks a text arena that counts its content in three units at once: bytes, UTF-16 units and
 * Unicode characters, in that order in P. Allocating text appends it, raises the totals and, as
 * the content grows, adds sparse index entries that hold the three counts. The tests compare
 * position lookups with hand counts and with a plain walk over random text. Rollback needs the
 * byte length, index length and totals of one earlier moment, so its test records them before it
 * allocates more.
 */
#include "docengine/arena/str_arena.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

using P = StrArenaPoint;

TEST(StrArena, SparseIndexEvery129Bytes) {
  StrArena arena;
  auto first = arena.alloc(std::string(300, 'a'));
  EXPECT_EQ(first.unicode_start, 0u);
  EXPECT_EQ(first.unicode_end, 300u);
  EXPECT_EQ(first.slice.len(), 300u);
  EXPECT_EQ(arena.index(), (std::vector<P>{{0, 0, 0}, {129, 129, 129}, {258, 258, 258}}));
  // The 42-byte tail makes no entry until the total reaches 387.
  arena.alloc(std::string(86, 'b'));
  // The 42 waiting bytes plus 86 make 128, one short of the 129 that close a chunk; the next
  // single byte brings the total to 387 = 3 * 129.
  EXPECT_EQ(arena.index().size(), 3u);
  arena.alloc("c");
  EXPECT_EQ(arena.index().back(), (P{387, 387, 387}));
  EXPECT_EQ(arena.totals(), (P{387, 387, 387}));
}

TEST(StrArena, CountsUnitsPerCharacter) {
  StrArena arena;
  auto emoji = arena.alloc("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
  EXPECT_EQ(arena.totals(), (P{4, 2, 1}));
  EXPECT_EQ(emoji.unicode_end, 1u);
  arena.alloc("\xC3\xA9x");
  EXPECT_EQ(arena.totals(), (P{7, 4, 3}));
  // Position 1 lies behind the 4-byte emoji and 2 behind the 2-byte letter (4 + 2 = 6). Position 3
  // is the end of the text and still valid; 4 is refused.
  EXPECT_EQ(arena.unicode_to_byte(1), 4u);
  EXPECT_EQ(arena.unicode_to_byte(2), 6u);
  EXPECT_EQ(arena.unicode_to_byte(3), 7u);
  EXPECT_EQ(arena.slice_by_unicode(1, 3).as_text(), "\xC3\xA9x");
  EXPECT_THROW((void)arena.unicode_to_byte(4), InternalFault);
}

TEST(StrArena, ChunksEndOnCharacters) {
  StrArena arena;
  // 127 ASCII bytes then 3-byte characters: the cut comes after the
  // character that crosses 128 bytes.
  arena.alloc(std::string(127, 'a') + "\xE2\x82\xAC\xE2\x82\xAC");
  EXPECT_EQ(arena.index(), (std::vector<P>{{0, 0, 0}, {130, 128, 128}}));
}

TEST(StrArena, EmptyTextsAndEmptyArena) {
  StrArena arena;
  // Without text, positions out of range give an empty slice at 0 instead of a fault.
  EXPECT_EQ(arena.slice_by_unicode(5, 9).len(), 0u);
  EXPECT_EQ(arena.slice_by_unicode(5, 9).start(), 0u);
  auto empty = arena.alloc("");
  EXPECT_TRUE(empty.slice.empty());
  EXPECT_TRUE(arena.index().empty());
  arena.alloc("abc");
  auto at_end = arena.alloc("");
  EXPECT_EQ(at_end.slice.start(), 3u);
  EXPECT_EQ(at_end.unicode_start, 3u);
  EXPECT_EQ(at_end.unicode_end, 3u);
}

TEST(StrArena, InvalidUtf8IsAFault) {
  StrArena arena;
  EXPECT_THROW(arena.alloc("\xC3"), InternalFault);
  // The refused text must leave nothing behind, so the totals still match the stored bytes.
  EXPECT_EQ(arena.len_bytes(), 0u);
}

TEST(StrArena, UnicodeToByteMatchesAWalk) {
  const std::string alphabet[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(77);
  StrArena arena;
  // Holds one offset more than there are characters: their starts and, last, the end of the text.
  std::vector<std::uint32_t> char_offsets{0};
  std::string all;
  std::uint32_t utf16_units = 0;
  for (int piece = 0; piece < 40; ++piece) {
    std::string text;
    const int chars = static_cast<int>(rng() % 120);
    for (int c = 0; c < chars; ++c) {
      const std::string& ch = alphabet[rng() % 4];
      text += ch;
      utf16_units += ch.size() == 4 ? 2 : 1;
      // all lacks the current piece until the inner loop ends, so this sum is the end of the
      // character just added, which is the start of the next.
      char_offsets.push_back(static_cast<std::uint32_t>(all.size() + text.size()));
    }
    arena.alloc(text);
    all += text;
  }
  ASSERT_EQ(arena.totals().unicode + 1, char_offsets.size());
  EXPECT_EQ(arena.totals().utf16, utf16_units);
  for (std::uint32_t p = 0; p < char_offsets.size(); ++p) EXPECT_EQ(arena.unicode_to_byte(p), char_offsets[p]) << p;
  for (std::size_t i = 1; i < arena.index().size(); ++i) {
    EXPECT_GE(arena.index()[i].bytes - arena.index()[i - 1].bytes, 129u);
    // 260 leaves room for 128 bytes waiting from earlier texts plus a chunk of 132, since a 4-byte
    // character can cross from 128 to 132.
    EXPECT_LE(arena.index()[i].bytes - arena.index()[i - 1].bytes, 260u);
  }
  EXPECT_EQ(arena.slice_by_unicode(0, arena.totals().unicode).as_text(), all);
}

TEST(StrArena, RollbackKeepsOldSlices) {
  StrArena arena;
  arena.alloc(std::string(200, 'x'));
  const auto index_len = arena.index().size();
  const P totals = arena.totals();
  auto later = arena.alloc("tail text");
  arena.rollback(200, index_len, totals);
  EXPECT_EQ(later.slice.as_text(), "tail text");
  EXPECT_EQ(arena.len_bytes(), 200u);
  auto next = arena.alloc("new");
  EXPECT_EQ(next.unicode_start, 200u);
  EXPECT_EQ(arena.slice_by_unicode(200, 203).as_text(), "new");
  // The new text also starts at offset 200, yet it must not overwrite the bytes that the older
  // slice still refers to.
  EXPECT_EQ(later.slice.as_text(), "tail text");

  arena.rollback(0, 0, {});
  EXPECT_EQ(arena.totals(), P{});
  auto fresh = arena.alloc("z");
  EXPECT_EQ(fresh.slice.start(), 0u);
  EXPECT_EQ(fresh.unicode_start, 0u);
}

}  // namespace
}  // namespace velkor::docengine

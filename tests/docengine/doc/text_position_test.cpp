/*
 * Converts positions in UTF-8 text between Unicode code points and other units, checked against
 * tables of worked values in both directions. A position inside a character maps to that
 * character's start, the end of the text is valid, and anything beyond it gives no result. Entity
 * positions are refused even at zero. The last test chains the two conversions and expects to
 * arrive back at the starting position.
 */
#include "docengine/doc/text_position.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::docengine {
namespace {

using IK = IndexKind;
constexpr std::optional<std::uint64_t> kNone = std::nullopt;

// Five characters, the second of two bytes: six bytes.
constexpr std::string_view kTwoByteSecond = "a\xC3\xA9" "cde";
// One scalar above U+FFFF (four bytes, a surrogate pair in UTF-16).
constexpr std::string_view kAstral = "\xF0\x9F\x98\x80";
// Characters of one, two, three and four bytes.
constexpr std::string_view kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

// One row for either direction: `pos` is counted in `kind` when converting to Unicode, and in code
// points when converting from it. `expected` is then in the other unit.
struct Case {
  std::string_view text;
  std::uint64_t pos;
  IK kind;
  std::optional<std::uint64_t> expected;
};

// In kMixed the characters start at bytes 0, 1, 3 and 6 and the text ends at 10. Byte 5 is
// therefore still in the third character and gives 2, while byte 6 gives 3.
TEST(TextIndexToUnicode, WorkedValuesAndBoundaries) {
  const Case cases[] = {
      {kTwoByteSecond, 2, IK::Bytes, 1},   // inside the two-byte character
      {kTwoByteSecond, 3, IK::Bytes, 2},   {kTwoByteSecond, 6, IK::Bytes, 5},
      {kTwoByteSecond, 7, IK::Bytes, kNone},
      {kAstral, 0, IK::Utf16, 0},          {kAstral, 1, IK::Utf16, 0},  // inside the surrogate pair
      {kAstral, 2, IK::Utf16, 1},          {kAstral, 3, IK::Utf16, kNone},
      {kMixed, 3, IK::Utf16, 3},           {kMixed, 4, IK::Utf16, 3},   {kMixed, 5, IK::Utf16, 4},
      {kMixed, 5, IK::Bytes, 2},           {kMixed, 6, IK::Bytes, 3},   {kMixed, 9, IK::Bytes, 3},
      {kMixed, 4, IK::Unicode, 4},         {kMixed, 5, IK::Unicode, kNone},
      {kMixed, 4, IK::Event, 4},           {kMixed, 5, IK::Event, kNone},
      {kMixed, 0, IK::Entity, kNone},      {"", 0, IK::Bytes, 0},       {"", 0, IK::Unicode, 0},
      {"", 1, IK::Utf16, kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_index_to_unicode(c.text, c.pos, c.kind), c.expected)
        << "pos " << c.pos << " kind " << static_cast<int>(c.kind) << " text bytes " << c.text.size();
  }
}

// The result is the summed width of the characters before the position. For kMixed, position 3 is
// 1 + 2 + 3 = 6 bytes, and position 4 is 1 + 1 + 1 + 2 = 5 UTF-16 units.
TEST(UnicodeToTextIndex, WorkedValuesAndBoundaries) {
  const Case cases[] = {
      {kTwoByteSecond, 2, IK::Bytes, 3},   {kTwoByteSecond, 5, IK::Bytes, 6},
      {kTwoByteSecond, 6, IK::Bytes, kNone},
      {kAstral, 1, IK::Utf16, 2},          {kAstral, 0, IK::Utf16, 0},  {kAstral, 2, IK::Utf16, kNone},
      {kMixed, 4, IK::Bytes, 10},          {kMixed, 3, IK::Bytes, 6},   {kMixed, 4, IK::Utf16, 5},
      {kMixed, 4, IK::Unicode, 4},         {kMixed, 4, IK::Event, 4},   {kMixed, 5, IK::Unicode, kNone},
      {kMixed, 0, IK::Entity, kNone},      {kMixed, 1, IK::Entity, kNone},
      {"", 0, IK::Bytes, 0},               {"", 1, IK::Bytes, kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_to_text_index(c.text, c.pos, c.kind), c.expected)
        << "pos " << c.pos << " kind " << static_cast<int>(c.kind) << " text bytes " << c.text.size();
  }
}

// Every Unicode position survives the round trip through each unit.
TEST(TextPositionConversion, RoundTripsAtEveryCharacterBoundary) {
  // Entity is left out because it has no conversion in either direction.
  for (const IK kind : {IK::Bytes, IK::Utf16, IK::Unicode, IK::Event}) {
    // kMixed has four characters, so 4 is its end.
    for (std::uint64_t pos = 0; pos <= 4; ++pos) {
      const auto converted = unicode_to_text_index(kMixed, pos, kind);
      ASSERT_TRUE(converted.has_value()) << pos;
      EXPECT_EQ(text_index_to_unicode(kMixed, *converted, kind), pos) << static_cast<int>(kind);
    }
  }
}

}  // namespace
}  // namespace velkor::docengine

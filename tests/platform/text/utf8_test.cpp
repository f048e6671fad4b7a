/*
 * Tests UTF-8 validation, lossy decoding, cutting at character boundaries, Unicode white space and
 * the coding of single characters. Most tests walk a table of inputs and expected results, with
 * multi-byte characters written as hex escapes so that the exact bytes are visible. Two tests go
 * further: one feeds seeded random bytes to the lossy decoder, and one scans the whole code point
 * range for white space.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <random>

namespace velkor::platform::text {
namespace {

// The UTF-8 form of U+FFFD, the replacement character.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Expands each # to U+FFFD, which keeps the expected strings below short: a#b stands for a, one
// replacement character, b. A pattern therefore cannot contain a literal #.
std::string replace_marks(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == '#') {
      out.append(kFffd);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(Utf8, Validation) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // without the split, the e of "eight" would become part of \x82.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                    // U+00E9
      {"\xE2\x82\xAC", true},                // U+20AC
      {"\xF0\x9F\x98\x80", true},            // U+1F600
      {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF
      {"\xEF\xBF\xBF", true},                // U+FFFF (a noncharacter, still valid)
      {std::string_view("a\0b", 3), true},   // NUL is a character
      {"\x80", false},                       // lone continuation
      {"\xC3", false},                       // truncated
      {"\xC0\xAF", false},                   // overlong '/'
      {"\xC1\xBF", false},                   // overlong
      {"\xE0\x80\xAF", false},               // overlong
      {"\xE0\x9F\xBF", false},               // overlong below U+0800
      {"\xED\xA0\x80", false},               // surrogate U+D800
      {"\xED\xBF\xBF", false},               // surrogate U+DFFF
      {"\xF0\x8F\xBF\xBF", false},           // overlong below U+10000
      {"\xF4\x90\x80\x80", false},           // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xE2\x82\xAC\xE2", false},
      // Faults before, inside and after runs of eight or more ASCII bytes.
      {"sixteen ascii by\x80", false},
      {"12345678\xC3", false},
      {"1234567\xC3\xA9 and more ascii text", true},
      {"1234567\xC3\xA9 and more ascii text\xED\xA0\x80", false},
      {"\xC3\xA9sixteen ascii by\xF0\x9F\x98\x80", true},
      {"\xFFsixteen ascii bytes", false},
      {"eight by\xE2\x82" "eight by", false},
  };
  for (auto [bytes, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(bytes), valid) << testing::PrintToString(bytes);
    // The overload for bytes must agree with the one for text.
    EXPECT_EQ(is_valid_utf8(as_bytes(bytes)), valid);
  }
}

// The examples of the Unicode Standard, section 3.9 (U+FFFD substitution of
// maximal subparts), plus a few more.
TEST(Utf8, LossyDecodingReplacesEachMaximalSubpartOnce) {
  // In the first row F1 80 80, E1 80 and C2 are each the start of a longer character that breaks
  // off, so each gives one mark. The two stray bytes 80 BF before the d give one mark each. In the
  // third row ED A0 80 gives three marks, because A0 can never follow ED. The last row holds a
  // real U+FFFD, which passes through and so also matches #.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a###b#c##d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", "########A"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", "########A"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", "#####A##B"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", "####A"},
      {"", ""},
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"\xC3", "#"},
      {"\xF0\x9F\x98", "#"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", "#\xF0\x9F\x98\x80"},
      {"x\xEF\xBF\xBD", "x#"},
  };
  for (auto [input, pattern] : cases) {
    EXPECT_EQ(utf8_lossy(as_bytes(input)), replace_marks(pattern)) << testing::PrintToString(input);
  }
}

TEST(Utf8, LossyOutputIsAlwaysValid) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(99);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(rng() % 12, '\0');
    // Yields bytes from 0x7C to 0xFF, so nearly all are lead, continuation or invalid bytes and
    // broken sequences are frequent.
    for (char& c : bytes) c = static_cast<char>(0x7C + rng() % 0x84);
    const std::string out = utf8_lossy(as_bytes(bytes));
    ASSERT_TRUE(is_valid_utf8(out)) << testing::PrintToString(bytes);
    // Input that is already valid must come back unchanged.
    if (is_valid_utf8(bytes)) {
      EXPECT_EQ(out, bytes);
    }
  }
}

TEST(Utf8, CutsAtCharacterBoundary) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀 : 1 + 2 + 3 + 4 bytes
  // Each pair is a byte limit and the length kept. A limit of 5 falls inside the euro sign, which
  // occupies bytes 3 to 5, so the cut moves back to 3. A limit beyond the end keeps all 10 bytes.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {100, 10},
  };
  for (auto [max, length] : cases) {
    EXPECT_EQ(cut_at_char_boundary(text, max).size(), length) << max;
  }
  EXPECT_TRUE(is_char_boundary(text, 0));
  EXPECT_TRUE(is_char_boundary(text, 1));
  EXPECT_FALSE(is_char_boundary(text, 2));
  EXPECT_TRUE(is_char_boundary(text, 3));
  EXPECT_FALSE(is_char_boundary(text, 9));
  // The end of the text counts as a boundary, but an index past it does not.
  EXPECT_TRUE(is_char_boundary(text, 10));
  EXPECT_FALSE(is_char_boundary(text, 11));
  EXPECT_EQ(count_chars(text), 4u);
  EXPECT_EQ(count_chars(""), 0u);
  // Here the limit counts characters: two characters take 3 bytes, and asking for five of the four
  // returns the whole text.
  const std::pair<std::size_t, std::size_t> first[] = {{0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 10}, {5, 10}};
  for (auto [chars, length] : first) {
    EXPECT_EQ(first_chars(text, chars), text.substr(0, length)) << chars;
  }
  EXPECT_EQ(first_chars("", 3), "");
}

// A reason longer than 200 bytes is cut at the last boundary at or before
// byte 200: 199 ASCII bytes then a 2-byte character leave 199 bytes.
TEST(Utf8, CutAt200Bytes) {
  std::string text(199, 'r');
  text.append("\xC3\xA9tail");
  EXPECT_EQ(cut_at_char_boundary(text, 200).size(), 199u);
  // A text of exactly the limit is not cut.
  std::string exact(200, 'r');
  EXPECT_EQ(cut_at_char_boundary(exact, 200), exact);
}

TEST(Utf8, WhiteSpaceIsTheUnicodeSet) {
  // Kept in ascending order, because the scan below matches its hits to this list by position.
  const char32_t expected[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                               0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                               0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_unicode_whitespace(c)) {
      // Fatal, so that an unexpected extra hit cannot read past the end of the list.
      ASSERT_LT(count, 25);
      EXPECT_EQ(static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(expected[count]));
      ++count;
    }
  }
  // Catches characters missing at the end of the list, which the comparison by position would not
  // notice.
  EXPECT_EQ(count, 25);
  // Look-alikes that are not White_Space.
  for (char32_t c : std::initializer_list<char32_t>{0x200B, 0x180E, 0xFEFF, 0x2060, 0x1C, 0x1F}) EXPECT_FALSE(is_unicode_whitespace(c)) << static_cast<std::uint32_t>(c);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t name \n", "name"},
      {"\xE3\x80\x80name\xC2\xA0", "name"},          // U+3000 ... U+00A0
      {"\xE2\x80\xA8 a b \xE2\x80\x89", "a b"},      // U+2028 ... U+2009
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},      // U+200B is not white space
      {"a\xC2\x85", "a"},                            // U+0085
      {"\xE2\x80\x80\xE2\x80\x80", ""},
      {"a\x80 ", "a\x80"},                           // invalid bytes stay
  };
  for (auto [input, trimmed] : cases) {
    EXPECT_EQ(trim_unicode_whitespace(input), trimmed) << testing::PrintToString(input);
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  // Covers the values on both sides of each change in encoded length, such as 0x7F with one byte
  // and 0x80 with two, and the neighbours of the surrogate range, 0xD7FF and 0xE000.
  for (char32_t c : std::initializer_list<char32_t>{0x0, 0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0xD7FF, 0xE000}) {
    std::string out;
    append_char(out, c);
    // Starts as a value that is no code point, so an output that was never written shows up.
    char32_t back = 0xFFFFFFFF;
    EXPECT_EQ(decode_char(out, 0, back), out.size()) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(static_cast<std::uint32_t>(back), static_cast<std::uint32_t>(c));
  }
  // Surrogates and values above 0x10FFFF have no UTF-8 form, so U+FFFD is appended in their place.
  for (char32_t c : std::initializer_list<char32_t>{0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF}) {
    std::string out;
    append_char(out, c);
    EXPECT_EQ(out, kFffd) << std::hex << static_cast<std::uint32_t>(c);
  }
  char32_t c;
  // A result of 0 means that no character was decoded, here because the sequence is cut short and
  // next because the offset is at the end. Otherwise the result is the number of bytes used, such
  // as 3 for the euro sign at offset 1.
  EXPECT_EQ(decode_char("\xC3", 0, c), 0u);
  EXPECT_EQ(decode_char("ab", 2, c), 0u);
  EXPECT_EQ(decode_char("a\xE2\x82\xAC", 1, c), 3u);
  EXPECT_EQ(static_cast<std::uint32_t>(c), 0x20ACu);
}

}  // namespace
}  // namespace velkor::platform::text

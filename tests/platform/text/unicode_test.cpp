#include "platform/text/unicode.h"

#include <gtest/gtest.h>

namespace velkor::platform::text {
namespace {

TEST(Unicode, Nfc) {
  // A decomposed e with a combining acute accent becomes the precomposed U+00E9.
  EXPECT_EQ(to_nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_TRUE(is_nfc("\xC3\xA9"));
  EXPECT_FALSE(is_nfc("e\xCC\x81"));
  EXPECT_EQ(to_nfc(""), "");
  EXPECT_EQ(to_nfc("plain"), "plain");
  // Canonical reordering of combining marks: dot below (ccc 220) before dot above (ccc 230).
  EXPECT_EQ(to_nfc("q\xCC\x87\xCC\xA3"), "q\xCC\xA3\xCC\x87");
  // Hangul syllable composition.
  EXPECT_EQ(to_nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");
  // NFC keeps compatibility characters such as the fi ligature.
  EXPECT_EQ(to_nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");
  EXPECT_TRUE(is_nfc("\xEF\xAC\x81"));
}

TEST(Unicode, Nfkc) {
  EXPECT_EQ(to_nfkc("\xEF\xAC\x81"), "fi");                      // U+FB01
  EXPECT_EQ(to_nfkc("\xEF\xBC\xA1\xEF\xBC\xA2"), "AB");          // full-width A B
  EXPECT_EQ(to_nfkc("x\xC2\xB2"), "x2");                         // superscript two
  EXPECT_EQ(to_nfkc("e\xCC\x81"), "\xC3\xA9");
}

TEST(Unicode, FullLowerCaseWithFinalSigma) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ALICE", "alice"},
      {"MiXeD 123", "mixed 123"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                            // ÉTÉ
      // Capital sigma at the end of a word becomes final sigma, elsewhere σ.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                              // ΣΑ -> σα
      {"\xCE\xA3", "\xCF\x83"},                                              // lone Σ
      // Full mapping: İ (U+0130) becomes two characters, i and a combining dot above.
      {"\xC4\xB0", "i\xCC\x87"},
      {"", ""},
  };
  for (auto [input, lower] : cases) {
    EXPECT_EQ(to_lower_full(input), lower) << input;
  }
}

TEST(Unicode, ControlAndFormatCategories) {
  for (char32_t c : std::initializer_list<char32_t>{0x00, 0x1F, 0x7F, 0x80, 0x9F, 0xAD, 0x200B, 0x200D, 0x200E, 0x2066, 0xFEFF, 0xE0001}) {
    EXPECT_TRUE(is_control_or_format(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : std::initializer_list<char32_t>{0x20, 0x41, 0xA0, 0xE9, 0x2028, 0x3000, 0x1F600, 0xE000, 0xD800}) {
    EXPECT_FALSE(is_control_or_format(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace velkor::platform::text

/*
 * Checks how a user name is brought to its stored form and which names are refused. Normalisation
 * composes characters and lowercases them by the full Unicode rules, and the length limit and
 * address shape apply to the result. One table pairs inputs with the expected form or error kind,
 * a second test pins the messages, and a third probes the control and format character set at the
 * ends of its ranges.
 */
#include "core/username.h"

#include <gtest/gtest.h>

#include <string>

#include "support/utf8_of.h"

namespace velkor::core {
namespace {

using UsernameKind = UsernameError::Kind;

// An absent normalised value means the name must be refused, and only then is failure looked at;
// accepted rows leave it at its default.
struct UsernameCase {
  std::string input;
  std::optional<std::string> normalised;
  UsernameKind failure = UsernameKind::Empty;
};

TEST(Username, NormaliseAndRefuse) {
  // Contains '1', 'b' and 'i', which are not bech32 data characters, so the refusal rests on the
  // shape alone and not on a readable address.
  const std::string shaped = "vel1" + std::string(20, 'q') + "0123456789abcdefghij";
  ASSERT_EQ(shaped.size(), 44u);
  std::string shaped_upper = shaped;
  for (char& c : shaped_upper) c = static_cast<char>(std::toupper(c));
  // 22 characters of two bytes each make 44 bytes, the length of an address, yet the name is
  // accepted because length alone is not the shape.
  std::string twenty_two_e_acute;
  for (int i = 0; i < 22; ++i) twenty_two_e_acute += "\u00e9";

  // The order of checks shows in the rows: a name of blanks, tabs and newlines counts as empty,
  // while a tab after "bob" counts as a control character. The zero-width space U+200B is not
  // whitespace and falls under the second kind. Around the shaped name, 43 or 45 characters pass,
  // as does a hyphen among the 44.
  const UsernameCase cases[] = {
      {"Alice", "alice"},
      {"e\u0301", "\u00e9"},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\u0130", "i\u0307"},                                     // full mapping: two characters
      {"  Bob ", "  bob "},                                      // not trimmed
      {"bob\t", std::nullopt, UsernameKind::ControlOrFormat},
      {"", std::nullopt, UsernameKind::Empty},
      {" \t \n", std::nullopt, UsernameKind::Empty},
      {"\u3000\u00a0", std::nullopt, UsernameKind::Empty},
      {"\u200b", std::nullopt, UsernameKind::ControlOrFormat},
      {"a\u00adb", std::nullopt, UsernameKind::ControlOrFormat},
      {"a\x01", std::nullopt, UsernameKind::ControlOrFormat},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::nullopt, UsernameKind::TooLong},
      {twenty_two_e_acute, twenty_two_e_acute},
      {shaped, std::nullopt, UsernameKind::AddressShaped},
      {shaped_upper, std::nullopt, UsernameKind::AddressShaped},
      {shaped.substr(0, 43), shaped.substr(0, 43)},
      {shaped + "x", shaped + "x"},
      {shaped.substr(0, 20) + "-" + shaped.substr(21), shaped.substr(0, 20) + "-" + shaped.substr(21)},
  };
  for (const auto& c : cases) {
    auto result = normalize_username(c.input);
    if (c.normalised) {
      ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().display();
      EXPECT_EQ(*result, *c.normalised);
    } else {
      ASSERT_FALSE(result.has_value()) << c.input;
      EXPECT_EQ(result.error().kind, c.failure) << c.input;
    }
  }
}

TEST(Username, Displays) {
  EXPECT_EQ(normalize_username("").error().display(), "username is empty or whitespace after normalization");
  EXPECT_EQ(normalize_username(std::string(65, 'x')).error().display(),
            "username is 65 bytes after normalization, maximum is 64");
  EXPECT_EQ(normalize_username("vel1" + std::string(40, 'a')).error().display(),
            "username has the shape of an address, which is not claimable");
  EXPECT_EQ(normalize_username("\u200b").error().display(), "username contains a control or format character");
}

TEST(Username, ControlOrFormatSet) {
  // Each listed range by its ends, and neighbours that are not in it.
  const char32_t members[] = {0x0000,  0x001F,  0x007F,  0x009F,  0x00AD,  0x0600,  0x0605,  0x061C,  0x06DD,
                              0x070F,  0x0890,  0x0891,  0x08E2,  0x180E,  0x200B,  0x200F,  0x202A,  0x202E,
                              0x2060,  0x2064,  0x2066,  0x206F,  0xFEFF,  0xFFF9,  0xFFFB,  0x110BD, 0x110CD,
                              0x13430, 0x1343F, 0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F};
  const char32_t others[] = {0x0020, 0x007E, 0x00A0,  0x00AE,  0x0606,  0x200A,  0x2010,
                             0x2065, 0xFFFC, 0x13440, 0x1D17B, 0xE0000, 0xE0080, 0x1F600};
  // The character sits between ordinary letters, so it has to be found in mid-string. Building
  // from a count and a character keeps U+0000, which would end a C string.
  auto utf8 = [](char32_t c) { return "ab" + test_support::utf8_of(std::u32string(1, c)) + "cd"; };
  for (char32_t c : members) EXPECT_TRUE(has_control_or_format_char(utf8(c))) << std::hex << static_cast<int>(c);
  for (char32_t c : others) EXPECT_FALSE(has_control_or_format_char(utf8(c))) << std::hex << static_cast<int>(c);
}

}  // namespace
}  // namespace velkor::core

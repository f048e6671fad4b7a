/*
 * Checks the rules for names that may serve as one path component, the length limit added for
 * identifiers, and the user and app id checks that turn a failure into a core error. A component
 * failure carries a kind and the caller's label, from which its text is built; the id checks put
 * that text behind their own prefix. When an input breaks several rules the order of the checks
 * decides which is reported, and the tests pin that order.
 */
#include "core/path_component.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkor::core {
namespace {

using Kind = PathComponentError::Kind;

// An absent failure means the text must be accepted.
struct PathCase {
  std::string text;
  std::optional<Kind> failure;
};

TEST(PathComponent, RulesInOrder) {
  // Only the exact names "." and ".." are refused, so "..." and ".a" pass. The row with a NUL
  // gives its length of 3 explicitly, as a plain literal would end after the "a".
  const PathCase cases[] = {
      {"", Kind::Empty},
      {".", Kind::DotOrDotDot},
      {"..", Kind::DotOrDotDot},
      {"...", std::nullopt},
      {".a", std::nullopt},
      {"a..b", std::nullopt},
      {"a\tb", Kind::ControlCharacters},
      {"a\nb", Kind::ControlCharacters},
      {std::string("a\0b", 3), Kind::ControlCharacters},
      {"a\x7f", Kind::ControlCharacters},
      {"a\u0085b", std::nullopt},  // C1 control, but non-ASCII bytes are not examined
      {"caf\u00e9", std::nullopt},
      {"a/b", Kind::InvalidCharacters},
      {"a\\b", Kind::InvalidCharacters},
      {"a:b", Kind::InvalidCharacters},
      {"a\t:b", Kind::ControlCharacters},  // the earlier rule wins
      {" ", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = validate_path_component(c.text, "Label");
    if (!c.failure) {
      EXPECT_TRUE(result.has_value()) << c.text;
    } else {
      // Must stop the test here, because the next lines read the error.
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().kind, *c.failure) << c.text;
      EXPECT_EQ(result.error().label, "Label");
    }
  }
}

TEST(PathComponent, DisplayTexts) {
  // Takes the error without checking for one, so pass it refused input only.
  auto text = [](std::string_view input) {
    return validate_path_component(input, "Group ID segment").error().display();
  };
  EXPECT_EQ(text(""), "Group ID segment cannot be empty");
  EXPECT_EQ(text(".."), "Group ID segment cannot be '.' or '..' (path traversal)");
  EXPECT_EQ(text("a\tb"), "Group ID segment contains ASCII control characters");
  EXPECT_EQ(text("a/b"), "Group ID segment contains invalid characters ('/', '\\', or ':')");
}

TEST(Identifier, LengthLimitComesFirst) {
  // The limit is inclusive: 256 bytes pass and 257 do not.
  EXPECT_TRUE(validate_identifier(std::string(256, 'a'), "User ID").has_value());

  auto too_long = validate_identifier(std::string(257, 'a'), "User ID");
  ASSERT_FALSE(too_long.has_value());
  // The last two values are the limit and the actual length, both in bytes.
  EXPECT_EQ(too_long.error(), (PathComponentError{Kind::TooLong, "User ID", 256, 257}));
  EXPECT_EQ(too_long.error().display(), "User ID exceeds the maximum length of 256 bytes (257 bytes)");

  std::string slashed(300, 'a');
  slashed[10] = '/';
  // At 300 bytes with a slash inside, the input breaks two rules, and the length is reported.
  EXPECT_EQ(validate_identifier(slashed, "User ID").error().kind, Kind::TooLong);

  std::string two_byte_chars;
  for (int i = 0; i < 100; ++i) two_byte_chars += "\u00e9";
  EXPECT_TRUE(validate_identifier(two_byte_chars, "User ID").has_value());
  // The limit counts bytes: 100 two-byte characters make 200 and pass, while 129 make 258 and fail
  // although 129 characters would be well under 256.
  for (int i = 0; i < 29; ++i) two_byte_chars += "\u00e9";  // 129 characters, 258 bytes
  auto long_chars = validate_identifier(two_byte_chars, "User ID");
  ASSERT_FALSE(long_chars.has_value());
  EXPECT_EQ(long_chars.error().actual, 258u);
}

TEST(Identifier, UserAndAppIdChecks) {
  auto empty_user = check_user_id("");
  ASSERT_FALSE(empty_user.has_value());
  EXPECT_EQ(empty_user.error().kind, CoreError::Kind::InvalidUserId);
  EXPECT_EQ(empty_user.error().display(), "Invalid user ID: User ID cannot be empty");

  auto slashed_app = check_app_id("a/b");
  ASSERT_FALSE(slashed_app.has_value());
  EXPECT_EQ(slashed_app.error().kind, CoreError::Kind::InvalidAppId);
  EXPECT_EQ(slashed_app.error().display(), "Invalid app ID: App ID contains invalid characters ('/', '\\', or ':')");

  // On success the checks hand back the id itself, so a caller can validate and use it in one
  // expression.
  EXPECT_EQ(check_user_id("alice").value(), "alice");
  EXPECT_EQ(check_app_id("chat").value(), "chat");
}

TEST(CoreErrorDisplay, EveryKind) {
  EXPECT_EQ(CoreError::invalid_message("x").display(), "Invalid message: x");
  EXPECT_EQ(CoreError::invalid_user_id("x").display(), "Invalid user ID: x");
  EXPECT_EQ(CoreError::invalid_app_id("x").display(), "Invalid app ID: x");
  EXPECT_EQ(CoreError::invalid_ttl(0).display(), "Invalid TTL: 0");
  EXPECT_EQ(CoreError::invalid_hop_count(255).display(), "Invalid hop count: 255");
  EXPECT_EQ(CoreError::serialization("x").display(), "Serialization error: x");
  EXPECT_EQ(CoreError::deserialization("x").display(), "Deserialization error: x");
  EXPECT_EQ(CoreError::invalid_service_id("x").display(), "Invalid service ID: x");
  // Unlike the kinds above, this one adds no prefix to its text.
  EXPECT_EQ(CoreError::other("just this").display(), "just this");
}

}  // namespace
}  // namespace velkor::core

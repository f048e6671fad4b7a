/*
 * Checks which group ids are accepted, which are refused and with what text. An id is split at ':'
 * into segments, and the length is checked before the segments are. Each case runs through both
 * ways of making an id, since the two must follow the same rules. The error texts themselves are
 * checked at the end, apart from any validation.
 */
#include "sealed/group_id.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::sealed {
namespace {

TEST(GroupId, AcceptsSessionAndGroupIdsUpToTheLimit) {
  // 4096 bytes is the longest accepted id. Bytes above ASCII are allowed in a segment, and an id
  // without any ':' is a single segment.
  for (const std::string& text : {std::string("session:alice:bob"), std::string("team-42"), std::string(4096, 'g'),
                                 std::string("caf\xC3\xA9:x")}) {
    auto id = GroupId::create(text);
    ASSERT_TRUE(id.has_value()) << text.substr(0, 40);
    EXPECT_EQ(id->text(), text);
    EXPECT_EQ(id->display(), text);
    // Both factories must give equal ids for the same text.
    auto moved = GroupId::from_string(text);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, *id);
  }
}

TEST(GroupId, RefusalsInOrderWithTheirTexts) {
  struct Case {
    std::string text;
    std::string display;
  };
  // "a:b:" and ":a" fail because a colon at either end leaves an empty segment there. In "x/y:.."
  // the slash is reported, not the dots, as the first segment is judged completely before the
  // second.
  const Case cases[] = {
      {"", "Invalid group id: Group ID cannot be empty"},
      {std::string(4097, 'g'), "Invalid group id: Group ID length 4097 exceeds maximum 4096"},
      // The length check comes before the pieces are looked at.
      {std::string(4097, ':'), "Invalid group id: Group ID length 4097 exceeds maximum 4096"},
      {"a::b", "Invalid group id: Group ID segment cannot be empty"},
      {"a:b:", "Invalid group id: Group ID segment cannot be empty"},
      {":a", "Invalid group id: Group ID segment cannot be empty"},
      {"session:.:b", "Invalid group id: Group ID segment cannot be '.' or '..' (path traversal)"},
      {"..", "Invalid group id: Group ID segment cannot be '.' or '..' (path traversal)"},
      {"a:b\x01", "Invalid group id: Group ID segment contains ASCII control characters"},
      {"a/b", "Invalid group id: Group ID segment contains invalid characters ('/', '\\', or ':')"},
      {"a:b\\c", "Invalid group id: Group ID segment contains invalid characters ('/', '\\', or ':')"},
      // The first failing piece decides.
      {"x/y:..", "Invalid group id: Group ID segment contains invalid characters ('/', '\\', or ':')"},
  };
  for (const auto& c : cases) {
    for (auto result : {GroupId::create(c.text), GroupId::from_string(c.text)}) {
      // The failure message is cut to 40 characters, because some ids here are over 4000 long.
      ASSERT_FALSE(result.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(result.error().kind, SealedError::Kind::InvalidGroupId);
      EXPECT_EQ(result.error().display(), c.display) << c.text.substr(0, 40);
    }
  }
}

TEST(SealedError, DisplayTexts) {
  EXPECT_EQ(SealedError::serialization("x").display(), "Serialization failed: x");
  EXPECT_EQ(SealedError::deserialization("x").display(), "Deserialization failed: x");
  EXPECT_EQ(SealedError::invalid_group_id("x").display(), "Invalid group id: x");
  EXPECT_EQ(SealedError::invalid_public_key("x").display(), "Invalid public key: x");
  // This one takes a byte count instead of a text; the value is 2^32, which needs more than 32
  // bits to print correctly.
  EXPECT_EQ(SealedError::field_too_large(4294967296).display(),
            "Field too large for canonical payload length prefix: 4294967296 bytes");
}

}  // namespace
}  // namespace velkor::sealed

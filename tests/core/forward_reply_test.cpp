/*
 * Pins down the JSON form of ForwardInfo and ReplyContext: the exact text written, what reads back
 * equal, and which inputs are refused with which error. Both records can be read from an object or
 * from a positional array, but ForwardInfo needs exactly four values while ReplyContext takes two
 * to five. Tables of raw JSON snippets drive most checks, so a new edge case usually needs just
 * one more row. Comparisons of written text are exact, so a change of member order or spacing
 * fails them.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/forward_info.h"
#include "core/reply_context.h"
#include "fixtures.h"

namespace velkor::core {
namespace {

using platform::codec::Uuid;

// The canonical lowercase, hyphenated spelling; the accepted variants below must all be written
// back as this.
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Pastes its arguments in as raw JSON, so strings must bring their own quotes. That lets a caller
// pass a value of the wrong type, such as a quoted \"1\" for the count. The timestamp is fixed at
// -5, so each text also shows that a negative time is accepted.
std::string forward_text(const std::string& sender, const std::string& id, const std::string& count) {
  return R"({"original_sender":)" + sender + R"(,"original_message_id":)" + id + R"(,"original_timestamp":-5,)" +
         R"("forward_count":)" + count + "}";
}

TEST(ForwardInfoJson, WritesAllFourAndReadsBack) {
  // 4294967295 is the largest 32-bit unsigned value, and the negative timestamp checks that the
  // sign survives the round trip.
  ForwardInfo f{"alice", Uuid::parse(kId).value(), -1700000000000, 4294967295u};
  EXPECT_EQ(f.to_json_text(), R"({"original_sender":"alice","original_message_id":")" + kId +
                                  R"(","original_timestamp":-1700000000000,"forward_count":4294967295})");
  EXPECT_EQ(ForwardInfo::from_json_text(f.to_json_text()).value(), f);
}

TEST(ForwardInfoJson, UuidTextForms) {
  // Uppercase, unhyphenated, braced and URN spellings all parse to the same id, which is then
  // written in the canonical form.
  const std::string accepted[] = {"\"67E55044-10B1-426F-9247-BB680E5FE0C8\"", "\"67e5504410b1426f9247bb680e5fe0c8\"",
                                  "\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"",
                                  "\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\""};
  for (const auto& id : accepted) {
    auto f = ForwardInfo::from_json_text(forward_text("\"a\"", id, "1"));
    ASSERT_TRUE(f.has_value()) << id;
    EXPECT_NE(f->to_json_text().find("\"" + kId + "\""), std::string::npos);
  }
  // The first refused id is one digit short in its last group; the second has the right length but
  // ends in g, which is not a hex digit.
  EXPECT_FALSE(ForwardInfo::from_json_text(forward_text("\"a\"", "\"67e55044-10b1-426f-9247-bb680e5fe0c\"", "1")));
  EXPECT_FALSE(ForwardInfo::from_json_text(forward_text("\"a\"", "\"67e55044-10b1-426f-9247-bb680e5fe0cg\"", "1")));
}

TEST(ForwardInfoJson, SenderCheckAndCountRange) {
  // No error means the input must be accepted; otherwise the error text must contain the given
  // piece, so the rows with just \"invalid\" do not fix the full wording.
  struct Case {
    std::string sender, count;
    std::optional<std::string> error;
  };
  // The sender limit is inclusive: 256 bytes pass and 257 fail. The count must be an integer
  // literal that fits 32 bits, so 4294967296, one past the maximum, fails, and so does 1.0
  // although its value is whole.
  const Case cases[] = {
      {"\"" + std::string(256, 's') + "\"", "1", std::nullopt},
      {"\"" + std::string(257, 's') + "\"", "1",
       "Invalid user ID: User ID exceeds the maximum length of 256 bytes (257 bytes)"},
      {"\"\"", "1", "Invalid user ID: User ID cannot be empty"},
      {"\"..\"", "1", "Invalid user ID: User ID cannot be '.' or '..' (path traversal)"},
      {"\"a/b\"", "1", "Invalid user ID: User ID contains invalid characters ('/', '\\', or ':')"},
      {"\"a\"", "-1", "invalid"},
      {"\"a\"", "4294967296", "invalid"},
      {"\"a\"", "1.0", "invalid"},
      {"\"a\"", "\"1\"", "invalid"},
  };
  for (const auto& c : cases) {
    auto f = ForwardInfo::from_json_text(forward_text(c.sender, "\"" + kId + "\"", c.count));
    if (!c.error) {
      EXPECT_TRUE(f.has_value()) << c.sender;
    } else {
      // An ASSERT, because the next line reads the error, which exists only when parsing failed.
      ASSERT_FALSE(f.has_value()) << c.sender << " " << c.count;
      EXPECT_NE(f.error().display().find(*c.error), std::string::npos) << f.error().display();
    }
  }
}

TEST(ForwardInfoJson, ArrayAndOtherForms) {
  // The array form has no optional tail: four values pass, three or five fail.
  EXPECT_TRUE(ForwardInfo::from_json_text(R"(["a",")" + kId + R"(",1,2])").has_value());
  EXPECT_FALSE(ForwardInfo::from_json_text(R"(["a",")" + kId + R"(",1])").has_value());
  EXPECT_FALSE(ForwardInfo::from_json_text(R"(["a",")" + kId + R"(",1,2,3])").has_value());
  EXPECT_FALSE(ForwardInfo::from_json_text("null").has_value());
  EXPECT_FALSE(ForwardInfo::from_json_text("5").has_value());
  // Both the id and the timestamp are absent; the error names the id, the earlier of the two in
  // written order.
  auto missing = ForwardInfo::from_json_text(R"({"original_sender":"a","forward_count":1})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "missing field `original_message_id`");
}

TEST(ReplyContextJson, OptionalMembers) {
  // An empty text is a valid value and is still written, whereas the unset optional members are
  // left out altogether.
  ReplyContext r = testing::reply("bob", "");
  EXPECT_EQ(r.to_json_text(), R"({"sender":"bob","text":""})");
  auto read = ReplyContext::from_json_text(r.to_json_text());
  EXPECT_EQ(read.value(), r);

  // A null timestamp reads as absent, so it is not written back, and the members come out with
  // sender first whatever order they arrived in.
  auto null_time = ReplyContext::from_json_text(R"({"text":"t","timestamp":null,"sender":"s"})");
  ASSERT_TRUE(null_time.has_value());
  EXPECT_FALSE(null_time->timestamp.has_value());
  EXPECT_EQ(null_time->to_json_text(), R"({"sender":"s","text":"t"})");

  ReplyContext full = testing::reply("s", "t");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
  // before the minus is applied.
  full.timestamp = -9223372036854775807LL - 1;
  full.reply_media_label = "Photo";
  // The content type is kept as free text here, so an unknown name survives the round trip
  // unchanged.
  full.reply_content_type = "not a content type";
  EXPECT_EQ(full.to_json_text(), R"({"sender":"s","text":"t","timestamp":-9223372036854775808,)"
                                 R"("reply_media_label":"Photo","reply_content_type":"not a content type"})");
  EXPECT_EQ(ReplyContext::from_json_text(full.to_json_text()).value(), full);
}

TEST(ReplyContextJson, EveryArrayLength) {
  // Values in positional order. The sixth exists only to build an array one element too long.
  const char* const values[] = {"\"s\"", "\"t\"", "-3", "\"label\"", "\"type\"", "null"};
  for (std::size_t n = 0; n <= 6; ++n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + values[i];
    text += "]";
    auto r = ReplyContext::from_json_text(text);
    ASSERT_EQ(r.has_value(), n >= 2 && n <= 5) << text;
    if (r) {
      // Positions fill from the left: three values add the timestamp, and the content type appears
      // only with all five.
      EXPECT_EQ(r->timestamp.has_value(), n >= 3);
      EXPECT_EQ(r->reply_content_type.has_value(), n >= 5);
    }
  }
}

TEST(ReplyContextJson, ReaderTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Unknown members are skipped however deeply nested, but a repeated known member is refused even
  // if its first value was null. In the array form null stands for an unset optional value, which
  // lets a later one be given.
  const Case cases[] = {
      {R"({"Sender":"s","text":"t"})", false},  // other case = unknown member, so "sender" is missing
      {R"({"sender":"s","text":"t","x":{"deep":[[{}]]},"y":[1,[2]]})", true},
      {R"({"sender":"s","text":"a","text":"a"})", false},
      {R"({"sender":"s","text":"t","reply_media_label":null,"reply_media_label":"x"})", false},
      {R"({"sender":"s","text":"t","timestamp":1.5})", false},
      {R"({"sender":"s","text":"t","timestamp":9223372036854775808})", false},
      {R"({"sender":"s"})", false},
      {R"(["s","t"])", true},
      {R"(["s","t",null,null,"image"])", true},
      {R"(["s","t",1,"l","c",6])", false},
      {R"(["s"])", false},
      {"true", false},
      {"\"s\"", false},
      {"{\"sender\":\"s\",\"text\":\"\xFF\"}", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyContext::from_json_text(c.text).has_value(), c.ok) << c.text;
  }
  // Shows that the miscased row in the table fails for the expected reason, not because the extra
  // member is refused.
  EXPECT_EQ(ReplyContext::from_json_text(R"({"Sender":"s","text":"t"})").error().display(), "missing field `sender`");
}

}  // namespace
}  // namespace velkor::core

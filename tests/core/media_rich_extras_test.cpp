#include "core/media_rich_extras.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace velkor::core {
namespace {

using platform::codec::Uuid;

TEST(MediaRichExtras, Writing) {
  MediaRichExtras empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.to_json(), "{}");

  MediaRichExtras caption;
  caption.caption = "look \"here\"";
  caption.reply_to_msg = "not checked";
  EXPECT_EQ(caption.to_json(), R"({"caption":"look \"here\"","reply_to_msg":"not checked"})");

  MediaRichExtras nested;
  nested.reply_context = testing::reply("s", "t");
  nested.forward_info = ForwardInfo{"o", Uuid::nil(), 1, 1};
  EXPECT_EQ(nested.to_json(), R"({"reply_context":{"sender":"s","text":"t"},"forward_info":{"original_sender":"o",)"
                              R"("original_message_id":"00000000-0000-0000-0000-000000000000",)"
                              R"("original_timestamp":1,"forward_count":1}})");
  EXPECT_EQ(MediaRichExtras::from_json(nested.to_json()).value(), nested);
}

TEST(MediaRichExtras, Reading) {
  EXPECT_TRUE(MediaRichExtras::from_json(R"({"caption":null,"other":[1]})").value().empty());
  EXPECT_FALSE(MediaRichExtras::from_json(R"({"caption":"a","caption":"b"})").has_value());
  auto positional = MediaRichExtras::from_json(R"(["only caption"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->caption, "only caption");
  EXPECT_FALSE(positional->reply_to_msg || positional->reply_context || positional->forward_info);
  for (std::size_t n = 0; n <= 5; ++n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",null" : "null";
    text += "]";
    auto extras = MediaRichExtras::from_json(text);
    EXPECT_EQ(extras.has_value(), n <= 4) << text;
    if (extras) {
      EXPECT_TRUE(extras->empty());
    }
  }
  EXPECT_FALSE(MediaRichExtras::from_json(R"({"caption":5})").has_value());
  EXPECT_FALSE(MediaRichExtras::from_json(R"({"reply_context":{"sender":"","text":"t"}})").has_value());
  EXPECT_FALSE(MediaRichExtras::from_json("\"caption\"").has_value());
  EXPECT_FALSE(MediaRichExtras::from_json("{} x").has_value());
}

}  // namespace
}  // namespace velkor::core

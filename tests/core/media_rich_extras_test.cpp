/*
 * Checks the JSON form of MediaRichExtras, a record whose four fields are all optional. The object
 * form may leave out fields, give them as null or add unknown ones, while the array form must hold
 * exactly four values. The nested reply and forward records are checked by their own rules, so a
 * bad one makes the whole read fail. Written text is compared exactly, and a round trip must give
 * an equal record.
 */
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
  // The reply id is a plain string here and not a parsed UUID, so text that is no id at all is
  // written as it is.
  caption.reply_to_msg = "not checked";
  EXPECT_EQ(caption.to_json(), R"({"caption":"look \"here\"","reply_to_msg":"not checked"})");

  MediaRichExtras nested;
  // Both nested records at once, which fixes their order and shows that they are written as
  // objects, not as quoted strings.
  nested.reply_context = testing::reply("s", "t");
  nested.forward_info = ForwardInfo{"o", Uuid::nil(), 1, 1};
  EXPECT_EQ(nested.to_json(), R"({"reply_context":{"sender":"s","text":"t"},"forward_info":{"original_sender":"o",)"
                              R"("original_message_id":"00000000-0000-0000-0000-000000000000",)"
                              R"("original_timestamp":1,"forward_count":1}})");
  EXPECT_EQ(MediaRichExtras::from_json(nested.to_json()).value(), nested);
}

TEST(MediaRichExtras, Reading) {
  // A null field and an unknown member both leave the record empty.
  EXPECT_TRUE(MediaRichExtras::from_json(R"({"caption":null,"other":[1]})").value().empty());
  EXPECT_FALSE(MediaRichExtras::from_json(R"({"caption":"a","caption":"b"})").has_value());
  auto positional = MediaRichExtras::from_json(R"(["only caption",null,null,null])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->caption, "only caption");
  EXPECT_FALSE(positional->reply_to_msg || positional->reply_context || positional->forward_info);
  // The positional form holds all four values: a shorter (or longer) array
  // is a length error even though every field is optional.
  for (std::size_t n = 0; n <= 5; ++n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",null" : "null";
    text += "]";
    auto extras = MediaRichExtras::from_json(text);
    EXPECT_EQ(extras.has_value(), n == 4) << text;
    if (extras) {
      EXPECT_TRUE(extras->empty());
    } else {
      EXPECT_EQ(extras.error().message,
                "invalid length " + std::to_string(n) + ", expected struct MediaRichExtras with 4 elements");
    }
  }
  EXPECT_FALSE(MediaRichExtras::from_json(R"({"caption":5})").has_value());
  // The empty sender is refused by the nested reply context, and that error is not softened into
  // an absent field.
  EXPECT_FALSE(MediaRichExtras::from_json(R"({"reply_context":{"sender":"","text":"t"}})").has_value());
  EXPECT_FALSE(MediaRichExtras::from_json("\"caption\"").has_value());
  EXPECT_FALSE(MediaRichExtras::from_json("{} x").has_value());
}

TEST(MediaRichExtras, EdgeCasesOfTheJsonForm) {
  MediaRichExtras caption_only;
  caption_only.caption = "c";
  EXPECT_EQ(caption_only.to_json(), R"({"caption":"c"})");
  EXPECT_EQ(MediaRichExtras::from_json("{}").value(), MediaRichExtras{});

  MediaRichExtras two;
  // The one record that each of the three texts below must produce.
  two.caption = "c";
  two.reply_to_msg = "r";
  // Covers members in reverse order, a caption inside an unknown member, which must not be taken
  // for the real one, and whitespace on both sides of the object.
  for (std::string_view text : {R"({"reply_to_msg":"r","caption":"c"})",
                                R"({"x":{"caption":"nested"},"reply_to_msg":"r","forward_info":null,"caption":"c"})",
                                " \t\r\n{\"caption\":\"c\",\"reply_to_msg\":\"r\"}\n\t "}) {
    auto read = MediaRichExtras::from_json(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
    EXPECT_EQ(*read, two) << text;
  }
  // Both values are null, so the reader must track that a name was seen; checking whether the
  // field is already set would miss the repeat.
  for (std::string_view key : {"caption", "reply_to_msg", "reply_context", "forward_info"}) {
    const std::string text = "{\"" + std::string(key) + "\":null,\"" + std::string(key) + "\":null}";
    auto read = MediaRichExtras::from_json(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, "duplicate field `" + std::string(key) + "`");
  }
  // Each text starts with a complete, valid value, so these fail only because of what follows it.
  for (std::string_view trailing : {"{}x", "{} {}", "{},", "[null,null,null,null] 1"}) {
    EXPECT_FALSE(MediaRichExtras::from_json(trailing).has_value()) << trailing;
  }
}

}  // namespace
}  // namespace velkor::core

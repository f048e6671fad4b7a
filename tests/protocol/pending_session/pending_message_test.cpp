// The stored form of a parked message: exact keys and order, the optional
// members, both readable forms and the refusals.
#include <gtest/gtest.h>

#include "platform/json/reader.h"
#include "protocol/pending_session/pending_message.h"

namespace velkor::protocol {
namespace {

using platform::codec::Uuid;

// Dereferences the parse result unchecked, so pass only well-formed UUID literals.
Uuid id_of(std::string_view text) { return *Uuid::parse(text); }

// Sets only what a parked message needs and leaves the optional members unset. The exact text in
// the next test depends on these values, including the content type that is left at its default
// and written as "text".
PendingMessage plain_message() {
  PendingMessage m;
  m.content = "hello";
  m.priority = core::MessagePriority::High;
  m.message_id = id_of("0f8fad5b-d9cb-469f-a165-70867728950e");
  m.queued_at_ns = 1'714'566'896'789'000'000;  // 2024-05-01T12:34:56.789Z
  return m;
}

// An absent reply is written as an explicit null, while the other absent members drop their keys.
// A reader of stored records therefore meets both ways of saying "none".
TEST(PendingMessageTest, PlainMessageWritesNullReplyAndLeavesTheFourOptionalKeysOut) {
  EXPECT_EQ(plain_message().to_json(),
            R"({"content":"hello","priority":"high","message_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("reply_to_msg":null,"content_type":"text","queued_at":"2024-05-01T12:34:56.789Z"})");
}

TEST(PendingMessageTest, QueuedAtUsesThreeSixOrNineFractionDigits) {
  PendingMessage m = plain_message();
  // The same instant as in plain_message() without its milliseconds. Each case adds a fraction in
  // nanoseconds, and the writer picks the shortest of the allowed widths that loses nothing:
  // 500'000'000 needs three digits, 123'456'000 needs six, and 1 needs all nine.
  const std::int64_t whole = 1'714'566'896'000'000'000;
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "2024-05-01T12:34:56Z"},
      {500'000'000, "2024-05-01T12:34:56.500Z"},
      {123'456'000, "2024-05-01T12:34:56.123456Z"},
      {1, "2024-05-01T12:34:56.000000001Z"},
  };
  for (const auto& [fraction, text] : cases) {
    m.queued_at_ns = whole + fraction;
    EXPECT_NE(m.to_json().find(std::string("\"queued_at\":\"") + std::string(text) + "\""), std::string::npos) << text;
  }
}

TEST(PendingMessageTest, RecordRoundTripsInObjectAndArrayForm) {
  PendingMessage m = plain_message();
  m.reply_to_msg = id_of("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  m.forwarded_from = core::ForwardInfo{.original_sender = "carol",
                                       .original_message_id = id_of("16fd2706-8baf-433b-82eb-8c7fada847da"),
                                       .original_timestamp = 5,
                                       .forward_count = 2};
  m.content_type = core::ContentType::Image;
  // The forward info is stored twice, at the top level and inside the extras, so the equality
  // check below covers the nested copy as well.
  m.rich = RichSendExtras{.reply_context = std::nullopt, .media_metadata = std::nullopt,
                          .forward_info = m.forwarded_from};
  m.app_id = "chat";
  const std::string record = pending_message_record_json("bob", m);
  EXPECT_TRUE(record.starts_with(R"({"recipient":"bob","message":{"content":"hello")")) << record;

  auto read = PendingMessageRecord::from_json(record);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->recipient, "bob");
  EXPECT_EQ(read->message, m);

  // The array form nests one array in another, recipient first. Absent members cannot be skipped
  // here: each holds its position with a null, which keeps "text" and the time in their places.
  const std::string array = R"(["bob",["hello","low","0f8fad5b-d9cb-469f-a165-70867728950e",null,null,"text",null,)"
                            R"(null,null,"2024-05-01T12:34:56Z"]])";
  auto from_array = PendingMessageRecord::from_json(array);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().display();
  EXPECT_EQ(from_array->message.priority, core::MessagePriority::Low);
  EXPECT_EQ(from_array->message.queued_at_ns, 1'714'566'896'000'000'000);
}

TEST(PendingMessageTest, ReaderDefaultsAndRefusals) {
  // Left without its closing brace so that each case can append its own keys and finish the
  // object.
  const std::string head = R"({"content":"x","priority":"medium","message_id":"0f8fad5b-d9cb-469f-a165-70867728950e")";
  auto read = [](const std::string& text) {
    auto value = platform::json::parse(text);
    // A failed EXPECT does not stop the lambda, so the text passed in must be valid JSON before
    // the next line dereferences it. A repeated key passes this step; it is the message reader
    // that refuses it.
    EXPECT_TRUE(value.has_value());
    return PendingMessage::deserialize(*value);
  };
  auto defaulted = read(head + R"(,"queued_at":"2024-05-01T12:34:56Z","extra":1})");
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(defaulted->content_type, core::ContentType::Text);
  EXPECT_EQ(defaulted->size_bytes, 0u);

  EXPECT_EQ(read(head + "}").error().display(), "missing field `queued_at`");
  EXPECT_EQ(read(head + R"(,"queued_at":"2024-05-01T12:34:56Z","content":"y"})").error().display(),
            "duplicate field `content`");
  EXPECT_FALSE(read(head + R"(,"queued_at":"yesterday"})").has_value());
  EXPECT_FALSE(PendingMessageRecord::from_json(R"({"recipient":"bob"})").has_value());
  // A complete record followed by stray text is refused as a whole, not read up to its end.
  EXPECT_FALSE(PendingMessageRecord::from_json(pending_message_record_json("bob", plain_message()) + " x")
                   .has_value());
}

TEST(PendingMessageTest, SizeIsTheLengthOfTheJsonForm) {
  PendingMessage m = plain_message();
  m.compute_size();
  // This second to_json() runs with size_bytes already set, so the lengths agree only if storing
  // the size leaves the text unchanged.
  EXPECT_EQ(m.size_bytes, m.to_json().size());
}

}  // namespace
}  // namespace velkor::protocol

/*
 * Checks what forwarding a received message keeps from the original, what it records about the
 * origin, and which conditions refuse it. Each test starts an engine with a link added, hands
 * forward_message_core a message from bob, and reads the result. Where a forward succeeds, the
 * copy is inspected in the link's sent list. The refusal table looks at both the returned error
 * and that list, since a refusal must leave nothing sent.
 */
#include <gtest/gtest.h>

#include <string>

#include "outbound_fixture.h"

namespace velkor::engine {
namespace {

using testing::OutboundFixture;
using protocol::TransportType;

// The timestamp is fixed so that a test can compare the forward info exactly, and the content is a
// parameter so that a case can trip one content rule.
core::Message received_from_bob(std::string content = "original") {
  core::Message message = core::Message::build(core::Message::builder("bob", "alice", "chat"));
  message.content = std::move(content);
  message.timestamp = 1'690'000'000'000;
  return message;
}

// The originator is dave, not bob who delivered the message, so a test can tell whether a repeated
// forward keeps the first author or names the last sender.
core::ForwardInfo forwarded(std::uint32_t count) {
  return {.original_sender = "dave",
          .original_message_id = platform::codec::Uuid::v4(),
          .original_timestamp = -5,
          .forward_count = count};
}

TEST(ForwardMessage, FirstForwardNamesTheOriginal) {
  OutboundFixture f;
  auto link = f.add_link(TransportType::Internet);
  f.start();
  const core::Message original = received_from_bob();
  const auto id = f.engine->forward_message_core(original, "carol", std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error().display();
  ASSERT_EQ(link->sent.size(), 1U);
  const core::Message& sent = link->sent.back();
  EXPECT_EQ(sent.id, *id);
  EXPECT_EQ(sent.sender, "alice");
  EXPECT_EQ(sent.recipient, "carol");
  EXPECT_EQ(sent.content, "original");
  // The call passed no priority, so this is the default.
  EXPECT_EQ(sent.priority, core::MessagePriority::Medium);
  EXPECT_FALSE(sent.reply_to_msg.has_value());
  EXPECT_FALSE(sent.reply_context.has_value());
  // Bob's message has no forward info of its own, so its sender, id and timestamp become the
  // origin and the count starts at 1.
  EXPECT_EQ(sent.forwarded_from, (core::ForwardInfo{.original_sender = "bob",
                                                    .original_message_id = original.id,
                                                    .original_timestamp = 1'690'000'000'000,
                                                    .forward_count = 1}));
}

TEST(ForwardMessage, MediaMetadataTravelsWholeWithItsKeyMaterial) {
  OutboundFixture f;
  auto link = f.add_link(TransportType::Internet);
  f.start();
  core::Message original = received_from_bob("photo");
  original.content_type = core::ContentType::Image;
  core::MediaMetadata media;
  media.mime_type = "image/png";
  media.file_name = "p.png";
  media.file_size = 9;
  media.encryption_key = "a2V5";
  media.iv = "aXY=";
  original.media_metadata = media;
  ASSERT_TRUE(f.engine->forward_message_core(original, "carol", core::MessagePriority::High).has_value());
  const core::Message& sent = link->sent.back();
  EXPECT_EQ(sent.content_type, core::ContentType::Image);
  // Comparing the whole struct makes the test fail if any one field is lost, the key and iv
  // included.
  EXPECT_EQ(sent.media_metadata, original.media_metadata);
  EXPECT_EQ(sent.priority, core::MessagePriority::High);
}

TEST(ForwardMessage, RefusalsInTheirOrderSendNothing) {
  struct Case {
    std::string name;
    std::string recipient;
    std::string content;
    core::ContentType content_type;
    std::optional<std::uint32_t> previous_count;
    std::string error;  // empty: forwarded
  };
  // Rows that break two rules at once prove the order. The empty recipient also has a count of
  // 100, the blocked recipient also gets reserved content, and the reserved content is also a
  // FileChunk; in each, the earlier check must supply the error.
  const Case cases[] = {
      {"invalid recipient", "", "hi", core::ContentType::Text, 100, "Invalid recipient user ID: "},
      {"blocked recipient", "mallory", "__TYPING__", core::ContentType::Text, std::nullopt, "User is blocked: mallory"},
      {"reserved content", "carol", "__TYPING__x", core::ContentType::FileChunk, std::nullopt,
       "Cannot forward a message with reserved internal prefix content"},
      {"file chunk", "carol", "chunk", core::ContentType::FileChunk, std::nullopt,
       "FileChunk is an internal content type and cannot be forwarded"},
      {"count 100 would become 101", "carol", "hi", core::ContentType::Text, 100,
       "Forward count 101 exceeds maximum of 100"},
      {"content too large", "carol", std::string(262145, 'a'), core::ContentType::Text, std::nullopt,
       "Message content too large"},
      {"count 99 becomes 100", "carol", "hi", core::ContentType::Text, 99, ""},
  };
  for (const Case& c : cases) {
    // A fresh engine and link per case keep one case's sends out of the next one's checks.
    OutboundFixture f;
    auto link = f.add_link(TransportType::Internet);
    f.start();
    ASSERT_TRUE(f.engine->block_user("mallory").has_value());
    core::Message original = received_from_bob(c.content);
    original.content_type = c.content_type;
    if (c.previous_count) original.forwarded_from = forwarded(*c.previous_count);
    const auto result = f.engine->forward_message_core(original, c.recipient, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name;
      // A count of 99 goes out as 100, the highest allowed, and the origin stays dave.
      EXPECT_EQ(link->sent.back().forwarded_from->forward_count, *c.previous_count + 1);
      EXPECT_EQ(link->sent.back().forwarded_from->original_sender, "dave");
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().display().find(c.error), std::string::npos) << c.name << ": " << result.error().display();
    EXPECT_TRUE(link->sent.empty()) << c.name;
  }
}

TEST(ForwardMessage, AnEngineThatIsNotRunningRefusesBeforeAnyCheck) {
  OutboundFixture f;
  f.add_link(TransportType::Internet);
  f.start();
  ASSERT_TRUE(f.engine->pause().has_value());
  // The empty recipient would be refused too, so getting the not-started error shows that the
  // running check comes first.
  const auto paused = f.engine->forward_message_core(received_from_bob(), "", std::nullopt);
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().display(), "Protocol not started");
}

}  // namespace
}  // namespace velkor::engine

// The rich body of encrypted direct messages, the send extras, and how
// decrypted content is surfaced.
#include "protocol/rich_payload.h"

#include <gtest/gtest.h>

#include <string>

#include "core/message.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"

namespace velkor::protocol {
namespace {

namespace json = platform::json;
namespace log = platform::log;
using core::ContentType;

core::ReplyContext reply_context_of(std::string sender, std::string text) {
  core::ReplyContext r;
  r.sender = std::move(sender);
  r.text = std::move(text);
  return r;
}

RichPayloadV1 text_only(std::string text) {
  RichPayloadV1 payload;
  payload.text = std::move(text);
  return payload;
}

// Built with a reply context already set, so a test can tell whether applying the decrypted
// content clears the old value.
core::Message received(ContentType type = ContentType::Text) {
  core::Message m;
  m.sender = "alice";
  m.content_type = type;
  m.reply_context = reply_context_of("old", "stale");
  return m;
}

TEST(RichSendExtras, WritesPresentMembersOnly) {
  EXPECT_EQ(RichSendExtras{}.to_json(), "{}");
  RichSendExtras extras;
  // The message id is left empty here and is written as an all-zero UUID, not omitted; the missing
  // media metadata has no member at all in the JSON.
  extras.forward_info = core::ForwardInfo{"carol", {}, 1, 2};
  extras.reply_context = reply_context_of("dave", "q");
  EXPECT_EQ(
      extras.to_json(),
      R"({"reply_context":{"sender":"dave","text":"q"},"forward_info":{"original_sender":"carol",)"
      R"("original_message_id":"00000000-0000-0000-0000-000000000000","original_timestamp":1,"forward_count":2}})");
  auto back = RichSendExtras::deserialize(json::parse(extras.to_json()).value());
  EXPECT_EQ(back.value(), extras);
}

// The bound is on the written JSON: 32768 bytes pass, one more fails with
// the written size; extras with no part present are not written at all.
TEST(RichSendExtras, SizeCheckBoundsTheWrittenJson) {
  EXPECT_TRUE(check_rich_extras_size(RichSendExtras{}).has_value());
  auto extras_of_size = [](std::size_t size) {
    RichSendExtras extras;
    extras.reply_context = reply_context_of("dave", "");
    // With an empty text the JSON is 45 bytes of names, quotes and braces. Each `a` needs no
    // escape and adds one byte, so 32768 takes 32723 letters.
    const std::size_t overhead = extras.to_json().size();
    extras.reply_context->text.assign(size - overhead, 'a');
    EXPECT_EQ(extras.to_json().size(), size);
    return extras;
  };
  EXPECT_TRUE(check_rich_extras_size(extras_of_size(32768)).has_value());
  auto refused = check_rich_extras_size(extras_of_size(32769));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::InvalidArgument);
  EXPECT_EQ(refused.error().text(), "Rich extras too large: 32769 bytes serialized (max 32768)");
}

TEST(RichSendExtras, ReadsNullObjectAndArrayForms) {
  auto read = [](std::string_view text) { return RichSendExtras::deserialize(json::parse(text).value()); };
  // null means no extras at all, while an empty object gives extras with no part present; the two
  // results differ.
  EXPECT_EQ(read("null").value(), std::nullopt);
  EXPECT_EQ(read("{}").value(), RichSendExtras{});
  EXPECT_EQ(read(R"({"other":1,"media_metadata":null})").value(), RichSendExtras{});
  // In array form position decides the member: reply context first, media metadata second. The
  // array may stop early, and the missing forward info reads as absent; four elements are one too
  // many and fail below.
  auto array = read(R"([null,{"mime_type":"a","file_name":"b","file_size":1}])").value();
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->media_metadata->file_name, "b");
  EXPECT_FALSE(array->forward_info.has_value());
  // A repeated name is refused even when both values are null.
  EXPECT_EQ(read(R"({"reply_context":null,"reply_context":null})").error().message, "duplicate field `reply_context`");
  EXPECT_FALSE(read(R"({"forward_info":{"original_sender":"x"}})").has_value());
  EXPECT_FALSE(read("[null,null,null,null]").has_value());
  EXPECT_FALSE(read("\"text\"").has_value());
}

TEST(RichPayload, TheWrittenBodyEndsWithTheContentType) {
  RichPayloadV1 payload{"hi", reply_context_of("dave", "q"), std::nullopt, std::nullopt, ContentType::Text};
  EXPECT_EQ(payload.to_content(),
            R"(__RICH_V1__{"text":"hi","reply_context":{"sender":"dave","text":"q"},"content_type":"text"})");
  // An absent content type is still written, as null, unlike the other optional parts, which are
  // left out.
  EXPECT_EQ(text_only("hi").to_content(), R"(__RICH_V1__{"text":"hi","content_type":null})");
  auto back = surface_rich_payload(payload.to_content(), "alice");
  EXPECT_EQ(back, payload);
}

TEST(RichPayload, SurfacingParsesOrReportsNone) {
  log::ScopedCapture capture;
  auto only_text = surface_rich_payload(R"(__RICH_V1__{"text":"hello"})", "alice");
  ASSERT_TRUE(only_text.has_value());
  EXPECT_EQ(*only_text, text_only("hello"));

  // Whitespace around the JSON is accepted. The array form gives text first and the content type
  // fifth, with nulls for the three parts between.
  auto array = surface_rich_payload(R"(__RICH_V1__ ["t",null,null,null,"image"] )", "alice");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->text, "t");
  EXPECT_EQ(array->content_type, ContentType::Image);
  EXPECT_FALSE(array->reply_context || array->media_metadata || array->forward_info);

  auto extra_member = surface_rich_payload(R"(__RICH_V1__{"text":"x","unknown":[1]})", "alice");
  EXPECT_EQ(extra_member, text_only("x"));

  // Not rich bodies: no log at all.
  EXPECT_EQ(surface_rich_payload("__RICH_V1_", "alice"), std::nullopt);
  // The prefix must match in length, version and case, so these count as ordinary text and not as
  // broken rich bodies.
  EXPECT_EQ(surface_rich_payload("__RICH_V2__{\"text\":\"x\"}", "alice"), std::nullopt);
  EXPECT_EQ(surface_rich_payload("__rich_v1__{\"text\":\"x\"}", "alice"), std::nullopt);
  EXPECT_TRUE(capture.sink().records().empty());

  // The prefix matches in each of these, but the body is empty, blank, lacks the required text,
  // has trailing characters, repeats a member or has the wrong type. Each gives no payload and one
  // warning.
  for (const char* bad : {"__RICH_V1__", "__RICH_V1__   ", "__RICH_V1__{}", "__RICH_V1__{\"text\":\"x\"} x",
                          "__RICH_V1__{\"text\":\"a\",\"text\":\"b\"}", "__RICH_V1__{\"text\":5}", "__RICH_V1__[]"}) {
    // Records pile up in the capture, so it is emptied to let the count of one below refer to this
    // input alone.
    capture.sink().clear();
    EXPECT_EQ(surface_rich_payload(bad, "mallory"), std::nullopt) << bad;
    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1U) << bad;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, "Failed to parse sealed rich payload, surfacing raw text");
    EXPECT_EQ(records[0].fields.at(0).name, "sender");
    EXPECT_EQ(records[0].fields.at(0).value, "mallory");
    EXPECT_EQ(records[0].fields.at(1).name, "error");
    EXPECT_FALSE(records[0].fields.at(1).value.empty());
  }
}

TEST(RichPayload, AFileChunkHintIsDropped) {
  log::ScopedCapture capture;
  // Only the hint is discarded: text and reply context survive, and the single warning tells that
  // the claimed type was ignored.
  auto payload = surface_rich_payload(
      R"(__RICH_V1__{"text":"t","reply_context":{"sender":"dave","text":"q"},"content_type":"file_chunk"})", "alice");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->text, "t");
  EXPECT_TRUE(payload->reply_context.has_value());
  EXPECT_FALSE(payload->content_type.has_value());
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message, "Sealed rich payload claims the internal FileChunk content type, ignoring the hint");
}

TEST(ApplyDecryptedContent, RichBodiesSetTheExtrasAndRawTextStaysWhole) {
  log::ScopedCapture capture;
  core::Message rich = received(ContentType::Video);
  // The body has no reply context, so the stale one must go, and no content type, so the message
  // keeps Video.
  apply_decrypted_content(rich,
                          R"(__RICH_V1__{"text":"hi","forward_info":{"original_sender":"carol","original_message_id":)"
                          R"("67e55044-10b1-426f-9247-bb680e5fe0c8","original_timestamp":1,"forward_count":1}})");
  EXPECT_EQ(rich.content, "hi");
  EXPECT_FALSE(rich.reply_context.has_value());
  ASSERT_TRUE(rich.forwarded_from.has_value());
  EXPECT_EQ(rich.forwarded_from->original_sender, "carol");
  EXPECT_EQ(rich.content_type, ContentType::Video);
  EXPECT_EQ(rich.metadata.at("encrypted"), "true");

  core::Message typed = received();
  apply_decrypted_content(typed, R"(__RICH_V1__{"text":"pic","content_type":"image"})");
  EXPECT_EQ(typed.content_type, ContentType::Image);

  // Starts as Audio to show that a dropped hint leaves the previous type in place instead of
  // resetting it to Text.
  core::Message chunk = received(ContentType::Audio);
  apply_decrypted_content(chunk, R"(__RICH_V1__{"text":"x","content_type":"file_chunk"})");
  EXPECT_EQ(chunk.content_type, ContentType::Audio);

  core::Message broken = received();
  // Cut off after the colon, so parsing fails. The content then keeps the whole raw string, prefix
  // included, and the stale reply context is still cleared.
  const std::string raw = R"(__RICH_V1__{"text":)";
  apply_decrypted_content(broken, raw);
  EXPECT_EQ(broken.content, raw);
  EXPECT_FALSE(broken.reply_context.has_value());
  EXPECT_EQ(broken.metadata.at("encrypted"), "true");

  core::Message plain = received();
  apply_decrypted_content(plain, "just text");
  EXPECT_EQ(plain.content, "just text");
  EXPECT_FALSE(plain.reply_context.has_value());
}

}  // namespace
}  // namespace velkor::protocol

/*
 * Drives the host-facing messaging API and checks what a host can see of it: returned ids and
 * errors, frames handed to the internet link, recorded events and the JSON of a received message.
 * Most tests build a host with messaging_host(), call VelkorApi on it and then read the outgoing
 * frame through pulled() or the events through the recording callback. Tests about the order of
 * checks pass input that breaks several rules at once, often on a host that is not running, so the
 * error that comes back shows which check ran first. The JSON tests need no host and compare
 * literal text, which makes key order and omitted keys part of what they hold fixed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ffi/api/received_message_json.h"
#include "ffi/api/rich_send_conversions.h"
#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "protocol/rich_payload.h"

namespace velkor::ffi {
namespace {

using testing::RecordingEventCallback;
using testing::valid_config;
using protocol::TransportType;

// The hyphenated lower-case form that to_string() is expected to return. Tests derive the other
// spellings from it and compare results with it, so it has to stay in this form and keep some hex
// letters, or the upper-case row would test nothing.
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct MessagingHost {
  std::shared_ptr<VelkorApi> api;
  std::shared_ptr<RecordingEventCallback> events = std::make_shared<RecordingEventCallback>();

  // The next frame the relay would carry, decoded.
  core::Message pulled() {
    // Takes the frame off the queue, so a test that sends repeatedly pulls after each send to
    // match the frame with that send.
    const auto frame = api->internet_get_next_message();
    EXPECT_TRUE(frame.has_value());
    // A missing frame is recorded as a failure but does not end the test, because the fatal ASSERT
    // macros cannot be used in a function that returns a value. The default message lets the
    // caller's own checks run on.
    return frame ? *core::message_from_bytes(frame->data) : core::Message{};
  }
};

// With started false the host is created but neither started nor told that the internet link is
// up; that is the state the "Protocol not started" checks need. The manual clock is not handed
// back, so tests using this host cannot advance time.
MessagingHost messaging_host(bool started = true) {
  VelkorConfig config = valid_config();
  config.internet_enabled = true;
  auto api = VelkorApi::create(std::move(config), std::make_shared<platform::time::ManualClock>());
  EXPECT_TRUE(api.has_value());
  MessagingHost host{.api = std::move(*api)};
  // Set before start(), so that events raised while starting are recorded too.
  host.api->set_event_callback(host.events);
  if (started) {
    EXPECT_TRUE(host.api->start().has_value());
    EXPECT_TRUE(host.api->internet_status_changed(true).has_value());
  }
  return host;
}

// The length test admits only the hyphenated form: bare digits have 32 characters, braces make 38
// and the urn prefix makes 45. The scan for capitals is separate because an upper-case id has the
// right length and is still a valid UUID.
bool is_lower_case_id(const std::string& id) {
  return id.size() == 36 && platform::codec::Uuid::parse(id).has_value() &&
         std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// ---- Conversions and rich sends ----

TEST(RichSendConversions, ForwardInfoTakesEveryUuidTextForm) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const std::string hyphenated(kUuid);
  std::string digits = hyphenated;
  // Dropping the four hyphens leaves 32 digits.
  std::erase(digits, '-');
  std::string upper = hyphenated;
  // The parameter is unsigned char because std::toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const Case cases[] = {
      {hyphenated, true},
      {digits, true},
      {"{" + hyphenated + "}", true},
      {"urn:uuid:" + hyphenated, true},
      {upper, true},
      {hyphenated.substr(0, 35), false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Only the id varies between rows; the sender is valid, so a refusal can come only from the
    // id.
    const auto converted = convert_forward_info(ForwardInfo{
        .original_sender = "bob", .original_message_id = c.id, .original_timestamp = 7, .forward_count = 3});
    ASSERT_EQ(converted.has_value(), c.accepted) << c.id;
    if (c.accepted) {
      // Whatever spelling went in, the converted id prints in the one hyphenated lower-case form.
      EXPECT_EQ(converted->original_message_id.to_string(), kUuid);
      EXPECT_EQ(converted->forward_count, 3U);
    } else {
      EXPECT_EQ(converted.error().kind(), VelkorError::Kind::InvalidArgument);
      // Only the prefix is compared: it names the offending field, and what follows depends on how
      // the text was malformed.
      EXPECT_TRUE(converted.error().detail().starts_with("Invalid forward_info.original_message_id: "));
    }
  }
}

TEST(RichSendConversions, SendersMustBeUserIds) {
  const auto reply = convert_reply_context(ReplyContext{.sender = "",
                                                        .text = "t",
                                                        .timestamp = std::nullopt,
                                                        .reply_media_label = std::nullopt,
                                                        .reply_content_type = std::nullopt});
  ASSERT_FALSE(reply.has_value());
  // The text is built in three layers: the error kind, the field that was refused, and the reason
  // given for the user ID.
  EXPECT_EQ(reply.error().display(), "Invalid argument: Invalid reply_context.sender: User ID cannot be empty");
  // The message id is valid here, so the slash in the sender is what gets refused.
  const auto forward = convert_forward_info(ForwardInfo{.original_sender = "a/b",
                                                        .original_message_id = std::string(kUuid),
                                                        .original_timestamp = 0,
                                                        .forward_count = 0});
  ASSERT_FALSE(forward.has_value());
  EXPECT_TRUE(forward.error().detail().starts_with("Invalid forward_info.original_sender: "))
      << forward.error().detail();

  // The signed milliseconds the host wrote come back unchanged.
  const auto negative = convert_reply_context(ReplyContext{.sender = "bob",
                                                           .text = "t",
                                                           .timestamp = static_cast<std::uint64_t>(-1000),
                                                           .reply_media_label = "photo",
                                                           .reply_content_type = "image"});
  ASSERT_TRUE(negative.has_value());
  // The cast turns -1000 into 2^64 - 1000, that is 18446744073709550616. The conversion has to
  // wrap it back to -1000; clamping it or refusing it as too large would fail here.
  EXPECT_EQ(negative->timestamp, -1000);
  EXPECT_EQ(negative->reply_media_label, "photo");
}

TEST(RichSend, ConversionsFailBeforeTheEngineIsAsked) {
  MessagingHost stopped = messaging_host(/*started=*/false);
  RichMessageOptions options;
  options.reply_context = ReplyContext{.sender = "",
                                       .text = "quoted",
                                       .timestamp = std::nullopt,
                                       .reply_media_label = std::nullopt,
                                       .reply_content_type = std::nullopt};
  // This call is wrong twice, with an empty quoted sender and a stopped engine. Getting
  // InvalidArgument shows that the options are converted before the engine's state is looked at.
  const auto refused = stopped.api->send_message_rich("bob", "hi", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VelkorError::Kind::InvalidArgument);  // not "Protocol not started"

  // With nothing to convert, the same call gets as far as the state check.
  const auto not_started = stopped.api->send_message_rich("bob", "hi", RichMessageOptions{});
  ASSERT_FALSE(not_started.has_value());
  EXPECT_EQ(not_started.error().display(), "Protocol not started");
}

TEST(RichSend, ExtrasAreBoundedAtThirtyTwoKibibytes) {
  MessagingHost host = messaging_host();
  core::MediaMetadata media;
  media.mime_type = "image/png";
  // Size of the extras with an empty file name. The name's key and quotes are already counted and
  // 'n' needs no JSON escape, so each character added to the name adds exactly one byte.
  const std::size_t overhead =
      protocol::RichSendExtras{.reply_context = std::nullopt, .media_metadata = media, .forward_info = std::nullopt}
          .to_json()
          .size();
  RichMessageOptions options;
  // Fills the extras to exactly 32768 bytes, the largest size accepted. The text "hi" and the
  // other options do not count towards it.
  media.file_name = std::string(32768 - overhead, 'n');
  options.media_metadata = media;
  const auto at_limit = host.api->send_message_rich("bob", "hi", options);
  EXPECT_TRUE(at_limit.has_value()) << (at_limit ? "" : at_limit.error().display());

  // One more byte gives 32769, and the error reports that serialized size rather than the length
  // of the name.
  options.media_metadata->file_name += 'n';
  const auto over = host.api->send_message_rich("bob", "hi", options);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), VelkorError::Kind::InvalidArgument);
  EXPECT_EQ(over.error().detail(), "Rich extras too large: 32769 bytes serialized (max 32768)");
}

TEST(RichSend, OptionsReachTheMessage) {
  MessagingHost host = messaging_host();
  RichMessageOptions options;
  options.priority = core::MessagePriority::Critical;
  // The urn form is given on purpose: the message must carry the plain hyphenated id, as checked
  // below.
  options.reply_to_msg = "urn:uuid:" + std::string(kUuid);
  options.content_type = core::ContentType::Poll;
  options.app_id = "polls";
  options.forward_info = ForwardInfo{.original_sender = "dave",
                                     .original_message_id = "{" + std::string(kUuid) + "}",
                                     .original_timestamp = 1,
                                     .forward_count = 2};
  const auto id = host.api->send_message_rich("bob", "vote?", options);
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_TRUE(is_lower_case_id(*id));
  const core::Message sent = host.pulled();
  // The id returned to the host is the one on the wire, so the host can use it to refer to this
  // message later.
  EXPECT_EQ(sent.id.to_string(), *id);
  EXPECT_EQ(sent.priority, core::MessagePriority::Critical);
  EXPECT_EQ(sent.reply_to_msg->to_string(), kUuid);
  EXPECT_EQ(sent.content_type, core::ContentType::Poll);
  EXPECT_EQ(sent.app_id, "polls");
}

// ---- Plain sends and notices ----

TEST(Sending, EverySendReturnsALowerCaseIdAndBlockedRecipientsAreRefused) {
  MessagingHost host = messaging_host();
  // All eight sends run, in the order written, before any result is checked.
  const std::vector<std::expected<std::string, VelkorError>> sent = {
      host.api->send_message("bob", "hi", core::MessagePriority::Low, std::nullopt),
      host.api->send_read_receipt("bob", {std::string(kUuid)}),
      host.api->send_presence_update("bob", PresenceStatus::Away),
      host.api->send_typing_indicator("bob", "chat-1", true),
      host.api->send_connection_request("bob", "Alice", std::nullopt, std::nullopt),
      host.api->accept_connection_request("bob", "Alice", Bytes{1, 2}),
      host.api->cancel_connection_request("bob"),
      host.api->reject_connection_request("bob"),
  };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The index in the failure text tells which of the sends above was refused.
    ASSERT_TRUE(sent[i].has_value()) << i << ": " << sent[i].error().display();
    EXPECT_TRUE(is_lower_case_id(*sent[i])) << *sent[i];
  }

  // Blocked only after the sends above succeeded, so the refusals below are due to the block and
  // not to the recipient or the arguments.
  ASSERT_TRUE(host.api->block_user("bob").has_value());
  for (const auto& refused : {host.api->send_message("bob", "hi", core::MessagePriority::Low, std::nullopt),
                              host.api->send_typing_indicator("bob", "chat-1", false),
                              host.api->send_connection_request("bob", "Alice", std::nullopt, "hello")}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), VelkorError::Kind::UserBlocked);
  }
}

TEST(Sending, TheForcedLinkCarriesTextSends) {
  MessagingHost host = messaging_host();
  // The internet link is up at this point, so an empty internet queue below means the lock was
  // respected, not that no link was available.
  ASSERT_TRUE(host.api->force_transport(TransportType::Ble).has_value());
  // No BLE neighbour: the forced link refuses and the message waits.
  ASSERT_TRUE(host.api->send_message("bob", "via ble", core::MessagePriority::Medium, std::nullopt).has_value());
  EXPECT_FALSE(host.api->internet_get_next_message().has_value());
  // The send still returned success: a message the forced link cannot carry is kept for retry and
  // is not reported as an error.
  EXPECT_EQ(host.api->get_retry_queue_size(), 1U);
  host.api->release_transport_lock();
  ASSERT_TRUE(host.api->send_message("bob", "any link", core::MessagePriority::Medium, std::nullopt).has_value());
  // The first frame is the new text, not "via ble": releasing the lock does not put the waiting
  // message on the internet link ahead of it.
  EXPECT_EQ(host.pulled().content, "any link");
}

// ---- Forwarding ----

TEST(Forwarding, TheJsonIsReadBeforeAnythingElse) {
  // The host is not running, so a parse error rather than "Protocol not started" shows that the
  // JSON is read first.
  MessagingHost stopped = messaging_host(/*started=*/false);
  const auto malformed = stopped.api->forward_message("{not json", "carol", std::nullopt);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind(), VelkorError::Kind::InvalidConfig);
  EXPECT_TRUE(
      malformed.error().display().starts_with("Invalid configuration: Failed to parse original message JSON: "));
}

TEST(Forwarding, CountsGrowByOneUpToOneHundred) {
  MessagingHost host = messaging_host();
  core::Message original = core::Message::build(core::Message::builder("bob", "alice", "chat"));
  original.content = "pass it on";
  struct Case {
    std::optional<std::uint32_t> previous;
    std::optional<std::uint32_t> sent;  // none: refused
  };
  // A message never forwarded before goes out with count 1, 99 becomes 100, and 100 would become
  // 101 and is refused.
  for (const Case& c : {Case{std::nullopt, 1}, Case{99, 100}, Case{100, std::nullopt}}) {
    // The same original serves every row, so forwarding data from an earlier row must not leak
    // into this one.
    original.forwarded_from.reset();
    if (c.previous) {
      original.forwarded_from = core::ForwardInfo{.original_sender = "dave",
                                                  .original_message_id = original.id,
                                                  .original_timestamp = -3,
                                                  .forward_count = *c.previous};
    }
    const std::string json(as_text(*core::message_to_json(original)));
    const auto id = host.api->forward_message(json, "carol", std::nullopt);
    if (!c.sent) {
      ASSERT_FALSE(id.has_value());
      // The error names the count the forward would have had, 100 + 1, not the count found in the
      // original.
      EXPECT_EQ(id.error().display(), "Invalid argument: Forward count 101 exceeds maximum of 100");
      // A refused forward leaves no frame to pull.
      continue;
    }
    ASSERT_TRUE(id.has_value()) << id.error().display();
    const core::Message sent = host.pulled();
    EXPECT_EQ(sent.forwarded_from->forward_count, *c.sent);
    // No priority was passed, and the forward goes out as Medium.
    EXPECT_EQ(sent.priority, core::MessagePriority::Medium);
    EXPECT_EQ(sent.content, "pass it on");
  }

  ASSERT_TRUE(host.api->pause().has_value());
  // The original still holds count 100 from the last row and the recipient is empty, yet the state
  // error wins: after the JSON is read, the state is checked before the count. A paused engine
  // gives the same text as one never started.
  const auto paused = host.api->forward_message(std::string(as_text(*core::message_to_json(original))), "",
                                                core::MessagePriority::High);
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().display(), "Protocol not started");
}

// ---- Reception ----

TEST(Receiving, NothingWaitingGivesNothing) {
  MessagingHost host = messaging_host();
  // An empty result is the normal answer when nothing is waiting, not an error.
  EXPECT_FALSE(host.api->receive_message().has_value());
  // The ingress methods drain the receive core themselves.
  ASSERT_TRUE(host.api->internet_message_received("bob", testing::frame_from("bob", "hi")).has_value());
  EXPECT_FALSE(host.api->receive_message().has_value());
}

// Fixed values for the literal comparisons below. The quotes in the content exercise escaping and
// the negative timestamp exercises signed output; the content type is left at its default, which
// is written as "text".
core::Message golden_message() {
  core::Message message;
  message.id = *platform::codec::Uuid::parse(kUuid);
  message.sender = "bob";
  message.recipient = "alice";
  message.app_id = "chat";
  message.priority = core::MessagePriority::High;
  message.ttl = 7;
  message.hop_count = 1;
  message.timestamp = -12;
  message.lamport_clock = 42;
  message.content = "hi \"there\"";
  return message;
}

TEST(ReceivedMessageJson, PlainMessageHasExactlyElevenKeysInByteOrder) {
  // The whole string is compared, so an added, missing or reordered key fails. Byte order puts
  // "content" before "content_type", since a prefix sorts first. Absent forwarding and media data
  // leave no key behind, not even a null.
  EXPECT_EQ(received_message_json(golden_message()),
            R"({"app_id":"chat","content":"hi \"there\"","content_type":"text","hop_count":1,)"
            R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","lamport_clock":42,"priority":"High",)"
            R"("recipient":"alice","sender":"bob","timestamp":-12,"ttl":7})");
}

TEST(ReceivedMessageJson, ForwardingAndMediaAreWrittenOnlyWhenPresent) {
  core::Message message = golden_message();
  message.priority = core::MessagePriority::Critical;
  message.content_type = core::ContentType::VoiceNote;
  message.forwarded_from = core::ForwardInfo{
      .original_sender = "dave", .original_message_id = message.id, .original_timestamp = 5, .forward_count = 2};
  core::MediaMetadata media;
  media.mime_type = "audio/ogg";
  media.file_name = "v.ogg";
  media.file_size = 10;
  message.media_metadata = media;
  // The nested objects are sorted by key as well, and media fields that were not set are left out.
  // The two optional objects take their sorted places among the plain keys instead of being
  // appended.
  EXPECT_EQ(received_message_json(message),
            R"({"app_id":"chat","content":"hi \"there\"","content_type":"voice_note",)"
            R"("forwarded_from":{"forward_count":2,"original_message_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("original_sender":"dave","original_timestamp":5},"hop_count":1,)"
            R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","lamport_clock":42,)"
            R"("media_metadata":{"file_name":"v.ogg","file_size":10,"mime_type":"audio/ogg"},)"
            R"("priority":"Critical","recipient":"alice","sender":"bob","timestamp":-12,"ttl":7})");

  media.duration_ms = 900;
  media.width = 3;
  media.height = 4;
  media.thumbnail_base64 = "tb";
  media.media_id = "m";
  media.download_url = "d";
  media.thumbnail_url = "tu";
  media.encryption_key = "k";
  media.iv = "i";
  media.ciphertext_hash = "h";
  media.sticker_provider = "sp";
  media.sticker_remote_id = "sr";
  media.sticker_kind = "sk";
  message.forwarded_from.reset();
  // The message holds its own copy of the media data, so the fields set above reach it only
  // through this assignment.
  message.media_metadata = media;
  const std::string json = received_message_json(message);
  // The expected piece runs up to the object's closing brace, so an extra media key fails the
  // search; the keys around the object were already compared above.
  EXPECT_NE(json.find(R"("media_metadata":{"ciphertext_hash":"h","download_url":"d","duration_ms":900,)"
                      R"("encryption_key":"k","file_name":"v.ogg","file_size":10,"height":4,"iv":"i",)"
                      R"("media_id":"m","mime_type":"audio/ogg","sticker_kind":"sk","sticker_provider":"sp",)"
                      R"("sticker_remote_id":"sr","thumbnail_base64":"tb","thumbnail_url":"tu","width":3})"),
            std::string::npos)
      << json;
}

// ---- Blocked users ----

TEST(BlockingThroughTheHost, TableOfCases) {
  // One host serves every row, so the rows depend on their order and the event counts are running
  // totals.
  MessagingHost host = messaging_host();
  struct Case {
    std::string user_id;
    bool block;  // else unblock
    // Empty when the call is expected to succeed.
    std::string error;
    std::size_t blocked_events;
    std::size_t unblocked_events;
  };
  const Case cases[] = {
      {"alice", true, "Invalid configuration: Cannot block own user ID", 0, 0},
      {"", true, "Invalid configuration: Invalid user ID: User ID cannot be empty", 0, 0},
      {"bob", true, "", 1, 0},
      {"bob", true, "", 1, 0},     // already blocked
      {"carol", false, "", 1, 0},  // not blocked
      {"bob", false, "", 1, 1},
  };
  for (const Case& c : cases) {
    const auto result = c.block ? host.api->block_user(c.user_id) : host.api->unblock_user(c.user_id);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.user_id;
    } else {
      ASSERT_FALSE(result.has_value()) << c.user_id;
      EXPECT_EQ(result.error().kind(), VelkorError::Kind::InvalidConfig);
      EXPECT_EQ(result.error().display(), c.error);
    }
    // Events mark changes, not calls. Blocking bob a second time succeeds but the total stays at
    // 1, and unblocking carol, who was never blocked, succeeds with no event. Refused calls add
    // none either.
    EXPECT_EQ(host.events->of_type("user_blocked").size(), c.blocked_events);
    EXPECT_EQ(host.events->of_type("user_unblocked").size(), c.unblocked_events);
  }
  // Compares the event's full text, and shows that the whole table produced a single block event.
  EXPECT_EQ(host.events->of_type("user_blocked"),
            std::vector<std::string>{R"({"type":"user_blocked","user_id":"bob"})"});
}

TEST(BlockingThroughTheHost, QueriesAreExactAndSorted) {
  MessagingHost host = messaging_host();
  // Added in an order that is not the sorted one, so the list below cannot pass by echoing
  // insertion order.
  for (const char* id : {"zed", "Bob", "amy"}) ASSERT_TRUE(host.api->block_user(id).has_value());
  // The sort is by byte value, which puts capitals first: "Bob" comes before "amy".
  EXPECT_EQ(host.api->get_blocked_users(), (std::vector<std::string>{"Bob", "amy", "zed"}));
  EXPECT_EQ(host.api->is_user_blocked("Bob"), true);
  // User IDs are matched with case, so blocking "Bob" leaves "bob" free.
  EXPECT_EQ(host.api->is_user_blocked("bob"), false);
  ASSERT_TRUE(host.api->unblock_user("Bob").has_value());
  EXPECT_EQ(host.api->is_user_blocked("Bob"), false);
}

}  // namespace
}  // namespace velkor::ffi

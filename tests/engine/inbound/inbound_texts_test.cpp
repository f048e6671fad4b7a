// The inbound road's pure pieces: display texts, the relay payload readers,
// and the receive-path event builders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/inbound/control_payloads.h"
#include "engine/inbound/dispatch_texts.h"
#include "engine/inbound/receive_events.h"

namespace velkor::engine {
namespace {

using Kind = mls::MlsError::Kind;

// The limit counts bytes of the input, and the mark is added on top of it: 200 bytes come back
// unchanged, while 201 bytes come back as 200 plus the 15-byte mark, 215 in all. The mark is 15
// bytes long because its ellipsis takes three bytes in UTF-8.
TEST(TruncateForDisplay, CutsAtACharacterBoundaryAfter200Bytes) {
  const std::string mark = "\xE2\x80\xA6 (truncated)";
  EXPECT_EQ(mark.size(), 15U);
  const std::string exact(200, 'a');
  EXPECT_EQ(truncate_for_display(exact), exact);
  EXPECT_EQ(truncate_for_display(std::string(201, 'a')), std::string(200, 'a') + mark);
  // 199 ASCII bytes, then one two-byte character ending at byte 201.
  const std::string split = std::string(199, 'a') + "\xC3\xA9";
  // The input is 201 bytes long and a cut at 200 would fall between the two bytes of the last
  // character. The cut moves back to 199, so the result stays valid UTF-8.
  EXPECT_EQ(truncate_for_display(split), std::string(199, 'a') + mark);
  // A four-byte character straddling byte 200 is left out whole.
  const std::string emoji = std::string(198, 'a') + "\xF0\x9F\x98\x80" + "b";
  // The emoji fills bytes 198 to 201 of a 203-byte text, so the cut moves back two bytes, to 198.
  // The trailing "b" is dropped with it.
  EXPECT_EQ(truncate_for_display(emoji), std::string(198, 'a') + mark);
  EXPECT_EQ(truncate_for_display(""), "");
}

// These sentences are compared whole, so a change of wording in the engine has to be made here
// too.
TEST(MlsErrorDescription, OneSentencePerKind) {
  EXPECT_EQ(mls_error_description(Kind::Storage), "Secure storage operation failed");
  EXPECT_EQ(mls_error_description(Kind::SessionDesync),
            "The session is out of sync with the peer's epoch (recoverable by re-keying)");
  EXPECT_EQ(mls_error_description(Kind::NotInitialized), "MLS is not initialized on this device");
  EXPECT_EQ(mls_error_description(Kind::WelcomeGroupIdMismatch),
            "The Welcome's embedded group id does not match the slot it was delivered under");
}

// The reason is chosen by comparing the whole text. A different case, an added full stop or a
// trailing space is enough to turn "not_found" into the fallback "error", and so is an empty text.
TEST(GroupErrorReason, ExactComparisonTable) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Only admins can sync this group", "sync_denied"},
      {"Group not found", "not_found"},
      {"group not found", "error"},
      {"Group not found.", "error"},
      {"Group not found ", "error"},
      {"", "error"},
  };
  for (const auto& [text, reason] : rows) EXPECT_EQ(group_error_reason(text), reason) << text;
}

// The reader takes a payload as an object with named fields or as an array with the group id first
// and the reason second. The reason is required, while the group id may be null, or absent in the
// object form. Unknown keys and outer blanks are accepted; a repeated key, text after the value, a
// bare string and empty input are refused.
TEST(RelayPayloadReaders, GroupErrorTable) {
  struct Row {
    std::string text;
    bool readable;
    std::optional<std::string> group_id;
  };
  const std::vector<Row> rows = {
      {R"({"reason":"r"})", true, std::nullopt},
      {R"({"reason":"r","group_id":null})", true, std::nullopt},
      {R"( {"group_id":"g","reason":"r","x":1} )", true, "g"},
      {R"(["g","r"])", true, "g"},
      {R"([null,"r"])", true, std::nullopt},
      {R"({"group_id":"g"})", false, std::nullopt},
      {R"(["r"])", false, std::nullopt},
      {R"({"reason":"r","reason":"s"})", false, std::nullopt},
      {R"({"reason":"r"} x)", false, std::nullopt},
      {R"("r")", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = read_group_error_payload(row.text);
    // A mismatch here ends the whole test, so later rows are not tried. The trace above names the
    // row that failed.
    ASSERT_EQ(read.has_value(), row.readable);
    if (read) {
      EXPECT_EQ(read->group_id, row.group_id);
    }
  }
}

// The payload and each group inside it may be written as an object or as an array, and one list
// may mix both forms: g1 comes as an object, g2 as an array in the order id, name, creation time.
TEST(RelayPayloadReaders, UserGroupsTable) {
  auto empty = read_user_groups_payload(R"({"groups":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->groups.empty());
  auto two = read_user_groups_payload(
      R"({"groups":[{"group_id":"g1","name":"A","created_at":"t1"},["g2","B","t2"]]})");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->groups.size(), 2U);
  EXPECT_EQ(two->groups[1].group_id, "g2");
  EXPECT_EQ(two->groups[0].created_at, "t1");
  // The outer array is the payload in its array form and the inner one is its empty list of
  // groups.
  EXPECT_TRUE(read_user_groups_payload(R"([[]])").has_value());
  // In order: the list is missing, a group lacks its name and creation time, a brace follows the
  // value, the list is an object, and the list is given twice. One incomplete group fails the
  // whole payload.
  for (const std::string bad : {R"({})", R"({"groups":[{"group_id":"g"}]})", R"({"groups":[]}})",
                                R"({"groups":{}})", R"({"groups":[],"groups":[]})"}) {
    EXPECT_FALSE(read_user_groups_payload(bad).has_value()) << bad;
  }
}

TEST(RelayPayloadReaders, JsonErrorTextsAndMessageIds) {
  // An unclosed object serves as a cheap source of a real parse error. The three wrappers below
  // put their own prefix before that error's display text.
  const platform::json::JsonError error = read_group_error_payload("{").error();
  EXPECT_EQ(media_metadata_json_error(error), "invalid media metadata JSON: " + error.display());
  EXPECT_EQ(rich_extras_json_error(error), "invalid rich extras JSON: " + error.display());
  EXPECT_EQ(data_purpose_json_error(error), "invalid data purpose JSON: " + error.display());
  const auto id = *platform::codec::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  // Parsing accepts upper-case hex digits, but the text form is lower case, so ids that differ in
  // case alone end up as the same text.
  EXPECT_EQ(message_id_text(id), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

// Several kinds share a class: a missing session is reported as a missing group, and storage,
// serialization and key errors all become a crypto failure. Welcome and sender identity errors map
// to Unknown.
TEST(ReceiveEvents, DecryptionFailureClassTable) {
  const std::vector<std::pair<Kind, DecryptionFailureClass>> rows = {
      {Kind::GroupNotFound, DecryptionFailureClass::GroupNotFound},
      {Kind::SessionNotFound, DecryptionFailureClass::GroupNotFound},
      {Kind::NotInitialized, DecryptionFailureClass::NotInitialized},
      {Kind::SessionDesync, DecryptionFailureClass::SessionDesync},
      {Kind::Storage, DecryptionFailureClass::CryptoFailure},
      {Kind::Serialization, DecryptionFailureClass::CryptoFailure},
      {Kind::InvalidPublicKey, DecryptionFailureClass::CryptoFailure},
      {Kind::WelcomeProcessing, DecryptionFailureClass::Unknown},
      {Kind::SenderIdentityMismatch, DecryptionFailureClass::Unknown},
  };
  for (const auto& [kind, failure] : rows) EXPECT_EQ(decryption_failure_class(kind), failure);
  EXPECT_EQ(failure_class_name(DecryptionFailureClass::SessionDesync), "SESSION_DESYNC");
}

TEST(ReceiveEvents, BuildersFillTheirEvent) {
  const auto id = *platform::codec::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const auto delivered = build_message_delivered_event(id, 12, 3, protocol::TransportType::WifiDirect);
  const auto* d = delivered.get_if<protocol::ProtocolEvent::MessageDelivered>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->message_id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Transport names are written in camel case, whereas the content type names checked below use
  // snake case, as in "voice_note".
  EXPECT_EQ(d->transport, "wifiDirect");
  const auto sent = build_media_sent_event("f1", core::ContentType::VoiceNote, "bob");
  EXPECT_EQ(sent.get_if<protocol::ProtocolEvent::MediaSent>()->content_type, "voice_note");

  core::Message completing;
  // An empty ForwardInfo is enough: what counts below is that the completing message has one, not
  // what it holds.
  completing.forwarded_from = core::ForwardInfo{};
  const auto received = build_file_received_event(
      {.file_id = "f2", .file_name = "a.bin", .file_size = 3, .sender = "bob", .timestamp = 9, .caption = std::nullopt,
       .reply_to_msg = std::nullopt, .app_id = "chat"},
      core::ContentType::File, std::nullopt, Bytes{0xFF, 0x00, 0x41}, completing);
  const auto* file = received.get_if<protocol::ProtocolEvent::FileReceived>();
  ASSERT_NE(file, nullptr);
  // The bytes are carried as base64: FF 00 41 splits into the six-bit values 63, 48, 1 and 1,
  // which are "/", "w", "B" and "B". The zero byte in the middle shows that the data is not
  // handled as a C string.
  EXPECT_EQ(file->file_data, "/wBB");
  EXPECT_EQ(file->content_type, "file");
  // The forward information comes from the completing message, passed as the last argument. That
  // message has no reply context, so the event has none either.
  EXPECT_TRUE(file->forward_info.has_value());
  EXPECT_FALSE(file->reply_context.has_value());

  core::Message chunk;
  // A chunk without metadata gives the default descriptor rather than an error.
  EXPECT_EQ(chunk_media_descriptor(chunk), ChunkMediaDescriptor{});
  chunk.metadata["original_content_type"] = "video_note";
  EXPECT_EQ(chunk_media_descriptor(chunk).content_type, core::ContentType::VideoNote);
  chunk.metadata["original_content_type"] = "Video";
  // Type names are matched by case, so "Video" is not recognised and the descriptor falls back to
  // a plain file.
  EXPECT_EQ(chunk_media_descriptor(chunk).content_type, core::ContentType::File);
}

}  // namespace
}  // namespace velkor::engine

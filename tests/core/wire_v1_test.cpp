/*
 * Pins the binary message format byte by byte. The tests start from one golden 37-byte frame and
 * its minimal message, replace a few bytes with splice at a known offset, and compare what the
 * decoder returns, or encode a changed message and compare the bytes. Beyond the plain fields they
 * cover the limits of varints and tags, the base64 tail of the content that travels as raw bytes
 * in an extension, and the identifier checks. The offsets hold only for the golden frame, so a
 * change to its layout has to be carried into them.
 */
#include "core/wire_v1.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "platform/codec/base64.h"

namespace velkor::core {
namespace {

using platform::codec::Uuid;

using testing::minimal_message;

// One lead byte, 16 bytes of zero ID and 20 bytes of fields make 37. The three short texts are a
// length byte and a letter each, which puts the priority at 1 + 16 + 6 = 23.
Bytes golden_frame() {
  Bytes frame = {0xF5};
  frame.insert(frame.end(), 16, 0x00);
  Bytes rest = {0x01, 'a',  0x01, 'b',  0x01, 'c',  0x01, 0x08, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  frame.insert(frame.end(), rest.begin(), rest.end());
  return frame;
}

// Offsets into the golden frame.
constexpr std::size_t kPriority = 23, kTimestamp = 26, kLamport = 27, kContentType = 28, kContent = 29, kBinary = 30,
                      kMetadata = 32, kRequiresAck = 33, kExtensions = 36;

// The golden frame with bytes [at, at + replaced) replaced.
Bytes splice(std::size_t at, std::size_t replaced, const Bytes& with) {
  // Works on a fresh golden frame each time, because a replacement of another length shifts the
  // offsets after it. The range must lie within the 37 bytes. The insert position is computed
  // anew, since erase invalidates iterators.
  Bytes frame = golden_frame();
  frame.erase(frame.begin() + at, frame.begin() + at + replaced);
  frame.insert(frame.begin() + at, with.begin(), with.end());
  return frame;
}

std::string decode_error(const Bytes& frame) {
  auto decoded = decode_wire_v1(frame);
  // A frame that decodes by mistake yields a word that matches no expected error, so the
  // comparison fails with a readable text.
  return decoded ? "decoded" : decoded.error().display();
}

TEST(WireV1, GoldenMinimalFrame) {
  ASSERT_EQ(golden_frame().size(), 37u);
  EXPECT_EQ(encode_wire_v1(minimal_message()).value(), golden_frame());
  EXPECT_EQ(decode_wire_v1(golden_frame()).value(), minimal_message());
}

TEST(WireV1, TimestampIsZigzag) {
  Message m = minimal_message();
  // Zigzag maps 100 to 200 and -100 to 199. Both exceed 127 and take two varint bytes: 200 is 0x48
  // with the continuation bit, then 1, hence C8 01.
  m.timestamp = 100;
  EXPECT_EQ(encode_wire_v1(m).value(), splice(kTimestamp, 1, {0xC8, 0x01}));
  m.timestamp = -100;
  EXPECT_EQ(encode_wire_v1(m).value(), splice(kTimestamp, 1, {0xC7, 0x01}));
  EXPECT_EQ(decode_wire_v1(splice(kTimestamp, 1, {0xC7, 0x01})).value().timestamp, -100);
}

TEST(WireV1, LeadByteErrors) {
  auto empty = decode_wire_v1({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), CoreError::deserialization("not a wire v1 frame: empty input"));
  // The two bytes are the JSON text {}, so this decoder refuses JSON rather than passing it on.
  EXPECT_EQ(decode_error({0x7B, 0x7D}), "Deserialization error: not a wire v1 frame: unexpected leading byte 0x7B");
}

TEST(WireV1, TruncatedFramesFailAndTrailingBytesAreIgnored) {
  Bytes frame = golden_frame();
  // Starts at 1 because empty input has its own message. Even the prefix of 36 bytes fails, as the
  // last byte is the extension count and is required.
  for (std::size_t length = 1; length < frame.size(); ++length) {
    auto decoded = decode_wire_v1(ByteView(frame).first(length));
    ASSERT_FALSE(decoded.has_value()) << length;
    EXPECT_EQ(decoded.error().kind, CoreError::Kind::Deserialization);
    EXPECT_TRUE(decoded.error().text.starts_with("wire v1 decode: ")) << decoded.error().text;
  }
  frame.insert(frame.end(), {0xFF, 0x00, 0x13});
  EXPECT_EQ(decode_wire_v1(frame).value(), minimal_message());
}

TEST(WireV1, PrimitiveLimits) {
  struct Case {
    const char* name;
    Bytes frame;
    bool ok;
  };
  // Nine bytes carry 63 bits, so a tenth byte may add only bit 63. Ending in 01 gives the largest
  // 64-bit value, and ending in 02 would need bit 64.
  Bytes ten_byte_max(9, 0xFF);
  ten_byte_max.push_back(0x01);
  Bytes ten_byte_bad(9, 0xFF);
  ten_byte_bad.push_back(0x02);
  // The value would be zero, so this frame is refused for the length of its varint alone.
  Bytes eleven_bytes(10, 0x80);
  eleven_bytes.push_back(0x00);
  // Tags are varints limited to three bytes and 16 bits: 80 80 03 is 3 * 16384 = 49152 and passes
  // as an unknown tag, while 80 80 04 is 65536 and fails. The four-byte tag fails although its
  // value is zero. The metadata count is 4294967295 with almost no input behind it, so the decoder
  // has to report an error rather than rely on the count.
  const Case cases[] = {
      {"non-minimal varint 80 00", splice(kLamport, 1, {0x80, 0x00}), true},
      {"ten-byte varint ending 01", splice(kLamport, 1, ten_byte_max), true},
      {"ten-byte varint ending 02", splice(kLamport, 1, ten_byte_bad), false},
      {"eleven-byte varint", splice(kLamport, 1, eleven_bytes), false},
      {"requires_ack 2", splice(kRequiresAck, 1, {0x02}), false},
      {"option tag 2", splice(kBinary, 1, {0x02}), false},
      {"binary present", splice(kBinary, 1, {0x01, 0x02, 0xAA, 0xBB}), true},
      {"binary longer than input", splice(kBinary, 1, {0x01, 0x7F, 0xAA}), false},
      {"text not UTF-8", splice(kContent, 1, {0x02, 0xC3, 0x28}), false},
      {"three-byte tag", splice(kExtensions, 1, {0x01, 0x80, 0x80, 0x03, 0x00}), true},
      {"three-byte tag above 16 bits", splice(kExtensions, 1, {0x01, 0x80, 0x80, 0x04, 0x00}), false},
      {"four-byte tag", splice(kExtensions, 1, {0x01, 0x80, 0x80, 0x80, 0x00, 0x00}), false},
      {"huge metadata count", splice(kMetadata, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_wire_v1(c.frame);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.name;
    // Both conditions are needed: a row that decodes against expectation has already been reported
    // and has no error to read.
    if (!c.ok && !decoded) {
      EXPECT_TRUE(decoded.error().text.starts_with("wire v1 decode: ")) << c.name;
    }
  }
  EXPECT_EQ(decode_wire_v1(splice(kLamport, 1, {0x80, 0x00}))->lamport_clock, 0u);
  // The varint holds 2^64 - 1, and the decoder clamps the clock to the largest signed 64-bit
  // value.
  EXPECT_EQ(decode_wire_v1(splice(kLamport, 1, ten_byte_max))->lamport_clock, 9223372036854775807ULL);
  EXPECT_EQ(decode_wire_v1(splice(kBinary, 1, {0x01, 0x02, 0xAA, 0xBB}))->binary_content, (Bytes{0xAA, 0xBB}));
}

TEST(WireV1, LenientEnumBytes) {
  // Values beyond the known ones do not fail the frame but become a fallback, Medium for the
  // priority and File for the content type; the highest known values, 3 and 8, are kept.
  EXPECT_EQ(decode_wire_v1(splice(kPriority, 1, {7}))->priority, MessagePriority::Medium);
  EXPECT_EQ(decode_wire_v1(splice(kPriority, 1, {3}))->priority, MessagePriority::Critical);
  EXPECT_EQ(decode_wire_v1(splice(kContentType, 1, {200}))->content_type, ContentType::File);
  EXPECT_EQ(decode_wire_v1(splice(kContentType, 1, {8}))->content_type, ContentType::Poll);
}

TEST(WireV1, MetadataIsSortedAndLaterDuplicateWins) {
  Message m = minimal_message();
  m.metadata = {{"b", "2"}, {"a", "1"}};
  Bytes expected = splice(kMetadata, 1, {0x02, 0x01, 'a', 0x01, '1', 0x01, 'b', 0x01, '2'});
  EXPECT_EQ(encode_wire_v1(m).value(), expected);

  // Bytewise order: 'z' (0x7A) before the lead byte 0xC3 of U+00E9.
  m.metadata = {{"\u00e9", "1"}, {"z", "2"}};
  Bytes bytewise = splice(kMetadata, 1, {0x02, 0x01, 'z', 0x01, '2', 0x02, 0xC3, 0xA9, 0x01, '1'});
  EXPECT_EQ(encode_wire_v1(m).value(), bytewise);

  // The decoder accepts a repeated key, which the encoder cannot write because its source is a
  // map; the count of 2 still has to be read in full.
  auto twice = decode_wire_v1(splice(kMetadata, 1, {0x02, 0x01, 'a', 0x01, '1', 0x01, 'a', 0x01, '9'}));
  EXPECT_EQ(twice->metadata, (std::map<std::string, std::string>{{"a", "9"}}));
}

// Field 11 and the extension block of an encoded message.
struct TailLayout {
  std::string field11;
  std::uint64_t extension_count;
};

// Works for messages that are minimal apart from their content, because the six bytes between the
// content and the extension count must each be a single byte. With empty content the count is at
// 29 + 1 + 0 + 6 = 36, which is kExtensions.
TailLayout layout_of(const Bytes& frame) {
  std::size_t at = kContent;
  std::size_t length = frame[at];  // contents in these tests stay below 128 bytes
  TailLayout layout{std::string(frame.begin() + at + 1, frame.begin() + at + 1 + length), 0};
  std::size_t extensions_at = at + 1 + length + (kExtensions - kBinary);
  layout.extension_count = frame[extensions_at];
  return layout;
}

TEST(WireV1, ContentTail) {
  std::string b64_48 = platform::codec::base64_standard(Bytes(48, 0x5A));
  ASSERT_EQ(b64_48.size(), 64u);

  Message m = minimal_message();
  // One character short of 64, the shortest tail that is moved, so the text stays in its field and
  // no extension is written.
  m.content = b64_48.substr(0, 63);
  TailLayout short_layout = layout_of(encode_wire_v1(m).value());
  EXPECT_EQ(short_layout.field11, m.content);
  EXPECT_EQ(short_layout.extension_count, 0u);

  m.content = b64_48;
  Bytes frame = encode_wire_v1(m).value();
  EXPECT_EQ(layout_of(frame).field11, "");
  EXPECT_EQ(layout_of(frame).extension_count, 1u);
  // extension: tag 1, length 48, the raw bytes
  Bytes extension = {0x01, 0x01, 48};
  extension.insert(extension.end(), 48, 0x5A);
  // Compares from the back, so the frame must end with exactly these 51 bytes: the count of
  // extensions, the tag, the length and the 48 raw bytes.
  EXPECT_TRUE(std::equal(extension.rbegin(), extension.rend(), frame.rbegin()));
  EXPECT_EQ(decode_wire_v1(frame).value(), m);
}

TEST(WireV1, ContentTailNeedsCanonicalBase64) {
  Message m = minimal_message();
  // The text has the needed 64 characters, but decoding and encoding it again would give "AA==" at
  // the end. Moving it as raw bytes would change the content, so it has to stay as text.
  m.content = std::string(60, 'A') + "AB==";  // 'B' leaves non-zero leftover bits
  TailLayout layout = layout_of(encode_wire_v1(m).value());
  EXPECT_EQ(layout.field11, m.content);
  EXPECT_EQ(layout.extension_count, 0u);
  EXPECT_FALSE(split_base64_tail(m.content).has_value());
}

TEST(WireV1, ContentTailCutToMultipleOfFour) {
  Bytes raw(49);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string b64 = platform::codec::base64_standard(raw);
  ASSERT_EQ(b64.size(), 68u);
  ASSERT_TRUE(b64.ends_with("=="));

  Message m = minimal_message();
  // The space ends the run of base64 characters, which is "ab" plus 68, or 70 long. Only a
  // multiple of four can be decoded, so the last 68 are taken and "ab" stays in the prefix.
  m.content = "note ab" + b64;
  auto tail = split_base64_tail(m.content);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->prefix, "note ab");
  EXPECT_EQ(tail->bytes, raw);

  Bytes frame = encode_wire_v1(m).value();
  EXPECT_EQ(layout_of(frame).field11, "note ab");
  EXPECT_EQ(decode_wire_v1(frame).value().content, m.content);
}

TEST(WireV1, SplitBase64TailTable) {
  std::string b64_48 = platform::codec::base64_standard(Bytes(48, 0x11));
  struct Case {
    std::string content;
    std::optional<std::string> prefix;
  };
  // An absent prefix means that no tail may be split off, whereas an empty one means that the
  // whole content is the tail.
  const Case cases[] = {
      {"", std::nullopt},
      {b64_48, ""},
      {"hello " + b64_48, "hello "},
      {"xy" + b64_48, "xy"},         // run of 66 characters is cut back to 64
      {b64_48 + "!", std::nullopt},  // the run must end the content
      {b64_48.substr(0, 60) + "====", std::nullopt},
      {"\u00e9" + b64_48, "\u00e9"},
  };
  for (const auto& c : cases) {
    auto tail = split_base64_tail(c.content);
    ASSERT_EQ(tail.has_value(), c.prefix.has_value()) << c.content;
    if (tail) {
      EXPECT_EQ(tail->prefix, *c.prefix) << c.content;
    }
  }
}

// The extension block replaced by `extensions`, content emptied.
Bytes with_extensions(const Bytes& extensions) { return splice(kExtensions, 1, extensions); }

TEST(WireV1, Extensions) {
  // Two tag-1 extensions: only the first restores the content.
  auto twice = decode_wire_v1(with_extensions({0x02, 0x01, 0x03, 0x69, 0xB7, 0x1D, 0x01, 0x03, 0x00, 0x00, 0x00}));
  // The bytes 69 B7 1D are "abcd" in base64; the second extension would give "AAAA" and must not
  // replace or extend it.
  EXPECT_EQ(twice.value().content, "abcd");

  auto unknown = decode_wire_v1(with_extensions({0x01, 0x09, 0x02, 0xDE, 0xAD}));
  // The length lets the decoder step over the data of a tag it does not know, and the message is
  // the same as without the extension.
  EXPECT_EQ(unknown.value(), minimal_message());

  // A missing reply is written by leaving the extension out, so a JSON null inside it is an error
  // and not another way to say absent.
  Bytes null_reply = {0x01, 0x02, 0x04, 'n', 'u', 'l', 'l'};
  std::string error = decode_error(with_extensions(null_reply));
  EXPECT_TRUE(error.starts_with("Deserialization error: reply_context: ")) << error;

  std::string reply = R"({"sender":"d","text":"q"})";
  // The length is a varint, and the cast gives a correct one only below 128; the text here has 25
  // bytes.
  Bytes reply_extension = {0x01, 0x02, static_cast<std::uint8_t>(reply.size())};
  reply_extension.insert(reply_extension.end(), reply.begin(), reply.end());
  EXPECT_EQ(decode_wire_v1(with_extensions(reply_extension)).value().reply_context, testing::reply("d", "q"));
}

TEST(WireV1, EmbeddedJsonErrors) {
  std::string bad_media = R"({"mime_type":"a"})";
  Bytes media = {0x01, static_cast<std::uint8_t>(bad_media.size())};
  media.insert(media.end(), bad_media.begin(), bad_media.end());
  // The byte after the binary option is the media option: 01 for present, then a length and JSON
  // text. The error names the field that held the JSON.
  std::string error = decode_error(splice(kBinary + 1, 1, media));
  EXPECT_TRUE(error.starts_with("Deserialization error: media_metadata: ")) << error;

  std::string bad_forward = R"({"original_sender":"","original_message_id":"x"})";
  Bytes forward = {0x01, static_cast<std::uint8_t>(bad_forward.size())};
  forward.insert(forward.end(), bad_forward.begin(), bad_forward.end());
  // The forwarding option is the last byte before the extension count. The message ID "x" is no
  // UUID either, but the empty sender is what gets reported.
  error = decode_error(splice(kExtensions - 1, 1, forward));
  EXPECT_EQ(error, "Deserialization error: forwarded_from: Invalid user ID: User ID cannot be empty");
}

TEST(WireV1, IdentifierChecksAfterFields) {
  // The encoder writes identifiers without checking them, which is why these frames can be built
  // at all; the decoder refuses them. The error is the identifier's own kind instead of the
  // deserialization error that malformed bytes give. 257 is one byte over the limit.
  Message m = minimal_message();
  m.sender = std::string(257, 's');
  auto decoded = decode_wire_v1(encode_wire_v1(m).value());
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), CoreError::invalid_user_id("User ID exceeds the maximum length of 256 bytes (257 bytes)"));

  m = minimal_message();
  m.recipient = "..";
  EXPECT_EQ(decode_wire_v1(encode_wire_v1(m).value()).error().kind, CoreError::Kind::InvalidUserId);
  m = minimal_message();
  m.app_id = "a:b";
  EXPECT_EQ(decode_wire_v1(encode_wire_v1(m).value()).error().display(),
            "Invalid app ID: App ID contains invalid characters ('/', '\\', or ':')");
}

TEST(WireV1, FullMessageRoundTrip) {
  Message m = minimal_message();
  m.id = Uuid::v4();
  m.priority = MessagePriority::High;
  m.ttl = 255;
  m.hop_count = 3;
  m.timestamp = -1;
  m.lamport_clock = 9223372036854775807ULL;
  m.content_type = ContentType::VoiceNote;
  m.content = "h\u00e9llo";
  // Present but empty, like the zero duration, the empty metadata value and the empty key below:
  // each has to come back as present, not as missing.
  m.binary_content = Bytes{};
  m.media_metadata = testing::media("audio/ogg", "n.ogg", 1);
  m.media_metadata->duration_ms = 0;
  m.metadata = {{"z", ""}, {"", "empty key"}};
  m.requires_ack = false;
  m.reply_to_msg = Uuid::v4();
  m.forwarded_from = ForwardInfo{"orig", Uuid::v4(), -5, 4294967295u};
  m.reply_context = ReplyContext{"q", "quoted", 7, "photo", "image"};
  EXPECT_EQ(decode_wire_v1(encode_wire_v1(m).value()).value(), m);

  // The two members that never travel come back absent and false.
  Message with_local = m;
  with_local.transport_peer_id = "link-7";
  with_local.use_wire_v1 = true;
  // Equal bytes show that neither member reaches the frame, so setting them locally cannot change
  // what a peer receives.
  EXPECT_EQ(encode_wire_v1(with_local).value(), encode_wire_v1(m).value());
  EXPECT_EQ(decode_wire_v1(encode_wire_v1(with_local).value()).value(), m);
}

}  // namespace
}  // namespace velkor::core

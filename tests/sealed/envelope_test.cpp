/*
 * Covers the encrypted message envelope in its three forms: the little-endian binary layout, the
 * JSON object, and the prefixed text that carries either of them. One sample envelope and its
 * hand-written bytes serve as the reference for most cases, and small helpers assemble broken
 * inputs field by field. The refusal cases compare full error texts, which fixes the order in
 * which the decoder checks things as well as the checks themselves.
 */
#include "sealed/envelope.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/codec/base64.h"

namespace velkor::sealed {
namespace {

// Throws on a refused id, so a bad literal ends the test with the reason instead of dereferencing
// an error.
GroupId group(std::string_view text) {
  auto id = GroupId::create(text);
  if (!id) throw std::runtime_error(id.error().display());
  return *id;
}

// Epoch and timestamp have a different value in each byte, so a wrong byte order or two swapped
// fields cannot go unnoticed.
EncryptedMessage sample() {
  return EncryptedMessage{group("g1"), MlsMessageType::Commit, 0x0102030405060708, Bytes{0xAA, 0xBB}, "s",
                          0x1122334455667788};
}

// The sample's binary form, written out by hand.
const Bytes kSampleBytes = {
    0x02, 0x00, 0x00, 0x00, 'g',  '1',                                   // group id
    0x01, 0x00, 0x00, 0x00, 's',                                         // sender id
    0x02,                                                                // Commit
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,                      // epoch
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,                      // timestamp_ms
    0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB,                                  // ciphertext
};

// Builds length prefixes by hand, independent of the encoder: 4097 becomes 01 10 00 00.
Bytes u32_le(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// An input that unexpectedly decodes yields "decoded", which matches no error text, so the
// comparison fails instead of reading a missing error.
std::string decode_error(ByteView bytes) {
  auto decoded = EncryptedMessage::decode_binary(bytes);
  if (decoded) return "decoded";
  return decoded.error().display();
}

TEST(EnvelopeBinary, EncodesTheDocumentedLayout) {
  const Bytes encoded = sample().encode_binary();
  EXPECT_EQ(encoded, kSampleBytes);
  // The fixed part is 29 bytes: three four-byte lengths, one type byte and two eight-byte numbers.
  // The sample adds 2 group, 1 sender and 2 ciphertext bytes, 34 in all.
  EXPECT_EQ(encoded.size(), kEnvelopeFixedBytes + 2 + 1 + 2);
  auto decoded = EncryptedMessage::decode_binary(encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(*decoded, sample());
}

TEST(EnvelopeBinary, EveryMessageTypeAndEmptyFieldsRoundTrip) {
  for (std::uint8_t type = 0; type < 4; ++type) {
    // Sender and ciphertext are empty, but the group id is not, because an empty one is refused.
    // The epoch has all bits set to cover the full unsigned range.
    EncryptedMessage envelope{group("session:a:b"), static_cast<MlsMessageType>(type), ~std::uint64_t{0}, {}, "", 0};
    auto decoded = EncryptedMessage::decode_binary(envelope.encode_binary());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, envelope);
  }
}

TEST(EnvelopeBinary, EveryTruncationFailsWithTheFieldBeingRead) {
  // The bounds are the running ends of the fields in the sample: group length 4, group 6, sender
  // length 10, sender 11, type 12, both numbers 28, ciphertext length 32. A cut at n = 5 therefore
  // fails in the group bytes. Changing the sample means changing these bounds.
  auto expected_text = [](std::size_t n) -> std::string {
    if (n < 4) return "u32";
    if (n < 6) return "bytes";
    if (n < 10) return "u32";
    if (n < 11) return "bytes";
    if (n < 12) return "message_type";
    if (n < 28) return "u64";
    if (n < 32) return "u32";
    return "bytes";
  };
  for (std::size_t n = 0; n < kSampleBytes.size(); ++n) {
    EXPECT_EQ(decode_error(ByteView(kSampleBytes).first(n)),
              "Deserialization failed: unexpected end of data reading " + expected_text(n))
        << n;
  }
}

TEST(EnvelopeBinary, LimitsAreInclusive) {
  // G = 4096 and S = 4096 read back.
  EncryptedMessage largest{group(std::string(4096, 'g')), MlsMessageType::Application, 1, Bytes{1}, std::string(4096, 's'), 2};
  auto decoded = EncryptedMessage::decode_binary(largest.encode_binary());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, largest);

  // G = 4097 fails on the length alone, before any further byte is read.
  EXPECT_EQ(decode_error(u32_le(4097)), "Deserialization failed: group_id_len 4097 exceeds maximum 4096");
  // The largest length the prefix can hold must be reported as it is, not wrapped or read as
  // negative.
  EXPECT_EQ(decode_error(u32_le(0xFFFFFFFF)), "Deserialization failed: group_id_len 4294967295 exceeds maximum 4096");
  // A complete one-letter group id, so that the next length read is the sender's.
  const Bytes group_part = {0x01, 0x00, 0x00, 0x00, 'g'};
  EXPECT_EQ(decode_error(concat({group_part, u32_le(4097)})),
            "Deserialization failed: sender_len 4097 exceeds maximum 4096");

  // A ciphertext length of 134217728 passes the limit (and then lacks its bytes); one more does not.
  const Bytes head = concat({group_part, {0x00, 0x00, 0x00, 0x00, 0x00}, Bytes(16, 0)});
  // The five zero bytes in the head are an empty sender and message type 0, and the 16 after them
  // are epoch and timestamp, so this length lands on the ciphertext.
  EXPECT_EQ(decode_error(concat({head, u32_le(134217728)})), "Deserialization failed: unexpected end of data reading bytes");
  EXPECT_EQ(decode_error(concat({head, u32_le(134217729)})),
            "Deserialization failed: ciphertext_len 134217729 exceeds maximum 134217728");
}

TEST(EnvelopeBinary, FieldRefusals) {
  // Everything after the group id is well formed, which leaves the bad group bytes as the sole
  // reason for the refusal.
  const Bytes rest = concat({u32_le(1), {'s'}, {0x00}, Bytes(16, 0), u32_le(0)});
  EXPECT_EQ(decode_error(concat({u32_le(3), {'a', 0xFF, 'b'}, rest})),
            "Deserialization failed: invalid group_id UTF-8: invalid byte sequence at offset 1");
  // 0xC3 opens a two-byte sequence, but 0x28 cannot continue it, so the offset reported is that of
  // the opening byte, 0.
  EXPECT_EQ(decode_error(concat({u32_le(1), {'g'}, u32_le(2), {0xC3, 0x28}, {0x00}, Bytes(16, 0), u32_le(0)})),
            "Deserialization failed: invalid sender_id UTF-8: invalid byte sequence at offset 0");
  // 4 is the first value past the four known types; the other two have the top bit set and must
  // print as 128 and 255, not as negative numbers.
  for (std::uint8_t type : {4, 0x80, 0xFF}) {
    EXPECT_EQ(decode_error(concat({u32_le(1), {'g'}, u32_le(0), {type}, Bytes(16, 0), u32_le(0)})),
              "Deserialization failed: unknown message_type tag " + std::to_string(type));
  }
}

TEST(EnvelopeBinary, GroupIdIsValidatedLastAndTrailingBytesAreIgnored) {
  // The id "a::b" is valid UTF-8 and fails only on its empty middle segment, so the decoder gets
  // through all other fields before it refuses it.
  const Bytes bad_group = concat({u32_le(4), {'a', ':', ':', 'b'}, u32_le(1), {'s'}, {0x00}, Bytes(16, 0), u32_le(1), {7}});
  auto decoded = EncryptedMessage::decode_binary(bad_group);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind, SealedError::Kind::InvalidGroupId);
  EXPECT_EQ(decoded.error().display(), "Invalid group id: Group ID segment cannot be empty");
  // With the ciphertext cut short the length error wins over the group id.
  EXPECT_EQ(decode_error(ByteView(bad_group).first(bad_group.size() - 1)),
            "Deserialization failed: unexpected end of data reading bytes");

  // The decoder stops after the ciphertext; the four extra bytes change neither the result nor its
  // success.
  Bytes longer = kSampleBytes;
  longer.insert(longer.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  auto with_tail = EncryptedMessage::decode_binary(longer);
  ASSERT_TRUE(with_tail.has_value());
  EXPECT_EQ(*with_tail, sample());
}

TEST(EnvelopeBinary, HostileBytesFailCleanly) {
  // The fixed seed repeats the same inputs on each run with the same standard library, so a
  // failing round can be run again.
  std::mt19937 random(17);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    Bytes input = kSampleBytes;
    const int flips = 1 + round % 4;
    for (int i = 0; i < flips; ++i) input[random() % input.size()] = static_cast<std::uint8_t>(byte(random));
    // The new length is anywhere from 0 to 41 for the 34-byte sample, so an input may be cut
    // short, kept whole or padded with up to seven bytes.
    input.resize(random() % (input.size() + 8), 0x41);
    auto decoded = EncryptedMessage::decode_binary(input);
    if (decoded) {
      // Whatever decodes must encode back to the very bytes it was read from. Only the start of
      // the input is compared, since a padded input has a tail that the decoder ignores.
      const Bytes again = decoded->encode_binary();
      EXPECT_TRUE(std::equal(again.begin(), again.end(), input.begin())) << round;
    }
  }
}

TEST(EnvelopeJson, WritesMembersInOrder) {
  // Both numbers are above 2^53, so a writer or reader that went through a double would lose their
  // low digits. The ciphertext bytes 0xAA and 0xBB appear as the plain numbers 170 and 187.
  EXPECT_EQ(sample().to_json(),
            "{\"group_id\":\"g1\",\"message_type\":\"Commit\",\"epoch\":72623859790382856,\"ciphertext\":[170,187],"
            "\"sender_id\":\"s\",\"timestamp_ms\":1234605616436508552}");
  for (std::uint8_t type = 0; type < 4; ++type) {
    EncryptedMessage envelope = sample();
    envelope.message_type = static_cast<MlsMessageType>(type);
    auto read = EncryptedMessage::deserialize(envelope.to_json());
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, envelope);
  }
  EXPECT_EQ(message_type_name(MlsMessageType::Application), "Application");
  EXPECT_EQ(message_type_name(MlsMessageType::Welcome), "Welcome");
  EXPECT_EQ(message_type_name(MlsMessageType::Proposal), "Proposal");
}

TEST(EnvelopeJson, ReaderRules) {
  struct Case {
    std::string json;
    std::string outcome;  // "ok" or the error text
  };
  // Five of the six members, without braces or timestamp, so that a case can put members before or
  // after them or leave the timestamp missing.
  const std::string members =
      "\"group_id\":\"g1\",\"message_type\":\"Commit\",\"epoch\":72623859790382856,\"ciphertext\":[170,187],"
      "\"sender_id\":\"s\"";
  // Unknown members are skipped wherever they stand. The short objects lack several members, yet
  // the bad value is what gets reported: values are checked as they are read, before missing
  // members are looked for.
  const Case cases[] = {
      {"{" + members + ",\"timestamp_ms\":1234605616436508552,\"extra\":[1,2]}", "ok"},
      {"{\"x\":null," + members + ",\"timestamp_ms\":1234605616436508552}", "ok"},
      {"{" + members + "}", "missing field `timestamp_ms`"},
      {"{" + members + ",\"timestamp_ms\":1,\"epoch\":2}", "duplicate field `epoch`"},
      {"{\"group_id\":\"\",\"message_type\":\"Commit\"}", "Invalid group id: Group ID cannot be empty"},
      {"{\"message_type\":\"Other\"}",
       "unknown variant `Other`, expected one of `Application`, `Welcome`, `Commit`, `Proposal`"},
      {"{\"ciphertext\":[1,256]}", "invalid value: integer `256`, expected u8"},
      {"{\"ciphertext\":[1,-1]}", "invalid value: integer `-1`, expected u8"},
      {"{\"epoch\":-1}", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto read = EncryptedMessage::deserialize(c.json);
    if (c.outcome == "ok") {
      ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().display();
      EXPECT_EQ(*read, sample());
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error().display(), c.outcome) << c.json;
    }
  }
}

TEST(EnvelopeText, BothFormsBehindThePrefix) {
  const std::string json_content = envelope_content(sample(), EnvelopeForm::Json);
  EXPECT_EQ(json_content, "__MLS_ENC__" + sample().to_json());
  const std::string binary_content = envelope_content(sample(), EnvelopeForm::Binary);
  // The base64 text of the 34 sample bytes, including the two padding characters.
  EXPECT_EQ(binary_content, "__MLS_ENC__AgAAAGcxAQAAAHMCCAcGBQQDAgGId2ZVRDMiEQIAAACquw==");
  for (const std::string& content : {json_content, binary_content}) {
    ASSERT_TRUE(content.starts_with(kMlsEncPrefix));
    // The prefix has to be removed by the caller. The payload reader then tells the forms apart by
    // itself: JSON opens with a brace, which is no base64 character.
    auto decoded = decode_envelope_payload(std::string_view(content).substr(kMlsEncPrefix.size()));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, sample());
  }
}

TEST(EnvelopeText, PayloadRefusals) {
  // Exactly at the base64 limit the text is decoded (here: all-zero fields, so an empty group id).
  auto at_limit = decode_envelope_payload(std::string(kMaxEnvelopeBase64Chars, 'A'));
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error().display(), "Invalid group id: Group ID cannot be empty");
  // Four more characters keep the length a multiple of four, so the size is the only thing wrong
  // with this text.
  auto over = decode_envelope_payload(std::string(kMaxEnvelopeBase64Chars + 4, 'A'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "Deserialization failed: envelope base64 text is 1048580 characters, maximum is 1048576");

  auto bad_base64 = decode_envelope_payload("AgAAAGcx*");
  ASSERT_FALSE(bad_base64.has_value());
  EXPECT_EQ(bad_base64.error().kind, SealedError::Kind::Deserialization);
  // Unpadded base64 is not the standard form.
  auto unpadded = decode_envelope_payload("AgAAAGcxAQAAAHMCCAcGBQQDAgGId2ZVRDMiEQIAAACquw");
  // The same text as the binary form above without its two padding characters; it would decode to
  // the sample if padding were optional.
  ASSERT_FALSE(unpadded.has_value());
  EXPECT_EQ(unpadded.error().kind, SealedError::Kind::Deserialization);

  auto bad_json = decode_envelope_payload("{\"group_id\":");
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_EQ(bad_json.error().kind, SealedError::Kind::Deserialization);
  auto missing = decode_envelope_payload("{\"group_id\":\"g\"}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Deserialization failed: missing field `message_type`");
  // Three bytes are valid base64 but one too few for the first length, so the error comes from the
  // binary decoder.
  auto short_binary = decode_envelope_payload(platform::codec::base64_standard(Bytes{1, 0, 0}));
  ASSERT_FALSE(short_binary.has_value());
  EXPECT_EQ(short_binary.error().display(), "Deserialization failed: unexpected end of data reading u32");
}

}  // namespace
}  // namespace velkor::sealed

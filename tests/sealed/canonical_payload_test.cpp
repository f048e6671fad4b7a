/*
 * Pins the exact bytes of the canonical payloads: a bare tag, then fields behind four-byte
 * big-endian lengths. Expected bytes are spelled out by hand or built piece by piece, so a layout
 * change shows even when the builders still agree with each other. The cases go from the generic
 * builder to the two control versions and the gateway proof, and the last one checks that an
 * oversized field comes back as an error.
 */
#include "sealed/canonical_payload.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "core/message.h"
#include "platform/codec/hex.h"

namespace velkor::sealed {
namespace {

Bytes hex(std::string_view text) { return *platform::codec::hex_decode(text); }

// The nil UUID prints as 36 characters like any other, so payload lengths depend only on the
// arguments; a test that needs a real id overwrites it afterwards.
core::Message message(std::string sender, std::string recipient, std::string content, std::int64_t timestamp) {
  core::Message m;
  m.id = platform::codec::Uuid::nil();
  m.sender = std::move(sender);
  m.recipient = std::move(recipient);
  m.content = std::move(content);
  m.timestamp = timestamp;
  return m;
}

TEST(CanonicalPayload, TagThenBigEndianLengthPrefixedFields) {
  const std::uint8_t one = 1;
  auto payload = canonical_payload("tag", {ByteView(&one, 1), as_bytes(""), as_bytes("xyz")});
  ASSERT_TRUE(payload.has_value());
  // The tag carries no length: 746167 is "tag", then 00000001 01 for the one-byte field, a bare
  // zero length for the empty one, and 00000003 78797a for "xyz".
  EXPECT_EQ(*payload, hex("746167" "0000000101" "00000000" "0000000378797a"));
  auto no_fields = canonical_payload("only-tag", std::span<const ByteView>());
  ASSERT_TRUE(no_fields.has_value());
  EXPECT_EQ(*no_fields, Bytes(as_bytes("only-tag").begin(), as_bytes("only-tag").end()));
}

// Sender "a", the nil UUID, recipient "b", empty content: 14 + (4+1) + (4+36) + (4+1) + 4 = 68 bytes.
TEST(CanonicalPayload, ControlV1ByHand) {
  auto payload = control_payload_v1(message("a", "b", "", 1234));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->size(), 68u);
  EXPECT_EQ(*payload, hex("76656c6b6f722d6374726c2d7631"      // "velkor-ctrl-v1"
                          "0000000161"                        // "a"
                          "00000024"                          // 36
                          "30303030303030302d303030302d303030302d303030302d303030303030303030303030"
                          "0000000162"                        // "b"
                          "00000000"));                       // empty content
}

TEST(CanonicalPayload, ControlV2AddsTheTimestampInTwosComplement) {
  const auto v1 = control_payload_v1(message("a", "b", "", -2));
  const auto v2 = control_payload_v2(message("a", "b", "", -2));
  ASSERT_TRUE(v1.has_value() && v2.has_value());
  // The extra 12 bytes are a four-byte length holding 8 and the eight-byte timestamp.
  ASSERT_EQ(v2->size(), v1->size() + 12);
  EXPECT_EQ(Bytes(v2->begin(), v2->begin() + 14), Bytes(as_bytes("velkor-ctrl-v2").begin(), as_bytes("velkor-ctrl-v2").end()));
  // Both tags are 14 bytes long, so offset 14 starts the fields in either version.
  EXPECT_TRUE(std::equal(v1->begin() + 14, v1->end(), v2->begin() + 14));
  EXPECT_EQ(Bytes(v2->end() - 12, v2->end()), hex("00000008" "fffffffffffffffe"));
  // Eight different bytes show a swap at any position, which the repeated ff bytes of -2 would
  // hide.
  const auto positive = control_payload_v2(message("a", "b", "", 0x0102030405060708));
  ASSERT_TRUE(positive.has_value());
  EXPECT_EQ(Bytes(positive->end() - 8, positive->end()), hex("0102030405060708"));
}

TEST(CanonicalPayload, ControlFieldsAreTheMessageIdTextAndUtf8Bytes) {
  core::Message m = message("s\xC3\xA9", "r", "hello", 0);
  // Parsed from upper case, but the payload must hold the lower-case text.
  m.id = *platform::codec::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  auto payload = control_payload_v1(m);
  ASSERT_TRUE(payload.has_value());
  // Explicit lengths keep the embedded zero bytes: 7 is the four-byte prefix plus three bytes,
  // since the accented letter takes two. The \x24 piece stands alone because a hex escape would
  // swallow the digits that follow it.
  const std::string expected = std::string("velkor-ctrl-v1") + std::string("\0\0\0\3s\xC3\xA9", 7) +
                               std::string("\0\0\0\x24", 4) + "67e55044-10b1-426f-9247-bb680e5fe0c8" +
                               std::string("\0\0\0\1r", 5) + std::string("\0\0\0\5hello", 9);
  EXPECT_EQ(as_text(*payload), expected);
}

TEST(CanonicalPayload, GatewayProofAppendsTheChallengeRaw) {
  const Bytes challenge(32, 0xC5);
  auto payload = gateway_proof_payload("vel1abc", challenge);
  ASSERT_TRUE(payload.has_value());
  Bytes expected(as_bytes("velkor-gateway-addr-v1").begin(), as_bytes("velkor-gateway-addr-v1").end());
  // Only the address gets a length (7); the challenge follows without one.
  for (std::uint8_t b : hex("00000007")) expected.push_back(b);
  for (char c : std::string("vel1abc")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.insert(expected.end(), challenge.begin(), challenge.end());
  EXPECT_EQ(*payload, expected);
}

// A field of 2^32 bytes is refused from its length alone: the mapping is
// never touched, so it costs no memory.
TEST(CanonicalPayload, FieldBeyondTheLengthPrefixIsRefused) {
  // The first size that four length bytes cannot hold.
  const std::size_t size = std::size_t{1} << 32;
  void* mapping = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const ByteView huge(static_cast<const std::uint8_t*>(mapping), size);
  // The short field in front shows that later fields are checked too.
  auto payload = canonical_payload("t", {as_bytes("ok"), huge});
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error().kind, SealedError::Kind::FieldTooLarge);
  EXPECT_EQ(payload.error().byte_count, size);
  EXPECT_EQ(payload.error().display(), "Field too large for canonical payload length prefix: 4294967296 bytes");
  auto proof = gateway_proof_payload(as_text(huge), {});
  ASSERT_FALSE(proof.has_value());
  EXPECT_EQ(proof.error().kind, SealedError::Kind::FieldTooLarge);
  munmap(mapping, size);
}

}  // namespace
}  // namespace velkor::sealed

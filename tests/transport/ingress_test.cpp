/*
 * Follows bytes from a link to the inbound queue, and a message on its way out. Both push
 * functions check the size, decode JSON or the wire form and queue the message;
 * push_received_bytes_from also stamps the sending peer on it. Oversized input and an empty peer
 * id come back as errors, whereas undecodable bytes are logged and dropped with a success result.
 */
#include "transport/ingress.h"

#include <gtest/gtest.h>

#include "core/message_json.h"
#include "core/wire_v1.h"
#include "transport/transport_test_support.h"

namespace velkor::transport {
namespace {

using testing::message_to;
using testing::records_with;

Bytes json_of(const core::Message& m) { return *core::message_to_json(m); }

// The JSON form padded with trailing blanks to exactly `size` bytes.
Bytes padded_json(std::size_t size) {
  // The message's own JSON must be shorter than `size`, because resize would otherwise cut it off
  // and it would no longer decode. JSON allows blanks after the value, so the padding changes only
  // the length.
  Bytes bytes = json_of(message_to("bob"));
  bytes.resize(size, ' ');
  return bytes;
}

std::size_t queued(InboundQueue& queue) { return core::lock_or_recover(queue)->size(); }

TEST(Ingress, SizeLimitIsInclusive) {
  InboundQueue queue;
  ASSERT_TRUE(push_received_bytes(queue, padded_json(MAX_INGRESS_BYTES)));
  EXPECT_EQ(queued(queue), 1U);

  const auto refused = push_received_bytes(queue, padded_json(MAX_INGRESS_BYTES + 1));
  ASSERT_FALSE(refused);
  // The actual size comes first and the limit second: this input is one byte over.
  EXPECT_EQ(refused.error(), TransportError::too_large(1'048'577, 1'048'576));
  const auto refused_from = push_received_bytes_from(queue, padded_json(MAX_INGRESS_BYTES + 1), "p1");
  ASSERT_FALSE(refused_from);
  EXPECT_EQ(refused_from.error().kind(), TransportError::Kind::MessageTooLarge);
  EXPECT_EQ(queued(queue), 1U);
}

TEST(Ingress, UndecodableBytesAreDroppedWithAWarning) {
  platform::log::ScopedCapture capture;
  InboundQueue queue;
  for (std::string_view junk : {"not json", "\xF5\x01", ""}) {
    EXPECT_TRUE(push_received_bytes(queue, as_bytes(junk))) << junk;
    EXPECT_TRUE(push_received_bytes_from(queue, as_bytes(junk), "p1")) << junk;
  }
  EXPECT_EQ(queued(queue), 0U);
  const auto warnings = records_with(capture.sink(), "Error deserializing message, dropping bad data");
  // Three inputs through two entry points make six warnings, so empty input is reported too.
  ASSERT_EQ(warnings.size(), 6U);
  EXPECT_EQ(warnings[0].level, platform::log::Level::Warn);
  EXPECT_NE(testing::field_of(warnings[0], "error").find("Serialization error: Failed to deserialize message"),
            std::string::npos);
}

TEST(Ingress, BothFormsDecodeAndThePeerIsRecorded) {
  InboundQueue queue;
  core::Message m = message_to("bob", 7);
  ASSERT_TRUE(push_received_bytes(queue, json_of(m)));
  // The wire form goes in through the second call, so the two pops, in arrival order, cover both
  // encodings as well as an absent and a recorded peer.
  ASSERT_TRUE(push_received_bytes_from(queue, *core::encode_wire_v1(m), "p1"));
  auto first = pop_front(queue);
  auto second = pop_front(queue);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, m.id);
  EXPECT_EQ(first->transport_peer_id, std::nullopt);
  EXPECT_EQ(second->id, m.id);
  EXPECT_EQ(second->transport_peer_id, "p1");
  EXPECT_EQ(pop_front(queue), std::nullopt);
}

TEST(Ingress, EmptyPeerIdIsACoreError) {
  InboundQueue queue;
  // The message itself is valid, which leaves the empty peer id as the sole cause of the refusal.
  const auto refused = push_received_bytes_from(queue, json_of(message_to("bob")), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::Core);
  EXPECT_EQ(refused.error().display(), "Core error: Invalid message: transport_peer_id must not be empty");
  EXPECT_EQ(queued(queue), 0U);
}

TEST(SerializeForTransport, NeverCarriesMediaKeyMaterial) {
  core::Message m = message_to("bob");
  m.media_metadata = core::MediaMetadata{};
  m.media_metadata->mime_type = "image/png";
  m.media_metadata->file_name = "a.png";
  m.media_metadata->encryption_key = "KEY";
  m.media_metadata->iv = "IV";

  // Decoding each frame again shows that the key and IV are gone from both encodings while the
  // file name survives.
  for (bool wire : {false, true}) {
    m.use_wire_v1 = wire;
    const auto frame = serialize_for_transport(m);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[0] == core::kWireV1LeadByte, wire);
    const auto decoded = core::message_from_bytes(*frame);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->media_metadata);
    EXPECT_EQ(decoded->media_metadata->file_name, "a.png");
    EXPECT_EQ(decoded->media_metadata->encryption_key, std::nullopt);
    EXPECT_EQ(decoded->media_metadata->iv, std::nullopt);
    EXPECT_EQ(m.media_metadata->encryption_key, "KEY");  // the caller's copy keeps it
  }
  // With no media there is nothing to strip, so the frame must match the plain encoder byte for
  // byte.
  core::Message plain = message_to("bob");
  plain.use_wire_v1 = true;
  EXPECT_EQ(*serialize_for_transport(plain), *core::encode_wire_v1(plain));
  plain.use_wire_v1 = false;
  EXPECT_EQ(*serialize_for_transport(plain), json_of(plain));
}

}  // namespace
}  // namespace velkor::transport

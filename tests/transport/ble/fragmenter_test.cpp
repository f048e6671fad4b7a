#include <gtest/gtest.h>

#include "transport/ble/ble_fixture.h"

namespace velkor::transport::ble {
namespace {

using testing::BleFixture;
using testing::message_of_size;

struct Header {
  std::string id;
  std::uint16_t index;
  std::uint16_t count;
  std::size_t payload;
};

Header header_of(const Bytes& frame) {
  auto view = parse_fragment(frame);
  EXPECT_TRUE(view);
  return {std::string(view->message_id), view->index, view->count, view->payload.size()};
}

TEST(BleFragmenter, FrameLayoutIsExact) {
  const Bytes frame = encode_fragment("ab", 0x0102, 0x0304, as_bytes("xyz"));
  EXPECT_EQ(frame, (Bytes{0x56, 0x4B, 1, 2, 'a', 'b', 0x02, 0x01, 0x04, 0x03, 3, 0, 'x', 'y', 'z'}));
}

TEST(BleFragmenter, DefaultSizeCarries139PayloadBytes) {
  BleFixture f;
  const auto one = f.link.fragment_message("p1", message_of_size(139));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1U);
  EXPECT_EQ((*one)[0].size(), 185U);
  const Header h = header_of((*one)[0]);
  EXPECT_EQ(h.id.size(), 36U);
  EXPECT_EQ(h.index, 0);
  EXPECT_EQ(h.count, 1);
  EXPECT_EQ(h.payload, 139U);

  const auto two = f.link.fragment_message("p1", message_of_size(140, "p1", 2));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2U);
  EXPECT_EQ(header_of((*two)[0]).payload, 139U);
  EXPECT_EQ(header_of((*two)[1]).payload, 1U);
  EXPECT_EQ((*two)[1].size(), 47U);
}

TEST(BleFragmenter, FragmentsJoinBackToTheEncoding) {
  BleFixture f;
  for (bool wire : {false, true}) {
    core::Message m = message_of_size(5000, "p1", wire ? 2 : 1);
    m.use_wire_v1 = wire;
    const Bytes encoding = *serialize_for_transport(m);
    const auto frames = f.link.fragment_message("p1", m);
    ASSERT_TRUE(frames);
    Bytes joined;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const Header h = header_of((*frames)[i]);
      EXPECT_EQ(h.id, m.id.to_string());
      EXPECT_EQ(h.index, i);
      EXPECT_EQ(h.count, frames->size());
      auto view = parse_fragment((*frames)[i]);
      joined.insert(joined.end(), view->payload.begin(), view->payload.end());
    }
    EXPECT_EQ(joined, encoding);
  }
}

TEST(BleFragmenter, FragmentCountLimit) {
  BleFixture f;
  EXPECT_EQ(f.link.fragment_message("p1", message_of_size(512 * 139, "p1", 1))->size(), 512U);
  const auto refused = f.link.fragment_message("p1", message_of_size(512 * 139 + 1, "p1", 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TransportError::other("Message would require too many BLE fragments"));

  f.link.set_peer_mtu("p1", 512);
  EXPECT_EQ(f.link.fragment_message("p1", message_of_size(512 * 466, "p1", 3))->size(), 512U);
  EXPECT_FALSE(f.link.fragment_message("p1", message_of_size(512 * 466 + 1, "p1", 4)));
}

TEST(BleFragmenter, StoredSizeIsTheWholeFrame) {
  BleFixture f;
  f.link.set_peer_mtu("p1", 200);
  const auto frames = f.link.fragment_message("p1", message_of_size(1000));
  ASSERT_TRUE(frames);
  for (const Bytes& frame : *frames) EXPECT_LE(frame.size(), 200U);
  EXPECT_EQ(header_of(frames->front()).payload, 154U);
  EXPECT_EQ(f.link.fragment_fallback_count(), 0U);
}

TEST(BleFragmenter, FallbackCountedOncePerMessageForConnectedPeers) {
  BleFixture f;
  f.connect("p1");
  ASSERT_EQ(f.link.fragment_message("p1", message_of_size(1000))->size(), 8U);
  EXPECT_EQ(f.link.fragment_fallback_count(), 1U);
  ASSERT_TRUE(f.link.fragment_message("stranger", message_of_size(1000)));
  EXPECT_EQ(f.link.fragment_fallback_count(), 1U);
}

TEST(BleFragmenter, KeyMaterialNeverLeaves) {
  BleFixture f;
  core::Message m = message_of_size(300);
  m.media_metadata = core::MediaMetadata{};
  m.media_metadata->encryption_key = "SECRET";
  const auto frames = f.link.fragment_message("p1", m);
  ASSERT_TRUE(frames);
  Bytes joined;
  for (const Bytes& frame : *frames) {
    auto view = parse_fragment(frame);
    joined.insert(joined.end(), view->payload.begin(), view->payload.end());
  }
  EXPECT_EQ(as_text(joined).find("SECRET"), std::string_view::npos);
}

}  // namespace
}  // namespace velkor::transport::ble

/*
 * Exercises the Wi-Fi Direct link without a radio: the test plays the platform, setting the
 * status, adding peers, feeding in received bytes and taking out frames to send. A send needs an
 * available link and a connected peer, and then puts an encoded frame in a queue that
 * get_next_message empties. Received bytes are decoded and wait for receive. Both directions share
 * the link's status, and leaving Available clears what is waiting in them.
 */
#include "transport/wifi_direct/wifi_direct_transport.h"

#include <gtest/gtest.h>

#include "core/message_json.h"
#include "core/wire_v1.h"
#include "transport/transport_test_support.h"

namespace velkor::transport::wifi_direct {
namespace {

using transport::testing::message_to;
using transport::testing::records_with;

struct WifiFixture {
  // The clock must stay declared before the link, since members are initialised in order and the
  // link is built from it.
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  WifiDirectTransport link{clock};
};

// start succeeds but does not make the link available; that takes a set_status call. Until then
// both ways of sending fail with the same error.
TEST(WifiDirectLink, StartLeavesItUnavailable) {
  WifiFixture f;
  EXPECT_EQ(f.link.status(), TransportStatus::Unavailable);
  ASSERT_TRUE(f.link.start());
  EXPECT_EQ(f.link.status(), TransportStatus::Unavailable);
  const auto refused = f.link.send(message_to("p1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Transport not available: Wi-Fi Direct transport is not available");
  EXPECT_EQ(f.link.send_to_peer("p1", message_to("p1")).error(), refused.error());
  EXPECT_EQ(f.link.config().device_name, "VelkorDevice");
}

// Available with no peer is reported as Connecting, and adding the first peer is enough to turn it
// into Available without another set_status.
TEST(WifiDirectLink, AvailableWithoutPeersIsConnecting) {
  WifiFixture f;
  f.link.set_status(TransportStatus::Available);
  EXPECT_EQ(f.link.status(), TransportStatus::Connecting);
  const auto refused = f.link.send(message_to("p1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TransportError::peer_not_reachable("peer stream: no stream has proved p1"));
  // The peer argument decides here, not the recipient: the error names p2 although the message is
  // for p1.
  EXPECT_EQ(f.link.send_to_peer("p2", message_to("p1")).error(),
            TransportError::peer_not_reachable("Wi-Fi Direct: p2 is not a connected peer"));
  f.link.add_peer("p1");
  EXPECT_EQ(f.link.status(), TransportStatus::Available);
  EXPECT_TRUE(f.link.send(message_to("p1")));
}

// Peers added while the link is unavailable are remembered but hidden until it becomes available.
// Adding p1 twice keeps one entry, and removing an absent peer returns false.
TEST(WifiDirectLink, PeersAreListedOnlyWhileAvailable) {
  WifiFixture f;
  f.link.add_peer("p1");
  f.link.add_peer("p1");
  f.link.add_peer("p2");
  EXPECT_TRUE(f.link.connected_peers().empty());
  EXPECT_EQ(f.link.connected_peer_count(), 0U);
  f.link.set_status(TransportStatus::Available);
  EXPECT_EQ(f.link.connected_peers(), (std::vector<ConnectedPeer>{{"p1", std::nullopt}, {"p2", std::nullopt}}));
  EXPECT_EQ(f.link.connected_peer_count(), 2U);
  EXPECT_TRUE(f.link.remove_peer("p2"));
  EXPECT_FALSE(f.link.remove_peer("p2"));
  EXPECT_EQ(f.link.connected_peers().size(), 1U);
  EXPECT_EQ(f.link.connected_peer_count(), 1U);
}

// Congestion is the queue length divided by 20, so three messages give 0.15. Both figures are set
// when a message is queued, and taking frames out leaves them as they were.
TEST(WifiDirectLink, QueueFiguresChangeOnlyWhenQueueing) {
  WifiFixture f;
  f.link.set_status(TransportStatus::Available);
  f.link.add_peer("p1");
  f.link.add_peer("p2");
  int notified = 0;
  f.link.set_on_messages_available([&notified] { ++notified; });
  ASSERT_TRUE(f.link.send(message_to("p1", 1)));
  ASSERT_TRUE(f.link.send_to_peer("p2", message_to("bob", 2)));
  ASSERT_TRUE(f.link.send(message_to("p1", 3)));
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(f.link.metrics().queued_messages, 3U);
  EXPECT_FLOAT_EQ(f.link.metrics().congestion, 0.15F);

  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    auto frame = f.link.get_next_message();
    ASSERT_TRUE(frame && frame->has_value());
    keys.push_back((*frame)->key);
    EXPECT_EQ((*frame)->bytes, *core::message_to_json(message_to(i == 1 ? "bob" : "p1", static_cast<std::uint8_t>(i + 1))));
  }
  // The key is the peer that the frame goes to, so the second is p2 although that message is
  // addressed to bob.
  EXPECT_EQ(keys, (std::vector<std::string>{"p1", "p2", "p1"}));
  EXPECT_EQ(f.link.get_next_message(), std::nullopt);
  EXPECT_EQ(f.link.metrics().queued_messages, 3U);
  EXPECT_FLOAT_EQ(f.link.metrics().congestion, 0.15F);

  // The queue was empty, so this send brings the count to 1. The 25 that follow make 26, and 26 /
  // 20 is capped at 1.0.
  ASSERT_TRUE(f.link.send(message_to("p1")));
  EXPECT_EQ(f.link.metrics().queued_messages, 1U);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(f.link.send(message_to("p1")));
  EXPECT_FLOAT_EQ(f.link.metrics().congestion, 1.0F);
}

// The message's own flag selects the wire format, recognised by its lead byte, instead of JSON.
// The iv is removed before encoding, while the rest of the media metadata object still arrives.
TEST(WifiDirectLink, WireFlagAndKeyMaterial) {
  WifiFixture f;
  f.link.set_status(TransportStatus::Available);
  f.link.add_peer("p1");
  core::Message m = message_to("p1");
  m.use_wire_v1 = true;
  m.media_metadata = core::MediaMetadata{};
  m.media_metadata->iv = "IV";
  ASSERT_TRUE(f.link.send(m));
  auto frame = f.link.get_next_message();
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_EQ((*frame)->bytes.front(), core::kWireV1LeadByte);
  EXPECT_EQ(core::message_from_bytes((*frame)->bytes)->media_metadata->iv, std::nullopt);
}

TEST(WifiDirectLink, LeavingAvailableResetsOnce) {
  WifiFixture f;
  f.link.set_status(TransportStatus::Available);
  f.link.add_peer("p1");
  ASSERT_TRUE(f.link.send(message_to("p1")));
  ASSERT_TRUE(f.link.on_data_received(*core::message_to_json(message_to("me"))));
  f.link.set_status(TransportStatus::Disconnected);
  EXPECT_EQ(f.link.status(), TransportStatus::Disconnected);
  EXPECT_EQ(f.link.get_next_message(), std::nullopt);
  EXPECT_EQ(f.link.receive(), std::nullopt);
  EXPECT_EQ(f.link.metrics().queued_messages, 0U);
  EXPECT_EQ(f.link.metrics().congestion, 0.0F);

  f.link.add_peer("p1");
  f.link.set_status(TransportStatus::Error);  // not from Available: nothing reset
  f.link.set_status(TransportStatus::Available);
  EXPECT_EQ(f.link.connected_peers().size(), 1U);
  // stop also forgets the peers, which is why the link reads as Connecting when it is made
  // available again.
  ASSERT_TRUE(f.link.stop());
  EXPECT_EQ(f.link.status(), TransportStatus::Disconnected);
  f.link.set_status(TransportStatus::Available);
  EXPECT_EQ(f.link.status(), TransportStatus::Connecting);
}

// Receiving works even though this link was never made available. The peer id given with the bytes
// ends up on the message, while undecodable bytes are accepted and dropped without an error.
TEST(WifiDirectLink, IngressAndDefaults) {
  platform::log::ScopedCapture capture;
  WifiFixture f;
  ASSERT_TRUE(f.link.on_data_received_from(*core::message_to_json(message_to("me", 4)), "p1"));
  auto received = f.link.receive();
  ASSERT_TRUE(received && received->has_value());
  EXPECT_EQ((*received)->transport_peer_id, "p1");
  EXPECT_TRUE(f.link.on_data_received(as_bytes("garbage")));
  EXPECT_EQ(f.link.receive(), std::nullopt);
  EXPECT_EQ(f.link.on_fragment_received(as_bytes("x")).error().display(),
            "wifiDirect transport does not reassemble fragments; use on_data_received instead");

  // Clears whatever the calls above logged, so that records 0 and 1 belong to the two calls below.
  capture.sink().clear();
  f.link.confirm_sent("m1");
  f.link.set_peer_mtu("p1", 300);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].level, platform::log::Level::Debug);
  EXPECT_EQ(records[0].message, "confirm_sent: transport has no confirmation loop; ignoring");
  EXPECT_EQ(records[1].level, platform::log::Level::Warn);
  EXPECT_EQ(f.link.get_next_fragment(), std::nullopt);
}

}  // namespace
}  // namespace velkor::transport::wifi_direct

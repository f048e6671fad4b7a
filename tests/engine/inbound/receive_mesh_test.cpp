// Two engines on the in-process mesh: a plaintext message crosses BLE in
// several fragments, is delivered once, and its acknowledgement settles it
// at the sender.
#include <gtest/gtest.h>

#include "delivery/outbox.h"
#include "reliability/ack_manager.h"
#include "engine/support/test_mesh.h"

namespace velkor::engine::testing {
namespace {

// Each test starts with the two nodes linked over BLE. Both engines run in the same process and
// share the mesh clock, so nothing here waits for real time.
class ReceiveMeshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mesh.add_node("alice");
    mesh.add_node("bob");
    mesh.link_ble("alice", "bob");
  }

  // A failed send is recorded with EXPECT because ASSERT cannot be used in a function that returns
  // a value. The test then goes on with an empty id, so its later checks are likely to fail as
  // well.
  platform::codec::Uuid send(std::string_view from, std::string_view to, std::string text) {
    auto sent = mesh.node(from).engine->send_message_core(to, std::move(text), {});
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().display());
    return sent ? *sent : platform::codec::Uuid{};
  }

  TestMesh mesh;
};

TEST_F(ReceiveMeshTest, MessageCrossesBleOnceAndItsAcknowledgementSettlesIt) {
  const std::string text(200, 'x');
  const platform::codec::Uuid id = send("alice", "bob", text);
  mesh.settle();

  MeshNode& alice = mesh.node("alice");
  MeshNode& bob = mesh.node("bob");
  // The count covers both directions, so the fragments of bob's acknowledgement are included along
  // with those of the 200-character message.
  EXPECT_GE(mesh.ble_fragments_moved(), 3U);
  ASSERT_EQ(bob.delivered.size(), 1U);
  EXPECT_EQ(bob.delivered[0].id, id);
  EXPECT_EQ(bob.delivered[0].content, text);
  ASSERT_EQ(bob.count("protocol.message.received"), 1U);
  const auto* received = bob.first<ProtocolEvent::MessageReceived>();
  EXPECT_EQ(received->sender, "alice");
  EXPECT_EQ(received->transport, "ble");
  EXPECT_FALSE(received->encrypted);

  ASSERT_EQ(alice.count("protocol.message.delivered"), 1U);
  const auto* delivered = alice.first<ProtocolEvent::MessageDelivered>();
  EXPECT_EQ(delivered->message_id, id.to_string());
  // Zero hops, as the message went straight from alice to bob with no node between them.
  EXPECT_EQ(delivered->hop_count, 0);
  EXPECT_EQ(delivered->transport, "ble");
  // The sender tracks an unsettled message in two places, the acknowledgement manager and the
  // outbox, and the acknowledgement has to clear both. An entry left in either would keep a
  // delivered message alive.
  EXPECT_FALSE(alice.engine->ack_manager().is_pending(id));
  EXPECT_EQ(alice.engine->outbox().find(id), nullptr);
  EXPECT_EQ(mesh.lost_frames(), 0U);
}

TEST_F(ReceiveMeshTest, ResentCopyIsAcknowledgedAgainButNotDelivered) {
  send("alice", "bob", "hello");
  mesh.settle();
  MeshNode& bob = mesh.node("bob");
  ASSERT_EQ(bob.delivered.size(), 1U);
  // This is a full copy with the original id, which is what lets bob recognise the injected frame
  // as a duplicate.
  const core::Message copy = bob.delivered[0];

  // A resend comes once the acknowledgement wait is over.
  mesh.clock().advance_secs(11);
  mesh.inject_ble("bob", "alice", copy);
  mesh.receive_all();
  // The only frame bob sends now is the repeated acknowledgement.
  const std::size_t fragments_before = mesh.ble_fragments_moved();
  // Bob has already processed the copy, so his repeated acknowledgement is waiting to be moved.
  // The fragment count was read just before this call, so its growth below belongs to this step.
  EXPECT_GT(mesh.route(), 0U);
  EXPECT_GT(mesh.ble_fragments_moved(), fragments_before);
  mesh.settle();
  EXPECT_EQ(bob.delivered.size(), 1U);
  EXPECT_EQ(bob.count("protocol.message.received"), 1U);
  // Already settled at alice: no second delivered event.
  EXPECT_EQ(mesh.node("alice").count("protocol.message.delivered"), 1U);
}

TEST_F(ReceiveMeshTest, BlockedSendersFrameIsNeitherAcknowledgedNorDelivered) {
  MeshNode& bob = mesh.node("bob");
  ASSERT_TRUE(bob.engine->block_user("alice"));
  // The clock is compared with its earlier value rather than with a fixed number, so the check
  // holds whatever bob's engine did while starting up.
  const std::uint64_t clock_before = bob.engine->lamport_clock();
  const platform::codec::Uuid id = send("alice", "bob", "hello");
  mesh.settle();

  EXPECT_TRUE(bob.delivered.empty());
  EXPECT_EQ(bob.count("protocol.message.received"), 0U);
  EXPECT_EQ(bob.engine->lamport_clock(), clock_before);
  EXPECT_EQ(mesh.node("alice").count("protocol.message.delivered"), 0U);
  // Alice is not told that she is blocked. From her side the message simply remains unacknowledged
  // and still pending.
  EXPECT_TRUE(mesh.node("alice").engine->ack_manager().is_pending(id));
}

TEST_F(ReceiveMeshTest, WifiDirectMessageIsDeliveredAndAcknowledgedOverWifi) {
  // The BLE link from the fixture stays in place, so the pair now has two links, and the message
  // must still arrive just once.
  mesh.link_wifi("alice", "bob");
  const platform::codec::Uuid id = send("alice", "bob", "over the air");
  mesh.settle();
  ASSERT_EQ(mesh.node("bob").delivered.size(), 1U);
  EXPECT_EQ(mesh.node("bob").delivered[0].id, id);
  EXPECT_EQ(mesh.node("alice").count("protocol.message.delivered"), 1U);
}

// This test does not use the fixture, because its BLE link would offer a second way across. Here
// the nodes share no direct link, so the relay has to carry both the message and its
// acknowledgement.
TEST(ReceiveMeshInternet, MessageAndAcknowledgementCrossTheInternetRelay) {
  TestMesh mesh;
  for (const char* name : {"alice", "bob"}) {
    // The internet link has to be marked available on both nodes: alice needs it to send the
    // message and bob to return the acknowledgement.
    mesh.add_node(name).internet->set_status(transport::TransportStatus::Available);
  }
  auto sent = mesh.node("alice").engine->send_message_core("bob", "via the relay", {});
  ASSERT_TRUE(sent.has_value());
  mesh.settle();
  ASSERT_EQ(mesh.node("bob").delivered.size(), 1U);
  EXPECT_EQ(mesh.node("bob").first<ProtocolEvent::MessageReceived>()->transport, "internet");
  ASSERT_EQ(mesh.node("alice").count("protocol.message.delivered"), 1U);
  EXPECT_EQ(mesh.node("alice").first<ProtocolEvent::MessageDelivered>()->transport, "internet");
  EXPECT_EQ(mesh.lost_frames(), 0U);
}

TEST_F(ReceiveMeshTest, UnsignedTypingIndicatorIsRefusedAndLeftUnacknowledged) {
  MeshNode& alice = mesh.node("alice");
  MeshNode& bob = mesh.node("bob");
  // Sending succeeds on bob's side even though the frame is unsigned. The refusal happens at
  // alice, so bob's result tells him nothing about it.
  auto sent = bob.engine->send_typing_indicator("alice", "conversation-1", true);
  ASSERT_TRUE(sent.has_value());
  mesh.settle();

  EXPECT_EQ(alice.count("protocol.typing.received"), 0U);
  // The refusal shows up as a security warning that names bob, and no typing event reaches the
  // application.
  ASSERT_EQ(alice.count("protocol.security.warning"), 1U);
  const auto* warning = alice.first<ProtocolEvent::SecurityWarning>();
  EXPECT_EQ(warning->peer_id, "bob");
  EXPECT_EQ(warning->reason_code, protocol::SecurityWarningCode::UnsignedControlRejected);
  EXPECT_TRUE(alice.delivered.empty());
  // Refused frames are not acknowledged: bob still waits.
  EXPECT_TRUE(bob.engine->ack_manager().is_pending(*sent));
  EXPECT_EQ(bob.count("protocol.message.delivered"), 0U);
}

}  // namespace
}  // namespace velkor::engine::testing

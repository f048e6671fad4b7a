// The receive core's order of rules, driven through a real Wi-Fi Direct
// link of the test mesh: bob's frames are handed to alice's link directly.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/outbound_fixture.h"
#include "engine/support/signed_frames.h"
#include "engine/support/test_mesh.h"
#include "reliability/deduplicator.h"

namespace velkor::engine::testing {
namespace {

// The tests put frames on alice's link and then run her engine by hand, so each step of the
// receive path can be checked before the next. The capture comes before the mesh so that it also
// covers the building of the nodes.
class ReceiveCoreTest : public ::testing::Test {
 protected:
  explicit ReceiveCoreTest(EngineConfig alice_config = mesh_config("alice")) {
    mesh.add_node("alice", std::move(alice_config));
    mesh.add_node("bob");
    mesh.link_wifi("alice", "bob");
  }

  // The sender is a parameter because it can differ from the peer whose link carries the frame;
  // the forgery test relies on that. Tests of a resend inject the same message object again
  // instead of building a second one.
  core::Message from_bob(std::string content, std::string recipient = "alice", std::string sender = "bob") {
    return core::Message::build(
        core::Message::builder(std::move(sender), std::move(recipient), "chat").content(std::move(content)));
  }
  MeshNode& alice() { return mesh.node("alice"); }
  // Frames alice sent back (acknowledgements) that reached bob's link.
  std::size_t frames_from_alice() { return mesh.route(); }

  platform::log::ScopedCapture capture;
  TestMesh mesh;
};

TEST_F(ReceiveCoreTest, TheReadyQueueIsServedFirstWithoutTouchingTheLinks) {
  // The link's frame is queued first, yet the replayed one is returned first, so the result does
  // not come from order of arrival.
  mesh.inject_wifi("alice", "bob", from_bob("from the link"));
  core::Message ready = from_bob("replayed");
  alice().engine->push_ready_message(ready);

  auto first = alice().engine->receive_message_core();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->content, "replayed");
  // Still zero after the first call: the replay raises no received event of its own, and the frame
  // on the link has not been read yet.
  EXPECT_EQ(alice().count("protocol.message.received"), 0U);
  auto second = alice().engine->receive_message_core();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->content, "from the link");
  EXPECT_FALSE(alice().engine->receive_message_core().has_value());
}

TEST_F(ReceiveCoreTest, AddressingForgeryAndForeignFrames) {
  // The arguments are content, recipient, sender. This frame names alice as its sender while
  // coming from bob's link and going to carol, which counts as a forgery. The next one is merely
  // addressed to someone else and is dropped without that log line.
  mesh.inject_wifi("alice", "bob", from_bob("forged", "carol", "alice"));
  mesh.inject_wifi("alice", "bob", from_bob("for carol", "carol", "bob"));
  mesh.receive_all();
  EXPECT_TRUE(alice().delivered.empty());
  EXPECT_EQ(count_logs(capture.sink(), "Dropping inbound frame forging our own origin"), 1U);
  EXPECT_EQ(frames_from_alice(), 0U);  // foreign frames are never acknowledged

  // A frame from alice to alice is delivered even though it came through bob's link: the forgery
  // rule covers frames addressed to others.
  mesh.inject_wifi("alice", "bob", from_bob("to myself", "alice", "alice"));
  mesh.receive_all();
  ASSERT_EQ(alice().delivered.size(), 1U);
  EXPECT_EQ(alice().delivered[0].content, "to myself");
}

TEST_F(ReceiveCoreTest, AcknowledgementFramesAreNeitherDeliveredNorAcknowledged) {
  core::Message ack = from_bob("");
  ack.metadata["ack_for"] = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Asking for an acknowledgement makes the test stricter: the "ack_for" entry has to win over
  // this flag, or two nodes could acknowledge each other's acknowledgements without end.
  ack.requires_ack = true;
  mesh.inject_wifi("alice", "bob", ack);
  mesh.inject_wifi("alice", "bob", ack);  // and never deduplicated
  mesh.receive_all();
  EXPECT_TRUE(alice().delivered.empty());
  EXPECT_EQ(frames_from_alice(), 0U);
  EXPECT_FALSE(alice().engine->deduplicator().contains(reliability::SeenKey::of(ack)));
}

// The block check has to come before the clock update and the duplicate record. Otherwise a
// blocked peer could push the clock forward, and its frames would count as seen after it is
// unblocked.
TEST_F(ReceiveCoreTest, ABlockedSenderNeverMovesTheClock) {
  ASSERT_TRUE(alice().engine->block_user("bob"));
  core::Message ahead = from_bob("ahead");
  ahead.lamport_clock = 1'000'000;
  mesh.inject_wifi("alice", "bob", ahead);
  mesh.inject_wifi("alice", "bob", ahead);  // never recorded as seen, so dropped again
  mesh.receive_all();
  EXPECT_EQ(alice().engine->lamport_clock(), 0U);
  EXPECT_TRUE(alice().delivered.empty());
  EXPECT_EQ(frames_from_alice(), 0U);
  EXPECT_EQ(count_logs(capture.sink(), "Dropping message from blocked user"), 2U);
  EXPECT_FALSE(alice().engine->deduplicator().contains(reliability::SeenKey::of(ahead)));

  ASSERT_TRUE(alice().engine->unblock_user("bob"));
  core::Message later = from_bob("later");
  later.lamport_clock = 1000;
  mesh.inject_wifi("alice", "bob", later);
  mesh.receive_all();
  // The clock becomes the larger of its own value and the received one, plus one: max(0, 1000) +
  // 1. Had the blocked frame counted, the result would be above 1,000,000.
  EXPECT_EQ(alice().engine->lamport_clock(), 1001U);
  EXPECT_EQ(alice().delivered.size(), 1U);
}

// Each route() call reports the frames moved by that call, so the counts 1, 1 and 0 belong to the
// three copies. The last shows that the block check comes before the duplicate check, since a
// known message would otherwise be acknowledged again.
TEST_F(ReceiveCoreTest, ADuplicateIsAcknowledgedAgainUnlessItsSenderIsNowBlocked) {
  const core::Message first = from_bob("once");
  mesh.inject_wifi("alice", "bob", first);
  mesh.receive_all();
  ASSERT_EQ(alice().delivered.size(), 1U);
  EXPECT_EQ(frames_from_alice(), 1U);

  mesh.inject_wifi("alice", "bob", first);
  mesh.receive_all();
  EXPECT_EQ(alice().delivered.size(), 1U);
  EXPECT_EQ(frames_from_alice(), 1U);

  ASSERT_TRUE(alice().engine->block_user("bob"));
  mesh.inject_wifi("alice", "bob", first);
  mesh.receive_all();
  EXPECT_EQ(alice().delivered.size(), 1U);
  EXPECT_EQ(frames_from_alice(), 0U);
}

// The link's notifier fails while the acknowledgement is queued: the
// message reaches the application anyway and stays accepted, so the resend
// is only acknowledged again.
TEST_F(ReceiveCoreTest, AFailingLinkNotifierLosesNoAcknowledgedMessage) {
  alice().wifi->set_on_messages_available([] { throw std::runtime_error("notifier failed"); });
  const core::Message first = from_bob("once");
  // Both copies must leave the same totals: one delivery and one event overall, and one
  // acknowledgement moved per copy. The first acknowledgement is moved even though the notifier
  // threw.
  for (int copy = 0; copy < 2; ++copy) {
    mesh.inject_wifi("alice", "bob", first);
    mesh.receive_all();
    ASSERT_EQ(alice().delivered.size(), 1U);
    EXPECT_EQ(alice().count("protocol.message.received"), 1U);
    EXPECT_EQ(frames_from_alice(), 1U);
  }
  EXPECT_EQ(count_logs(capture.sink(), "Failed to send delivery ACK"), 1U);
  EXPECT_EQ(count_logs(capture.sink(), "Dropped an inbound frame after an internal fault"), 0U);
}

// An undecodable chunk is dropped for good: never returned, acknowledged
// and remembered, so a resend of it is not judged again.
TEST_F(ReceiveCoreTest, AnUndecodableFileChunkIsNeverReturnedButAcknowledged) {
  // The message is marked as a file chunk but carries no chunk metadata and just plain text, so it
  // cannot be decoded as one.
  core::Message chunk = from_bob("chunk");
  chunk.content_type = core::ContentType::FileChunk;
  mesh.inject_wifi("alice", "bob", chunk);
  mesh.receive_all();
  EXPECT_TRUE(alice().delivered.empty());
  EXPECT_EQ(frames_from_alice(), 1U);
  EXPECT_TRUE(alice().engine->deduplicator().contains(reliability::SeenKey::of(chunk)));
}

TEST_F(ReceiveCoreTest, AControlMessageIsConsumedAndAcknowledged) {
  core::Message presence = signed_control_frame(R"(__PRESENCE__{"status":"online","timestamp_ms":1})", "alice",
                                                mesh.clock().now_unix_millis());
  auto bytes = transport::serialize_for_transport(presence);
  ASSERT_TRUE(bytes.has_value());
  mesh.link_wifi("alice", "bob");
  // The helper picks the frame's sender, which need not be bob, so that sender is made a peer of
  // the link before its bytes are handed in.
  alice().wifi->add_peer(presence.sender);
  ASSERT_TRUE(alice().wifi->on_data_received_from(*bytes, presence.sender).has_value());
  mesh.receive_all();
  EXPECT_TRUE(alice().delivered.empty());
  EXPECT_EQ(alice().count("protocol.presence.updated"), 1U);
  // The acknowledgement is taken straight from alice's link instead of being routed, so that its
  // addressee can be compared with the presence sender. The outer check covers a failed read, the
  // inner one an empty queue.
  auto ack = alice().wifi->get_next_message();
  ASSERT_TRUE(ack.has_value() && ack->has_value());
  EXPECT_EQ((*ack)->key, presence.sender);
}

struct PolicyCase {
  std::string name;
  bool enabled;
  bool required;
  bool delivered;
};

// Plaintext is refused when encryption is required, not merely when it is enabled: the second row
// has it enabled and still delivers.
TEST(ReceiveCorePolicy, EncryptionPolicyTable) {
  const std::vector<PolicyCase> cases = {
      {"encryption off", false, false, true},
      {"encryption on, MLS not initialised", true, false, true},
      {"encryption required", true, true, false},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::ScopedCapture capture;
    EngineConfig config = mesh_config("alice");
    config.protocol.encryption.enabled = c.enabled;
    config.protocol.encryption.require_encryption = c.required;
    TestMesh mesh;
    mesh.add_node("alice", std::move(config));
    mesh.add_node("bob");
    mesh.link_wifi("alice", "bob");
    MeshNode& alice = mesh.node("alice");
    const core::Message plain =
        core::Message::build(core::Message::builder("bob", "alice", "chat").content("plaintext"));
    mesh.inject_wifi("alice", "bob", plain);
    mesh.inject_wifi("alice", "bob", plain);  // a resend is judged afresh
    mesh.receive_all();
    // An accepted message is delivered once, as its second copy is a duplicate. A rejected one is
    // not remembered, so both copies are judged and logged, which gives the two log lines below.
    EXPECT_EQ(alice.delivered.size(), c.delivered ? 1U : 0U);
    if (!c.delivered) {
      EXPECT_EQ(count_logs(capture.sink(), "Rejecting unencrypted inbound message (encryption policy)"), 2U);
      // Two rejections raise one warning event, because the application is warned once per peer.
      ASSERT_EQ(alice.count("protocol.security.warning"), 1U);
      const auto* warning = alice.first<ProtocolEvent::SecurityWarning>();
      EXPECT_EQ(warning->reason_code, protocol::SecurityWarningCode::PlaintextReceiveRejected);
      EXPECT_EQ(warning->reason, "Inbound plaintext message rejected by encryption policy");
      EXPECT_EQ(mesh.route(), 0U);  // not acknowledged
    }
  }
}

TEST(ReceiveCorePolicy, PlaintextWarningsAreOncePerPeerOverASetEmptiedAt1000) {
  EngineFixture f;
  for (int i = 0; i < 1000; ++i) f.engine->warn_plaintext_receive_rejected("peer" + std::to_string(i), "d");
  // The set is full at this point, but peer0 is looked up before the size is considered, so no
  // event is raised and the set is not emptied.
  f.engine->warn_plaintext_receive_rejected("peer0", "d");
  EXPECT_EQ(f.events->size(), 1000U);
  f.engine->warn_plaintext_receive_rejected("newcomer", "d");  // empties the set first
  f.engine->warn_plaintext_receive_rejected("peer0", "d");     // so an old peer counts as new
  f.engine->warn_plaintext_receive_rejected("newcomer", "d");
  // The two added events are newcomer's first warning, which came after the set was emptied, and
  // peer0's second. The last call finds newcomer in the set and adds nothing.
  EXPECT_EQ(f.events->size(), 1002U);
}

}  // namespace
}  // namespace velkor::engine::testing

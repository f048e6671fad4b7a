// Attachment bytes between engines: a one-to-one fetch answered over the
// media path, and a group fetch answered with chunk frames; a media
// transfer that stalls, keeps moving slowly, or is cut by an unblock.
#include <gtest/gtest.h>

#include "datastore/attachment_hash.h"
#include "engine/media/media_state.h"
#include "file_transfer/file_transfer_manager.h"
#include "platform/codec/base64.h"
#include "sync_mesh_fixture.h"

namespace velkor::engine::testing {
namespace {

Bytes sample(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 5));
  return bytes;
}

class AttachmentMesh : public SyncMeshTest {
 protected:
  // The requests the host of `user` was asked, as "space peer hash".
  std::vector<std::string> requests(const std::string& user) {
    std::vector<std::string> out;
    for (const ProtocolEvent& e : *mesh.node(user).events) {
      if (const auto* r = e.get_if<ProtocolEvent::DataAttachmentRequested>()) {
        out.push_back(r->space_id + " " + r->peer_id + " " + r->hash);
      }
    }
    return out;
  }

  // Bob asks Alice for `n` bytes and her answer's first window crosses;
  // the hash asked for.
  std::string start_media_answer(std::size_t n) {
    alice = add_device();
    bob = add_device();
    meet_and_confirm(alice, bob);
    const Bytes bytes = sample(n);
    const std::string hash = datastore::attachment_hash(bytes);
    EXPECT_TRUE(engine(bob).data_sync().fetch_attachment(alice, hash).has_value());
    mesh.settle();
    EXPECT_TRUE(engine(alice).data_sync().provide_attachment(bob, bob, hash, bytes).has_value());
    mesh.settle();
    EXPECT_EQ(engine(bob).media_state().inbound.size(), 1u);
    mesh.node(alice).events->clear();
    mesh.node(bob).events->clear();
    return hash;
  }
  // Bob's attachment events, as "peer hash reason" ("received" for bytes).
  std::vector<std::string> attachment_outcomes() {
    std::vector<std::string> out;
    for (const ProtocolEvent& e : *mesh.node(bob).events) {
      if (const auto* r = e.get_if<ProtocolEvent::DataAttachmentReceived>()) {
        out.push_back(r->peer_id + " " + r->hash + " received");
      } else if (const auto* u = e.get_if<ProtocolEvent::DataAttachmentUnavailable>()) {
        out.push_back(u->peer_id + " " + u->hash + " " + u->reason);
      }
    }
    return out;
  }
};

TEST_F(AttachmentMesh, OneToOneFetchIsAnsweredOverTheMediaPath) {
  alice = add_device();
  bob = add_device();
  meet_and_confirm(alice, bob);
  const Bytes bytes = sample(50'000);
  const std::string hash = datastore::attachment_hash(bytes);
  ASSERT_TRUE(engine(bob).data_sync().fetch_attachment(alice, hash).has_value());
  mesh.settle();
  ASSERT_EQ(requests(alice), std::vector<std::string>{bob + " " + bob + " " + hash});
  ASSERT_TRUE(engine(alice).data_sync().provide_attachment(bob, bob, hash, bytes).has_value());
  run_until_quiet();
  const auto* received = mesh.node(bob).first<ProtocolEvent::DataAttachmentReceived>();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->space_id, alice);
  EXPECT_EQ(received->peer_id, alice);
  EXPECT_EQ(received->data, platform::codec::base64_standard(bytes));
  EXPECT_EQ(mesh.node(bob).count("protocol.file.received"), 0u);
  EXPECT_TRUE(engine(bob).data_sync().pending_fetches().empty());
}

TEST_F(AttachmentMesh, GroupFetchIsAnsweredWithChunkFrames) {
  three_members();
  const Bytes bytes = sample(70'000);
  const std::string hash = datastore::attachment_hash(bytes);
  ASSERT_TRUE(engine(carol).data_sync().fetch_attachment_from(group, alice, hash).has_value());
  mesh.settle();
  ASSERT_EQ(requests(alice), std::vector<std::string>{group + " " + carol + " " + hash});
  EXPECT_TRUE(requests(bob).empty());
  ASSERT_TRUE(engine(alice).data_sync().provide_attachment(group, carol, hash, bytes).has_value());
  mesh.settle();
  const auto* received = mesh.node(carol).first<ProtocolEvent::DataAttachmentReceived>();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->peer_id, alice);
  EXPECT_EQ(received->data, platform::codec::base64_standard(bytes));
  EXPECT_EQ(mesh.node(bob).first<ProtocolEvent::DataAttachmentReceived>(), nullptr);
}

// Alice stops sending: past 300 s Bob's fetch ends "stale_timeout" (no file
// event) and Alice drops her transfer without telling her host.
TEST_F(AttachmentMesh, AStalledMediaAnswerEndsTheFetchAndTheSendersTransfer) {
  const std::string hash = start_media_answer(200'000);
  mesh.clock().advance_secs(300);
  mesh.clock().advance_nanos(1);
  (void)engine(bob).process();
  (void)engine(alice).process();
  EXPECT_EQ(attachment_outcomes(), std::vector<std::string>{alice + " " + hash + " stale_timeout"});
  EXPECT_EQ(mesh.node(bob).count("protocol.file.receive_failed"), 0u);
  EXPECT_TRUE(engine(bob).media_state().inbound.empty());
  EXPECT_TRUE(engine(bob).data_sync().pending_fetches().empty());
  EXPECT_TRUE(engine(alice).media_state().outbound.empty());
  EXPECT_TRUE(engine(alice).media_state().chunk_messages.empty());
  EXPECT_EQ(mesh.node(alice).count("protocol.media.send_failed"), 0u);
}

// Chunks keep coming every 200 s for longer than 300 s in all: the
// transfer stays the document layer's and its bytes never reach the host
// as a file.
TEST_F(AttachmentMesh, ASlowMediaAnswerThatKeepsMovingCompletesAsAttachmentBytes) {
  const std::string hash = start_media_answer(300'000);  // three windows of 32 KiB chunks
  const platform::time::Instant started = mesh.clock().now_monotonic();
  for (int round = 0; round < 10 && attachment_outcomes().empty(); ++round) mesh.tick_all(200'000);
  EXPECT_GT(mesh.clock().now_monotonic().nanos_since(started), 300'000'000'000u);
  EXPECT_EQ(attachment_outcomes(), std::vector<std::string>{alice + " " + hash + " received"});
  EXPECT_EQ(mesh.node(bob).count("protocol.file.received"), 0u);
  EXPECT_TRUE(engine(bob).media_state().inbound.empty());
}

// Unblocking resets the peer: its fetch ends once, as the peer's, and the
// transfer it was receiving is dropped with it.
TEST_F(AttachmentMesh, UnblockDuringAMediaAnswerEndsTheFetchOnce) {
  const std::string hash = start_media_answer(200'000);
  ASSERT_TRUE(engine(bob).block_user(alice).has_value());
  ASSERT_TRUE(engine(bob).unblock_user(alice).has_value());
  EXPECT_EQ(attachment_outcomes(), std::vector<std::string>{alice + " " + hash + " peer_gone"});
  EXPECT_TRUE(engine(bob).media_state().inbound.empty());
  EXPECT_EQ(engine(bob).file_transfers().inbound_count(), 0u);
}

}  // namespace
}  // namespace velkor::engine::testing

// Attachment bytes between engines: a one-to-one fetch answered over the
// media path, and a group fetch answered with chunk frames.
#include <gtest/gtest.h>

#include "datastore/attachment_hash.h"
#include "engine/media/media_state.h"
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

}  // namespace
}  // namespace velkor::engine::testing

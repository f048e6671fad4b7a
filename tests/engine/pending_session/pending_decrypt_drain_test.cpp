// The drain of messages parked before their sender's session existed: a
// chunk whose arrival link was never recorded still reaches the content
// stage (and goes unacknowledged), and a message that still has no session
// leaves the queue and storage for good instead of being parked again.
#include <gtest/gtest.h>

#include <functional>

#include "engine/media/one_chunk_file.h"
#include "engine/mls/mls_mesh_support.h"
#include "engine/outbound_fixture.h"
#include "file_transfer/file_chunk.h"
#include "file_transfer/media_chunk_envelope.h"
#include "reliability/deduplicator.h"
#include "sealed/envelope.h"

namespace velkor::engine::testing {
namespace {

using protocol::TransportType;

// One MLS node with no session yet, a Wi-Fi Direct neighbour "peer".
struct DrainNode {
  DrainNode() {
    const std::string address = identity_address(stores);
    EngineConfig config = mls_mesh_config(address);
    config.protocol.encryption.require_encryption = false;
    node = &mesh.add_node(address, std::move(config));
    if (auto mls = node->engine->initialize_mls(stores.secure, stores.state); !mls) {
      throw std::runtime_error(mls.error().display());
    }
    mesh.add_node("peer");
    mesh.link_wifi(address, "peer");
    (void)queued_frames();
    node->events->clear();
  }
  Velkor& engine() { return *node->engine; }
  core::Message from_peer(std::string content, core::ContentType type, std::optional<Bytes> binary) {
    core::Message m = core::Message::build(core::Message::builder("peer", node->user_id, "chat").content(std::move(content)));
    m.content_type = type;
    m.binary_content = std::move(binary);
    m.requires_ack = true;
    return m;
  }
  // An envelope under this node's session with "peer", which does not exist.
  sealed::EncryptedMessage sealed_for_missing_session() {
    return sealed::EncryptedMessage{.group_id = *mls::session_group_id(node->user_id, "peer"),
                                    .message_type = sealed::MlsMessageType::Application,
                                    .epoch = 0,
                                    .ciphertext = Bytes{1, 2, 3, 4},
                                    .sender_id = "peer",
                                    .timestamp_ms = 0};
  }
  void park(const core::Message& message, std::optional<TransportType> via) {
    protocol::persist_pending_decrypt(engine().decryption_queue(), engine().config().encryption.pending_queue,
                                      engine(), "peer", message, via);
    ASSERT_EQ(engine().decryption_queue().total_count(), 1u);
  }
  // Frames the node queued on its link (here: acknowledgements).
  std::size_t queued_frames() {
    std::size_t count = 0;
    while (auto frame = node->wifi->get_next_message()) {
      if (!*frame) break;
      ++count;
    }
    return count;
  }

  platform::log::ScopedCapture capture;
  TestMesh mesh;
  MlsStores stores;
  MeshNode* node = nullptr;
};

TEST(PendingDecryptDrain, AChunkParkedWithoutItsArrivalLinkIsFiledButNotAcknowledged) {
  DrainNode d;
  const core::Message parked =
      d.from_peer("", core::ContentType::FileChunk, file_transfer::write_binary_file_chunk(one_chunk_file()));
  d.park(parked, std::nullopt);

  d.engine().drain_pending_decrypts("peer");
  EXPECT_EQ(d.node->count("protocol.file.received"), 1u);
  EXPECT_TRUE(d.engine().deduplicator().contains(reliability::SeenKey::of(parked)));
  EXPECT_EQ(d.queued_frames(), 0u) << "no link to acknowledge it on";
  EXPECT_EQ(d.engine().decryption_queue().total_count(), 0u);
}

// Each form parked with its link, then drained while the session is still
// missing: dropped from the queue and storage, unacknowledged, not seen.
TEST(PendingDecryptDrain, AMessageStillWithoutASessionIsNotParkedAgain) {
  struct Row {
    std::string name;
    std::function<core::Message(DrainNode&)> message;
    std::string_view missing_session_line;  // the decrypting stage's own
  };
  const std::vector<Row> rows = {
      {"sealed text",
       [](DrainNode& d) {
         return d.from_peer(sealed::envelope_content(d.sealed_for_missing_session(), sealed::EnvelopeForm::Json),
                            core::ContentType::Text, std::nullopt);
       },
       "Encrypted message received before session ready, queuing"},
      {"sealed media chunk",
       [](DrainNode& d) {
         return d.from_peer("", core::ContentType::FileChunk,
                            file_transfer::write_media_envelope(1, d.sealed_for_missing_session()));
       },
       "Encrypted media chunk received before session ready, queuing"},
  };
  for (const Row& row : rows) {
    DrainNode d;
    const core::Message parked = row.message(d);
    d.park(parked, TransportType::WifiDirect);

    d.engine().drain_pending_decrypts("peer");
    EXPECT_EQ(count_logs(d.capture.sink(), row.missing_session_line), 1u) << row.name;
    EXPECT_EQ(d.engine().decryption_queue().total_count(), 0u) << row.name;
    EXPECT_EQ(d.stores.records->count({"pending_decrypt_entries", parked.id.to_string()}), 0u) << row.name;
    EXPECT_EQ(d.queued_frames(), 0u) << row.name;
    EXPECT_FALSE(d.engine().deduplicator().contains(reliability::SeenKey::of(parked))) << row.name;
  }
}

}  // namespace
}  // namespace velkor::engine::testing

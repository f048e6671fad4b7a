// The content stage's outcome table for chunk frames arriving through the
// receive core: which carriage form a frame uses, the plaintext policy,
// undecodable envelopes with and without the redelivery switch, and a
// sealed chunk naming another pair's session; each row checks whether an
// acknowledgement left, the events and the warnings.
#include <gtest/gtest.h>

#include "engine/mls/mls_mesh_support.h"
#include "file_transfer/file_chunk.h"
#include "mls/manager/mls_manager.h"
#include "protocol/media/media_chunk_envelope.h"
#include "reliability/deduplicator.h"
#include "transport/wifi_direct/wifi_direct_transport.h"

namespace velkor::engine::testing {
namespace {

using transport::TransportType;

core::Message chunk_frame(std::string sender, std::string recipient, std::optional<Bytes> binary) {
  core::Message message;
  message.id = platform::codec::Uuid::v4();
  message.sender = std::move(sender);
  message.recipient = std::move(recipient);
  message.content_type = core::ContentType::FileChunk;
  message.binary_content = std::move(binary);
  return message;
}

Bytes envelope_for_group(const sealed::GroupId& group, std::uint8_t version) {
  const sealed::EncryptedMessage message{.group_id = group,
                                         .message_type = sealed::MlsMessageType::Application,
                                         .epoch = 0,
                                         .ciphertext = Bytes{1, 2, 3, 4},
                                         .sender_id = "mallory",
                                         .timestamp_ms = 0};
  return protocol::write_media_envelope(version, message);
}

// Frames the node queued on its Wi-Fi Direct link (here: acknowledgements).
std::size_t queued_frames(MeshNode& node) {
  std::size_t count = 0;
  while (auto frame = node.wifi->get_next_message()) {
    if (!*frame) break;
    ++count;
  }
  return count;
}

struct Row {
  std::string name;
  bool require_encryption;
  bool redeliver;
  std::function<core::Message(const std::string& self)> frame;
  ChunkOutcome outcome;
  std::size_t decryption_failed_events;
  std::size_t security_warnings;
};

TEST(InboundChunkOutcomes, Table) {
  const auto ok_chunk = file_transfer::write_binary_file_chunk(file_transfer::FileChunk{
      .file_id = "f", .file_name = "n", .file_size = 1, .total_chunks = 1, .chunk_index = 0,
      .chunk_data = Bytes{9}, .file_checksum = std::string(64, 'a')});
  const std::vector<Row> rows = {
      {"plain binary refused by policy", true, false,
       [&](const std::string& self) { return chunk_frame("peer", self, ok_chunk); }, ChunkOutcome::Rejected, 0, 1},
      {"plain JSON refused by policy", true, false,
       [&](const std::string& self) { return chunk_frame("peer", self, std::nullopt); }, ChunkOutcome::Rejected, 0,
       1},
      {"two bytes ML are a plain chunk", false, false,
       [&](const std::string& self) { return chunk_frame("peer", self, Bytes{'M', 'L'}); }, ChunkOutcome::Handled, 0,
       0},
      {"bad envelope version, switch off", false, false,
       [&](const std::string& self) { return chunk_frame("peer", self, Bytes{'M', 'L', 4, 0}); },
       ChunkOutcome::Handled, 0, 0},
      {"bad envelope version, switch on", false, true,
       [&](const std::string& self) { return chunk_frame("peer", self, Bytes{'M', 'L', 0, 0}); },
       ChunkOutcome::Unacknowledged, 1, 0},
      {"another pair's session", false, false,
       [&](const std::string& self) {
         auto other = mls::session_group_id("carol", "dave");
         return chunk_frame("peer", self, envelope_for_group(*other, 1));
       },
       ChunkOutcome::Rejected, 0, 1},
  };
  for (const Row& row : rows) {
    TestMesh mesh;
    MlsStores stores;
    const std::string address = identity_address(stores);
    EngineConfig config = mls_mesh_config(address);
    config.protocol.encryption.require_encryption = row.require_encryption;
    config.protocol.encryption.decrypt_failure_recovery = row.redeliver;
    MeshNode& node = mesh.add_node(address, std::move(config));
    ASSERT_TRUE(node.engine->initialize_mls(stores.secure, stores.state).has_value());
    mesh.add_node("peer");
    mesh.link_wifi(address, "peer");
    (void)queued_frames(node);
    node.events->clear();
    const core::Message frame = row.frame(node.user_id);
    mesh.inject_wifi(address, "peer", frame);
    mesh.receive_all();
    // Only a handled frame is acknowledged and stays seen; the others are
    // forgotten so a resend is judged afresh.
    const bool handled = row.outcome == ChunkOutcome::Handled;
    EXPECT_EQ(queued_frames(node), handled ? 1u : 0u) << row.name;
    EXPECT_EQ(node.engine->deduplicator().contains(frame.id), handled) << row.name;
    EXPECT_TRUE(node.delivered.empty()) << row.name;
    EXPECT_EQ(node.count("protocol.message.decryption_failed"), row.decryption_failed_events) << row.name;
    EXPECT_EQ(node.count("protocol.security.warning"), row.security_warnings) << row.name;
    EXPECT_EQ(node.count("protocol.file.received"), 0u) << row.name;
  }
}

}  // namespace
}  // namespace velkor::engine::testing

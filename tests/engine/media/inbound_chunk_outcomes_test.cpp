// The content stage's outcome table for chunk frames arriving through the
// receive core: which carriage form a frame uses, the plaintext policy,
// undecodable envelopes with and without the redelivery switch, and a
// sealed chunk naming another pair's session; each row checks whether an
// acknowledgement left, the events, the log line and the warnings.
#include <gtest/gtest.h>

#include "engine/media/one_chunk_file.h"
#include "engine/mls/mls_mesh_support.h"
#include "engine/outbound_fixture.h"
#include "engine/telemetry/capturing_sink.h"
#include "file_transfer/file_chunk.h"
#include "file_transfer/media_chunk_envelope.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/hex.h"
#include "platform/crypto/hash.h"
#include "reliability/deduplicator.h"
#include "transport/wifi_direct/wifi_direct_transport.h"

namespace velkor::engine::testing {
namespace {

// Builds a chunk in either carriage form: with binary set, the payload travels as bytes; with
// nullopt, it is the JSON text in content. The content type is set after the build, and it is what
// marks the message as a file chunk.
core::Message chunk_frame(std::string sender, std::string recipient, std::optional<Bytes> binary,
                          std::string content = {}) {
  core::Message message = core::Message::build(
      core::Message::builder(std::move(sender), std::move(recipient), "chat").content(std::move(content)));
  message.content_type = core::ContentType::FileChunk;
  message.binary_content = std::move(binary);
  return message;
}

// The ciphertext is four arbitrary bytes that no session could open, so a test using this envelope
// must get its outcome from the group id or the missing session, before decryption matters. The
// inner sender_id also differs from the "peer" the frames claim as their sender.
Bytes envelope_for_group(const sealed::GroupId& group, std::uint8_t version) {
  const sealed::EncryptedMessage message{.group_id = group,
                                         .message_type = sealed::MlsMessageType::Application,
                                         .epoch = 0,
                                         .ciphertext = Bytes{1, 2, 3, 4},
                                         .sender_id = "mallory",
                                         .timestamp_ms = 0};
  return file_transfer::write_media_envelope(version, message);
}

// Frames the node queued on its Wi-Fi Direct link (here: acknowledgements).
std::size_t queued_frames(MeshNode& node) {
  // Counting removes the frames from the link, so a second call sees only what was queued since
  // the first. An error ends the loop through its condition, and an empty inner value means that
  // the queue has run dry.
  std::size_t count = 0;
  while (auto frame = node.wifi->get_next_message()) {
    if (!*frame) break;
    ++count;
  }
  return count;
}

// One line of the outcome table: two encryption settings, the frame to deliver and what must be
// observed afterwards. The counts are totals for a node that has received that frame alone.
struct Row {
  std::string name;
  bool require_encryption;
  bool redeliver;
  // A function rather than a finished message, because the node's address comes from its MLS
  // identity and is not known until the node exists.
  std::function<core::Message(const std::string& self)> frame;
  ChunkOutcome outcome;
  // Left empty when the row expects no particular line; the log check is then skipped, which does
  // not prove that nothing was logged.
  std::string_view log_line;
  std::size_t decryption_failed_events;
  std::size_t security_warnings;
  std::size_t files_received;
};

// A node with MLS initialized under the row's settings, linked over Wi-Fi to a plain "peer". The
// constructor finishes by discarding the frames, events and log records of its own set-up, so
// later counts belong to the delivered chunk. No session with the peer is established here.
struct OutcomeNode {
  explicit OutcomeNode(const Row& row) {
    const std::string address = identity_address(stores);
    EngineConfig config = mls_mesh_config(address);
    config.protocol.encryption.require_encryption = row.require_encryption;
    config.protocol.encryption.decrypt_failure_recovery = row.redeliver;
    node = &mesh.add_node(address, std::move(config));
    // Thrown because a gtest ASSERT returns from the enclosing function and cannot be used in a
    // constructor.
    if (auto mls = node->engine->initialize_mls(stores.secure, stores.state); !mls) {
      throw std::runtime_error(mls.error().display());
    }
    mesh.add_node("peer");
    mesh.link_wifi(address, "peer");
    (void)queued_frames(*node);
    node->events->clear();
    capture.sink().clear();
  }
  void deliver(const core::Message& frame) {
    mesh.inject_wifi(node->user_id, "peer", frame);
    mesh.receive_all();
  }

  // Declared first, so it is capturing before the mesh is built and is destroyed after it.
  platform::log::ScopedCapture capture;
  TestMesh mesh;
  MlsStores stores;
  // Points at the node held by the mesh above; it is not owned here.
  MeshNode* node = nullptr;
};

TEST(InboundChunkOutcomes, Table) {
  const Bytes binary_chunk = file_transfer::write_binary_file_chunk(one_chunk_file());
  // A file of one chunk has index 0 only, so index 1 lies past its end.
  file_transfer::FileChunk beyond_the_count = one_chunk_file();
  beyond_the_count.chunk_index = 1;
  file_transfer::FileChunk other_checksum = one_chunk_file();
  // Keeps the 64-character length of a hex SHA-256, so the chunk is accepted as well formed and
  // the mismatch shows up only when the finished file is checked.
  other_checksum.file_checksum = std::string(64, '0');
  // The four base64 characters hold three bytes, in line with file_size, and the checksum is
  // borrowed from one_chunk_file(), so the admitted row can complete a file.
  const std::string json_chunk = R"({"file_id":"f","file_name":"n.bin","file_size":3,"total_chunks":1,)"
                                 R"("chunk_index":0,"chunk_data":"CQgH","file_checksum":")" +
                                 one_chunk_file().file_checksum + "\"}";
  // The columns follow Row: policy, redelivery switch, frame, outcome, log line, then the counts
  // of decryption failures, warnings and files. The two rows with a bad envelope version show what
  // the switch changes: off, the frame is acknowledged without an event; on, it stays
  // unacknowledged and raises one decryption failure. The bytes "ML" alone are too short to be an
  // envelope and fall through to the plain form.
  const std::vector<Row> rows = {
      {"plain binary refused by policy", true, false,
       [&](const std::string& self) { return chunk_frame("peer", self, binary_chunk); }, ChunkOutcome::Rejected,
       "Rejecting unencrypted media chunk (encryption policy)", 0, 1, 0},
      {"plain JSON refused by policy", true, false,
       [&](const std::string& self) { return chunk_frame("peer", self, std::nullopt, json_chunk); },
       ChunkOutcome::Rejected, "Rejecting unencrypted media chunk (encryption policy)", 0, 1, 0},
      {"plain binary admitted", false, false,
       [&](const std::string& self) { return chunk_frame("peer", self, binary_chunk); }, ChunkOutcome::Handled, "",
       0, 0, 1},
      {"plain JSON admitted", false, false,
       [&](const std::string& self) { return chunk_frame("peer", self, std::nullopt, json_chunk); },
       ChunkOutcome::Handled, "", 0, 0, 1},
      // Neither is held, so neither counts as delivered at its sender.
      {"plain chunk the manager refuses", false, false,
       [&](const std::string& self) {
         return chunk_frame("peer", self, file_transfer::write_binary_file_chunk(beyond_the_count));
       },
       ChunkOutcome::Unacknowledged, "", 0, 0, 0},
      {"plain chunk completing a file that fails its checks", false, false,
       [&](const std::string& self) {
         // The single chunk completes the file, so its checksum is judged at once.
         return chunk_frame("peer", self, file_transfer::write_binary_file_chunk(other_checksum));
       },
       ChunkOutcome::Unacknowledged, "File transfer marked complete but reassembly or integrity checks failed", 0, 0,
       0},
      {"undecodable JSON chunk", false, false,
       [&](const std::string& self) { return chunk_frame("peer", self, std::nullopt, "{"); }, ChunkOutcome::Handled,
       "Failed to deserialize file chunk, dropping", 0, 0, 0},
      {"two bytes ML are a plain chunk", false, false,
       [&](const std::string& self) { return chunk_frame("peer", self, Bytes{'M', 'L'}); }, ChunkOutcome::Handled,
       "Failed to deserialize binary file chunk, dropping", 0, 0, 0},
      {"bad envelope version, switch off", false, false,
       [&](const std::string& self) { return chunk_frame("peer", self, Bytes{'M', 'L', 4, 0}); },
       ChunkOutcome::HandledUnopened, "Failed to decode encrypted media envelope", 0, 0, 0},
      {"bad envelope version, switch on", false, true,
       [&](const std::string& self) { return chunk_frame("peer", self, Bytes{'M', 'L', 0, 0}); },
       ChunkOutcome::Unacknowledged, "Failed to decode encrypted media envelope", 1, 0, 0},
      {"another pair's session", false, false,
       [&](const std::string& self) {
         // A valid group id, but for a pair that includes neither this node nor the claimed
         // sender.
         auto other = mls::session_group_id("carol", "dave");
         return chunk_frame("peer", self, envelope_for_group(*other, 1));
       },
       ChunkOutcome::Rejected,
       "SECURITY: encrypted media chunk MLS group does not match the claimed sender's session, rejecting", 0, 1, 0},
      {"sealed before any session is parked", false, false,
       [&](const std::string& self) {
         // The right group for this pair, so the frame passes the group check and fails only for
         // want of a session.
         auto own = mls::session_group_id(self, "peer");
         return chunk_frame("peer", self, envelope_for_group(*own, 1));
       },
       ChunkOutcome::Unacknowledged, "Encrypted media chunk received before session ready, queuing", 0, 0, 0},
  };
  for (const Row& row : rows) {
    // A fresh node for each row keeps acknowledgements, seen keys and once-per-peer warnings from
    // leaking into the next.
    OutcomeNode setup(row);
    MeshNode& node = *setup.node;
    // Kept in a variable because the seen key is computed from this same message after delivery.
    const core::Message frame = row.frame(node.user_id);
    setup.deliver(frame);
    // A handled frame is acknowledged; it stays seen only when its seal
    // opened (or it had none). The others are forgotten so a resend is
    // judged afresh.
    const bool handled = row.outcome == ChunkOutcome::Handled;
    // HandledUnopened is the case that separates the two checks below: it is acknowledged, yet not
    // remembered as seen.
    const bool acknowledged = handled || row.outcome == ChunkOutcome::HandledUnopened;
    EXPECT_EQ(queued_frames(node), acknowledged ? 1u : 0u) << row.name;
    EXPECT_EQ(node.engine->deduplicator().contains(reliability::SeenKey::of(frame)), handled) << row.name;
    // Whatever the outcome, a chunk must not surface as an ordinary message.
    EXPECT_TRUE(node.delivered.empty()) << row.name;
    if (!row.log_line.empty()) {
      EXPECT_EQ(count_logs(setup.capture.sink(), row.log_line), 1u) << row.name;
    }
    EXPECT_EQ(node.count("protocol.message.decryption_failed"), row.decryption_failed_events) << row.name;
    EXPECT_EQ(node.count("protocol.security.warning"), row.security_warnings) << row.name;
    EXPECT_EQ(node.count("protocol.file.received"), row.files_received) << row.name;
  }
}

// The policy refusal is logged for every frame but warned about once per peer.
TEST(InboundChunkOutcomes, PlaintextRefusalWarnsOncePerPeer) {
  // Only the settings matter to OutcomeNode; the frame function stays empty and must not be
  // called, since the test builds its own frames.
  const Row row{.name = "refused twice",
                .require_encryption = true,
                .redeliver = false,
                .frame = {},
                .outcome = ChunkOutcome::Rejected,
                .log_line = {},
                .decryption_failed_events = 0,
                .security_warnings = 1,
                .files_received = 0};
  OutcomeNode setup(row);
  MeshNode& node = *setup.node;
  const Bytes chunk = file_transfer::write_binary_file_chunk(one_chunk_file());
  setup.deliver(chunk_frame("peer", node.user_id, chunk));
  // The same chunk bytes in a newly built message; the two log lines below show that it was judged
  // again and not dropped as a duplicate.
  setup.deliver(chunk_frame("peer", node.user_id, chunk));
  EXPECT_EQ(count_logs(setup.capture.sink(), "Rejecting unencrypted media chunk (encryption policy)"), 2u);
  EXPECT_EQ(node.count("protocol.security.warning"), 1u);
  EXPECT_EQ(queued_frames(node), 0u);
}

// A sealed chunk under the pair's session before the session exists is
// reported as a missing session of its sender, in the chunk's group.
TEST(InboundChunkOutcomes, SealedChunkBeforeTheSessionIsAMissingSession) {
  const Row row{.name = "sealed early", .require_encryption = false, .redeliver = false, .frame = {},
                .outcome = ChunkOutcome::Unacknowledged, .log_line = {}, .decryption_failed_events = 0,
                .security_warnings = 0, .files_received = 0};
  OutcomeNode setup(row);
  MeshNode& node = *setup.node;
  protocol::TelemetrySettings plain;
  // With pseudonyms on, the recorded peer and group could not be compared with the plain ids
  // below.
  plain.pseudonymize_ids = false;
  auto sink = capture_telemetry(*node.engine, plain);
  const auto group = mls::session_group_id(node.user_id, "peer");
  setup.deliver(chunk_frame("peer", node.user_id, envelope_for_group(*group, 1)));
  const auto missing = sink->of_kind(protocol::MlsRecordKind::SessionMissing);
  // ASSERT guards the indexing that follows.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].peer, "peer");
  EXPECT_EQ(missing[0].group, group->text());
  EXPECT_EQ(missing[0].context, protocol::MlsContext::SessionLookup);
}

}  // namespace
}  // namespace velkor::engine::testing

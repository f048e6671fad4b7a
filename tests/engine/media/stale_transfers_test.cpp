// The maintenance pass gives up idle media transfers: an ordinary inbound
// file is reported to the host, a transfer whose chunk 0 never came only
// logged, an idle context forgotten, and an outbound file whose recipient
// stopped acknowledging reported as failed while one still acknowledged
// goes on. Idle means more than 300 s on the monotonic clock.
#include <gtest/gtest.h>

#include "engine/media/media_state.h"
#include "engine/support/logged_count.h"
#include "engine/support/test_mesh.h"
#include "file_transfer/file_chunk.h"
#include "file_transfer/file_transfer_manager.h"
#include "file_transfer/media_chunk_envelope.h"
#include "platform/log/log.h"

namespace velkor::engine::testing {
namespace {

constexpr std::uint64_t kLimitMillis = 300'000;

// One chunk of a two-chunk, eight-byte file.
file_transfer::FileChunk half_of(std::string file_id, std::uint32_t index) {
  return file_transfer::FileChunk{.file_id = std::move(file_id),
                                  .file_name = "notes.txt",
                                  .file_size = 8,
                                  .total_chunks = 2,
                                  .chunk_index = index,
                                  .chunk_data = Bytes(4, 7),
                                  .file_checksum = std::string(64, '0')};
}

std::vector<std::string> failed_receives(const MeshNode& node) {
  std::vector<std::string> out;
  for (const ProtocolEvent& e : *node.events) {
    if (const auto* f = e.get_if<ProtocolEvent::FileReceiveFailed>()) {
      out.push_back(f->file_id + " " + f->file_name + " " + f->sender + " " + f->reason);
    }
  }
  return out;
}

TEST(StaleTransfers, IdleInboundTransfersAreReportedOncePastTheLimit) {
  TestMesh mesh;
  MeshNode& node = mesh.add_node("alice");
  Velkor& alice = *node.engine;
  // "f" declared itself in chunk 0; "g" sent only chunk 1, so nothing says
  // what it was for; "h" is a context whose assembly is already gone.
  alice.admit_inbound_chunk("bob", "chat", 0, half_of("f", 0), {});
  alice.admit_inbound_chunk("bob", "chat", 0, half_of("g", 1), {});
  alice.media_state().inbound[{"bob", "h"}].last_activity = mesh.clock().now_monotonic();
  node.events->clear();
  platform::log::ScopedCapture logs;

  mesh.tick_all(kLimitMillis);
  EXPECT_EQ(alice.file_transfers().inbound_count(), 2u);
  EXPECT_EQ(alice.media_state().inbound.size(), 2u);
  EXPECT_TRUE(failed_receives(node).empty());

  mesh.clock().advance_nanos(3);
  mesh.tick_all(0);
  EXPECT_EQ(alice.file_transfers().inbound_count(), 0u);
  EXPECT_TRUE(alice.media_state().inbound.empty());
  EXPECT_EQ(failed_receives(node), std::vector<std::string>{"f notes.txt bob stale_timeout"});
  EXPECT_EQ(logged_count(logs.sink(), "A transfer expired before its purpose was known; no failure reported"), 1u);
  EXPECT_EQ(node.count("protocol.data.attachment_unavailable"), 0u);

  // A late chunk of an expired transfer starts nothing new.
  alice.admit_inbound_chunk("bob", "chat", 0, half_of("f", 1), {});
  EXPECT_EQ(alice.file_transfers().inbound_count(), 0u);
}

TEST(StaleTransfers, OutboundFileIsGivenUpOnlyWhenItsRecipientStoppedAcknowledging) {
  TestMesh mesh;
  MeshNode& node = mesh.add_node("alice");
  node.ble->set_status(transport::TransportStatus::Available);
  Velkor& alice = *node.engine;
  // Bob is out of reach: nothing is acknowledged unless the test says so.
  const Bytes file(20'000, 3);
  auto quiet = alice.send_media_core("bob", file, "quiet.bin", core::ContentType::File, {}, std::nullopt);
  auto moving = alice.send_media_core("bob", file, "moving.bin", core::ContentType::File, {}, std::nullopt);
  ASSERT_TRUE(quiet.has_value() && moving.has_value());
  const auto chunk_message_of = [&](const std::string& file_id) {
    for (const auto& [id, ref] : alice.media_state().chunk_messages) {
      if (ref.file_id == file_id) return id;
    }
    return platform::codec::Uuid{};
  };
  const auto messages_of = [&](const std::string& file_id) {
    return std::ranges::count_if(alice.media_state().chunk_messages,
                                 [&](const auto& entry) { return entry.second.file_id == file_id; });
  };

  mesh.tick_all(kLimitMillis - 100'000);
  alice.settle_media_chunk_acknowledgement(chunk_message_of(*moving));
  mesh.tick_all(100'000);
  EXPECT_EQ(alice.media_state().outbound.size(), 2u);
  mesh.clock().advance_nanos(3);
  mesh.tick_all(0);

  EXPECT_FALSE(alice.media_state().outbound.contains(*quiet));
  EXPECT_FALSE(alice.media_state().descriptors.contains(*quiet));
  EXPECT_EQ(messages_of(*quiet), 0);
  EXPECT_TRUE(alice.media_state().outbound.contains(*moving));
  EXPECT_GT(messages_of(*moving), 0);
  std::vector<std::string> failures;
  for (const ProtocolEvent& e : *node.events) {
    if (const auto* f = e.get_if<ProtocolEvent::MediaSendFailed>()) {
      failures.push_back(f->file_id + " " + f->recipient + " " + f->reason);
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>{*quiet + " bob stale_timeout"});
}

}  // namespace
}  // namespace velkor::engine::testing

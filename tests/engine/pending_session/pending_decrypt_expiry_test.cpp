// The tick's expiry of parked undecryptable messages: at most 256 per
// call, each reported with the queue's reason, the records deleted; and a
// drain of a peer with nothing parked says nothing.
#include <gtest/gtest.h>

#include "../storage/engine_storage_fixture.h"
#include "platform/log/log.h"

namespace velkor::engine::testing {
namespace {

// Both caps sit above the 300 messages parked below, so neither evicts one and age alone can
// remove them. The 60 000 ms lifetime is what the later 61-second step passes.
EngineConfig roomy_queue_config() {
  EngineConfig config = valid_config();
  config.protocol.encryption.pending_queue.max_pending_per_peer = 400;
  config.protocol.encryption.pending_queue.max_pending_global = 400;
  config.protocol.encryption.pending_queue.pending_ttl_ms = 60'000;
  return config;
}

// The low byte of n goes through id_n and the high byte into byte 13, so 0 and 256, which both
// pass 0 to id_n, still get different ids. The id depends on n alone, so a test can rebuild it to
// look up a record.
core::Message parked_frame(std::uint32_t n, core::ContentType type) {
  core::Message m;
  m.id = id_n(static_cast<std::uint8_t>(n));
  m.id.bytes[13] = static_cast<std::uint8_t>(n >> 8);
  m.sender = "carol";
  m.recipient = "alice";
  m.app_id = "chat";
  m.content = "__MLS_ENC__{}";
  m.content_type = type;
  return m;
}

TEST(PendingDecryptExpiryTest, ThreeHundredExpiredMessagesGoOverTwoTicks) {
  StoredEngine stored(nullptr, roomy_queue_config());
  Velkor& engine = stored.engine();
  ASSERT_TRUE(engine.start().has_value());
  for (std::uint32_t n = 0; n < 300; ++n) {
    // Only frame 0 is a file chunk, so the first failure event can be told from the rest by its
    // wording.
    protocol::persist_pending_decrypt(engine.decryption_queue(), engine.config().encryption.pending_queue, engine,
                                      "carol", parked_frame(n, n == 0 ? core::ContentType::FileChunk
                                                                      : core::ContentType::Text),
                                      protocol::TransportType::Ble);
  }
  ASSERT_EQ(engine.decryption_queue().total_count(), 300u);
  stored.fixture.events->clear();

  {
    platform::log::ScopedCapture logs;
    engine.drain_pending_decrypts("dave");
    EXPECT_TRUE(logs.sink().records().empty());
    EXPECT_TRUE(stored.fixture.events->empty());
  }

  stored.fixture.clock->advance_secs(61);
  engine.expire_pending_decrypts(stored.fixture.clock->now_unix_nanos());
  // The count is cumulative because the events are not cleared between the calls: 256 from the
  // first, then the remaining 44 make 300.
  EXPECT_EQ(count_events(*stored.fixture.events, "protocol.message.decryption_failed"), 256u);
  engine.expire_pending_decrypts(stored.fixture.clock->now_unix_nanos());
  EXPECT_EQ(count_events(*stored.fixture.events, "protocol.message.decryption_failed"), 300u);
  EXPECT_EQ(engine.decryption_queue().total_count(), 0u);
  EXPECT_EQ(stored.state->find("pending_decrypt_entries", parked_frame(7, core::ContentType::Text).id.to_string()),
            nullptr);

  // The chunk was parked first and is expected to be reported first; the last event must carry the
  // text-message wording.
  const auto* chunk = first_event<ProtocolEvent::MessageDecryptionFailed>(*stored.fixture.events);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->code, DecryptionFailureCode::PendingQueueDropped);
  EXPECT_EQ(chunk->reason,
            "encrypted media chunk evicted from pending queue (ttl_expired); its file transfer is stalled until the "
            "sender resends");
  const auto& last = stored.fixture.events->back().get_if<ProtocolEvent::MessageDecryptionFailed>()->reason;
  EXPECT_EQ(last, "encrypted message evicted from pending queue (ttl_expired); recoverable only if the sender resends");
}

}  // namespace
}  // namespace velkor::engine::testing

// A restart over the same storages: an engine queues messages of all four
// kinds, is released, and a new engine over the same provider maps gets its
// outbox, pending-session queue, parked undecryptable messages (with their
// first arrival times) and media descriptors back through the restores,
// with one event for every message it gives up.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "delivery/outbox_record.h"
#include "engine/media/media_state.h"
#include "engine/pending_session/pending_session_queue.h"
#include "protocol/decryption_queue/decryption_queue.h"
#include "protocol/media/media_transfer_descriptor.h"
#include "queued_records_support.h"

namespace velkor::engine {
namespace {

using testing::id16;

// One hour in nanoseconds, the unit of the clock reads and the stored instants; the configured
// lifetimes below are the same hour written in milliseconds.
constexpr std::int64_t kRestartHourNs = 3'600'000'000'000;

// Outbox, pending sessions and parked messages all get the same one-hour lifetime, so anything
// stamped two hours back has expired in each queue. Only the per-peer limit varies between the two
// launches.
EngineConfig restart_config(std::size_t undecryptable_per_peer) {
  EngineConfig config = testing::hour_lifetime();
  config.protocol.retry.pending_message_max_lifetime_ms = 3'600'000;
  config.protocol.encryption.pending_queue.max_pending_per_peer = undecryptable_per_peer;
  config.protocol.encryption.pending_queue.pending_ttl_ms = 3'600'000;
  return config;
}

core::Message outgoing(std::uint16_t n) {
  core::Message message;
  message.id = id16(n);
  message.sender = "alice";
  message.recipient = "bob";
  message.app_id = "chat";
  message.content = "out " + std::to_string(n);
  return message;
}

core::Message sealed_from_carol(std::uint16_t n) {
  core::Message message;
  message.id = id16(n);
  message.sender = "carol";
  message.recipient = "alice";
  message.app_id = "chat";
  message.content = "__MLS_ENC__" + std::to_string(n);
  return message;
}

// Equal arguments build equal descriptors, which lets the check after the restart rebuild its
// expected value instead of keeping a copy.
protocol::MediaTransferDescriptor descriptor(std::string file_id, std::int64_t queued_at_ns) {
  protocol::MediaTransferDescriptor d;
  d.file_id = std::move(file_id);
  d.recipient = "bob";
  d.file_name = "photo.jpg";
  d.file_size = 1000;
  d.file_checksum = "abc";
  d.queued_at_ns = queued_at_ns;
  return d;
}

// Each launch gets a new storage object, but the record maps behind it and the secure storage are
// shared, so whatever the second engine finds was written by the first.
void attach(testing::EngineFixture& fixture, const std::shared_ptr<mls::testing::TestBackend>& secure,
            const std::shared_ptr<protocol::testing::StateRecords>& records) {
  fixture.engine->attach_storages(secure, std::make_shared<protocol::testing::MemoryStateStorage>(records),
                                  protocol::SecureStorageKind::Host);
}

TEST(QueuedRecordsRestart, ARebuiltEngineGetsItsQueuesBackAndReportsEachDrop) {
  auto secure = std::make_shared<mls::testing::TestBackend>();
  auto records = std::make_shared<protocol::testing::StateRecords>();
  std::map<delivery::Uuid, delivery::OutboxEntry> outbox_before;
  std::vector<std::string> pending_before;
  std::map<std::string, std::int64_t> parked_before;  // id -> first arrival (ns)
  std::int64_t now = 0;
  {
    // The fixture lives only in this block, so the first engine is gone before the second is
    // built. A limit of 8 lets all three of carol's messages be parked.
    testing::EngineFixture fixture(restart_config(8));
    attach(fixture, secure, records);
    Velkor& engine = *fixture.engine;
    // Read once, before the clock moves, so that all ages in the test are measured from the same
    // instant.
    now = fixture.clock->now_unix_nanos();
    // Outbox: two live entries, and one whose lifetime is over.
    for (std::uint16_t n : {1, 2}) engine.outbox_upsert(outgoing(n), protocol::TransportType::Ble, 1);
    // The expected outbox is copied before message 3 is persisted, so it holds ids 1 and 2 only.
    // Resend state is cleared here and again after the restart, which keeps it out of the
    // comparison.
    for (const auto& [id, entry] : engine.outbox().entries()) {
      delivery::OutboxEntry copy = entry;
      copy.resend.reset();
      outbox_before.emplace(id, copy);
    }
    delivery::OutboxEntry outlived;
    outlived.message = outgoing(3);
    outlived.attempt_count = 4;
    // Both instants are older than the one-hour lifetime (five hours and two hours), so the entry
    // is expired whichever of them the age is measured from.
    outlived.first_sent_at = now - 5 * kRestartHourNs;
    outlived.last_sent_at = now - 2 * kRestartHourNs;
    engine.persist_outbox_entry(outlived);
    // Pending-session queue: two for bob, and one queued two hours ago.
    for (std::uint16_t n : {10, 11, 12}) {
      PayloadRequest request;
      request.recipient = "bob";
      request.content = "waiting " + std::to_string(n);
      request.send_label = "send_message_session_pending";
      request.message_id = id16(n);
      // Queueing accepts the old timestamp, as the assertion below shows, so message 12 is given
      // up by the restore and not here.
      if (n == 12) request.queued_at_ns = now - 2 * kRestartHourNs;
      ASSERT_TRUE(engine.queue_pending_message(request));
      if (n != 12) pending_before.push_back(id16(n).to_string());
    }
    // Three undecryptable messages from carol, a minute apart.
    for (std::uint16_t n : {20, 21, 22}) {
      // Noted before the clock advances, giving arrivals at now, now + 1 min and now + 2 min for
      // 20, 21 and 22.
      parked_before[id16(n).to_string()] = fixture.clock->now_unix_nanos();
      protocol::persist_pending_decrypt(engine.decryption_queue(), engine.config().encryption.pending_queue, engine,
                                        "carol", sealed_from_carol(n), protocol::TransportType::Ble);
      fixture.clock->advance_millis(60'000);
    }
    // Media descriptors: one recent, one older than the outbox lifetime.
    engine.persist_media_descriptor(descriptor("file-new", now - kRestartHourNs / 2));
    engine.persist_media_descriptor(descriptor("file-old", now - 2 * kRestartHourNs));
  }
  // Message 3 must be in storage too; otherwise its absence at the end would not show that the
  // restore removed it.
  for (std::uint16_t n : {1, 2, 3}) {
    const auto record = records->find({"outbox", id16(n).to_string()});
    ASSERT_NE(record, records->end()) << n;
    EXPECT_EQ(std::string(as_text(record->second).substr(0, 4)), "VKS1");
  }

  // The next launch keeps two undecryptable messages per peer.
  testing::EngineFixture fixture(restart_config(2));
  // The new fixture has its own clock. It is set to where the first one stopped, three one-minute
  // steps after now, so the parked messages are 3, 2 and 1 minutes old and none of them can be
  // lost to age.
  fixture.clock->set_unix_nanos(now + 3 * 60'000'000'000);
  attach(fixture, secure, records);
  Velkor& engine = *fixture.engine;
  protocol::LaunchDeleteBudget budget_a, budget_b, budget_c, budget_d;
  ASSERT_TRUE(engine.restore_outbox(budget_d));
  ASSERT_TRUE(engine.restore_pending_messages(budget_a));
  engine.restore_pending_decrypts(budget_b);
  ASSERT_TRUE(engine.restore_media_descriptors(budget_c));
  ASSERT_TRUE(fixture.events->empty());  // held until the engine runs
  ASSERT_TRUE(engine.start());

  // A local copy, so clearing the resend state leaves the engine's own outbox untouched.
  auto outbox_after = engine.outbox().entries();
  for (auto& [id, entry] : outbox_after) entry.resend.reset();
  EXPECT_EQ(outbox_after, outbox_before);

  std::vector<std::string> pending_after;
  // Collected into a vector, so the order 10, 11 is checked as well as the ids.
  for (const auto& message : engine.pending_session_queue().by_recipient.at("bob")) {
    pending_after.push_back(message.message_id.to_string());
  }
  EXPECT_EQ(pending_after, pending_before);

  std::map<std::string, std::int64_t> parked_after;
  for (const auto& entry : *engine.decryption_queue().entries("carol")) {
    // Comparing arrival times catches a restore that stamps entries anew: all of them would then
    // read now + 3 min.
    parked_after[entry.message_id] = entry.enqueued_at_unix_nanos;
  }
  parked_before.erase(id16(20).to_string());  // the oldest no longer fits
  EXPECT_EQ(parked_after, parked_before);

  const auto& descriptors = engine.media_state().descriptors;
  EXPECT_EQ(descriptors.size(), 1U);
  EXPECT_EQ(descriptors.at("file-new"), descriptor("file-new", now - kRestartHourNs / 2));
  // An expired descriptor must leave storage as well as memory.
  EXPECT_EQ(records->count({"media_descriptors", "file-old"}), 0U);

  // One event per message given up; the restored descriptor asks for its
  // media again.
  std::multiset<std::string> dropped;
  std::size_t resend_required = 0;
  for (const ProtocolEvent& event : *fixture.events) {
    if (event.name() == "protocol.media.resend_required") {
      ++resend_required;
      continue;
    }
    if (const auto* failed = event.get_if<ProtocolEvent::MessageFailed>()) {
      dropped.insert(failed->message_id + " " + failed->reason);
    } else if (const auto* undecryptable = event.get_if<ProtocolEvent::MessageDecryptionFailed>()) {
      dropped.insert(undecryptable->message_id + " undecryptable");
    } else {
      // Any other kind of event fails the test, so dropping file-old must not raise one of its
      // own.
      ADD_FAILURE() << "unexpected event " << event.name();
    }
  }
  EXPECT_EQ(dropped, (std::multiset<std::string>{id16(3).to_string() + " Outbox lifetime exceeded",
                                                 id16(12).to_string() + " Pending session lifetime exceeded",
                                                 id16(20).to_string() + " undecryptable"}));
  EXPECT_EQ(resend_required, 1U);
  // The given-up messages must also be gone from storage, or a later launch could find them again.
  for (const auto& gone : {std::pair<std::string, std::string>{"outbox", id16(3).to_string()},
                           {"pending_message_entries", id16(12).to_string()},
                           {"pending_decrypt_entries", id16(20).to_string()}}) {
    EXPECT_EQ(records->count(gone), 0U) << gone.first << "/" << gone.second;
  }
}

}  // namespace
}  // namespace velkor::engine

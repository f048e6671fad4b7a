// The pending-decryption restore and the both-create gate restore: the age
// limit, key checks, the strict pool, arrival order with the first arrival
// times kept, the listing cap, and a power cut after every storage call.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "engine/sessions/session_layer_state.h"
#include "protocol/decryption_queue/decryption_queue.h"
#include "protocol/decryption_queue/pending_decrypt_record.h"
#include "queued_records_support.h"

namespace velkor::engine {
namespace {

using testing::id16;
using testing::StoredEngine;

// Seven days, 7 * 86'400'000 ms. The restore drops a record whose age equals this value and keeps
// one that is a millisecond younger.
constexpr std::int64_t kWeekMs = 604'800'000;

// Id and content both follow from n, so records with different n can be told apart. The sender is
// the same "bob" that put_record stores and queued looks up.
core::Message sealed_n(std::uint16_t n) {
  core::Message message;
  message.id = id16(n);
  message.sender = "bob";
  message.recipient = "alice";
  message.app_id = "chat";
  message.content = "__MLS_ENC__" + std::to_string(n);
  return message;
}

// Key and n are separate parameters so that a test can store a message under a key that is not its
// id. A failed ASSERT in here ends this helper, not the test that called it.
void put_record(Velkor& engine, std::string_view key, std::uint16_t n, std::int64_t first_ms) {
  const std::string json = protocol::pending_decrypt_record_json("bob", sealed_n(n), first_ms, std::nullopt);
  ASSERT_TRUE(engine.store_protocol_state("pending_decrypt_entries", key, as_bytes(json)));
}

// The queue's nanoseconds are divided down to the milliseconds the stored records use, so results
// compare directly with the first_ms given to put_record. A peer without entries gives an empty
// vector.
std::vector<std::pair<std::string, std::int64_t>> queued(Velkor& engine) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (const auto* entries = engine.decryption_queue().entries("bob")) {
    for (const auto& entry : *entries) out.emplace_back(entry.message_id, entry.enqueued_at_unix_nanos / 1'000'000);
  }
  return out;
}

TEST(PendingDecryptRestore, AgeKeyAndOrderRulesWithFirstArrivalTimesKept) {
  // The queue's own lifetime is longer than the stored records' age limit.
  EngineConfig config = testing::valid_config();
  config.protocol.encryption.pending_queue.pending_ttl_ms = 2 * kWeekMs;
  StoredEngine stored(nullptr, config);
  Velkor& engine = stored.engine();
  // Message 3 is expected back with exactly this time, so the fixture clock must not move on
  // between here and the restore.
  const std::int64_t now_ms = stored.fixture.clock->now_unix_nanos() / 1'000'000;
  put_record(engine, id16(1).to_string(), 1, now_ms - kWeekMs);        // exactly 7 days: dropped
  put_record(engine, id16(2).to_string(), 2, now_ms - kWeekMs + 1);    // kept
  put_record(engine, id16(3).to_string(), 3, now_ms + 60'000);         // in the future: kept
  std::string upper = id16(4).to_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Uppercasing leaves digits as they are, so the last character is set by hand to be sure the key
  // holds a capital letter.
  upper[upper.size() - 1] = 'A';  // a key in upper case never matches
  put_record(engine, upper, 4, now_ms);
  put_record(engine, id16(9).to_string(), 9, now_ms - 1000);           // equal times order by id text
  // Stored after 9 but expected before it, so the result cannot come from the order of the stores.
  put_record(engine, id16(8).to_string(), 8, now_ms - 1000);
  ASSERT_TRUE(engine.store_protocol_state("pending_decrypt_entries", id16(5).to_string(), as_bytes("not json")));

  platform::log::ScopedCapture capture;
  protocol::LaunchDeleteBudget pool;
  engine.restore_pending_decrypts(pool);
  ASSERT_TRUE(engine.start());
  // Sorted by first arrival, then by id text: 2 is almost seven days old, 8 and 9 tie at one
  // second, and 3 comes last because its time of now + 60 s is cut back to now.
  EXPECT_EQ(queued(engine), (std::vector<std::pair<std::string, std::int64_t>>{
                                {id16(2).to_string(), now_ms - kWeekMs + 1},
                                {id16(8).to_string(), now_ms - 1000},
                                {id16(9).to_string(), now_ms - 1000},
                                {id16(3).to_string(), now_ms}}));  // a future time counts as now
  for (const std::string& gone : {id16(1).to_string(), upper, id16(5).to_string()}) {
    EXPECT_EQ(stored.state->find("pending_decrypt_entries", gone), nullptr) << gone;
  }
  // Three records were deleted but one event came: the aged message is reported, while the
  // mismatched key and the unreadable text are dropped without an event.
  ASSERT_EQ(stored.fixture.events->size(), 1U);
  const auto* dropped = testing::first_event<ProtocolEvent::MessageDecryptionFailed>(*stored.fixture.events);
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->message_id, id16(1).to_string());
  EXPECT_EQ(dropped->reason,
            "encrypted message evicted from pending queue (expired_persisted); recoverable only if the sender resends");
  // 512 - 3 = 509, one delete each for the aged, the misnamed and the unreadable record.
  EXPECT_EQ(pool.remaining, 509U);
  const auto lines = capture.sink().records();
  ASSERT_NE(testing::find_line(lines, "Dropping pending decryption entry whose key does not match its message id"),
            nullptr);
  const auto* restored = testing::find_line(lines, "Restored pending decryption entries from storage");
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(testing::line_field(*restored, "count"), "4");
}

TEST(PendingDecryptRestore, AnEmptyPoolDeletesNothingAndReportsNoStaleRecord) {
  StoredEngine stored;
  Velkor& engine = stored.engine();
  const std::int64_t now_ms = stored.fixture.clock->now_unix_nanos() / 1'000'000;
  // Exactly at the age limit, so the restore would delete this record if the pool allowed it.
  put_record(engine, id16(1).to_string(), 1, now_ms - kWeekMs);
  put_record(engine, id16(2).to_string(), 2, now_ms);
  platform::log::ScopedCapture capture;
  protocol::LaunchDeleteBudget pool;
  // The pool limits deletes, not loads: the stale record has to stay on disk, while message 2 is
  // still read and queued.
  pool.remaining = 0;
  engine.restore_pending_decrypts(pool);
  ASSERT_TRUE(engine.start());
  EXPECT_NE(stored.state->find("pending_decrypt_entries", id16(1).to_string()), nullptr);
  EXPECT_EQ(queued(engine).size(), 1U);
  // The stale message is reported only when its record is really deleted. Reporting it now would
  // mean a second report from the later launch that removes it.
  EXPECT_TRUE(stored.fixture.events->empty());
  const auto lines = capture.sink().records();
  const auto* spent = testing::find_line(
      lines,
      "Pending decryption prune hit its share of the launch delete budget; the rest is left on disk for a later launch");
  ASSERT_NE(spent, nullptr);
  EXPECT_EQ(testing::line_field(*spent, "deleted"), "0");
  // The line gives the fixed share of 512, not what was left in the pool, which was 0 here.
  EXPECT_EQ(testing::line_field(*spent, "budget"), "512");
}

TEST(PendingDecryptRestore, QueueEvictionsDeleteAndReportOnce) {
  EngineConfig config = testing::valid_config();
  config.protocol.encryption.pending_queue.max_pending_per_peer = 2;
  StoredEngine stored(nullptr, config);
  Velkor& engine = stored.engine();
  const std::int64_t now_ms = stored.fixture.clock->now_unix_nanos() / 1'000'000;
  // The arrival times are now - 9, now - 8 and now - 7, so with room for two the queue gives up
  // message 1.
  for (std::uint16_t n = 1; n <= 3; ++n) put_record(engine, id16(n).to_string(), n, now_ms - 10 + n);
  protocol::LaunchDeleteBudget pool;
  engine.restore_pending_decrypts(pool);
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(queued(engine).size(), 2U);
  // An eviction during the restore must also remove the stored record, or the next launch would
  // load the same message and evict and report it again.
  EXPECT_EQ(stored.state->find("pending_decrypt_entries", id16(1).to_string()), nullptr);
  ASSERT_EQ(stored.fixture.events->size(), 1U);
  EXPECT_EQ(testing::first_event<ProtocolEvent::MessageDecryptionFailed>(*stored.fixture.events)->message_id,
            id16(1).to_string());
}

TEST(PendingDecryptRestore, StorageFailuresLeaveRecordsForALaterLaunch) {
  auto inner = std::make_shared<protocol::testing::MemoryStateStorage>();
  // Armed to fail the first List call, so the stores that set up the records go through.
  auto faults = std::make_shared<protocol::testing::FaultInjectingStorage>(
      inner, protocol::testing::StorageOp::List, 1, protocol::StateStoreError::load_failed("gone"));
  StoredEngine stored(faults);
  Velkor& engine = stored.engine();
  const std::int64_t now_ms = stored.fixture.clock->now_unix_nanos() / 1'000'000;
  put_record(engine, id16(1).to_string(), 1, now_ms);
  put_record(engine, id16(2).to_string(), 2, now_ms - kWeekMs);
  platform::log::ScopedCapture capture;
  protocol::LaunchDeleteBudget pool;
  engine.restore_pending_decrypts(pool);  // the listing fails: nothing read, nothing deleted
  const auto lines = capture.sink().records();
  const auto* failed = testing::find_line(lines, "Failed to list pending decryption entries from storage");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(testing::line_field(*failed, "error"), "Failed to load protocol state: gone");
  EXPECT_TRUE(queued(engine).empty());

  // A failed load leaves the record; a failed delete of the stale one too.
  faults->rearm(protocol::testing::StorageOp::Load, 1, protocol::StateStoreError::load_failed("disk"));
  // The one armed failure hits the load of message 1. The restore goes on past it and still finds
  // and deletes the aged message 2.
  engine.restore_pending_decrypts(pool);
  EXPECT_TRUE(queued(engine).empty());
  // Asked of the inner storage, so the check does not pass through the fault layer.
  EXPECT_NE(inner->find("pending_decrypt_entries", id16(1).to_string()), nullptr);
  EXPECT_EQ(inner->find("pending_decrypt_entries", id16(2).to_string()), nullptr);
  put_record(engine, id16(3).to_string(), 3, now_ms - kWeekMs);
  faults->rearm(protocol::testing::StorageOp::Delete, 1, protocol::StateStoreError::delete_failed("disk"));
  // A new engine on the same storage stands for the next launch. Its first delete fails, and that
  // must not stop the rest of the restore.
  testing::Relaunch next(stored, faults);
  protocol::LaunchDeleteBudget fresh;
  next.engine().restore_pending_decrypts(fresh);
  EXPECT_NE(inner->find("pending_decrypt_entries", id16(3).to_string()), nullptr);
  // Message 1, whose load failed before, is picked up now because its record was left alone.
  ASSERT_EQ(queued(next.engine()).size(), 1U);
  EXPECT_EQ(queued(next.engine())[0].first, id16(1).to_string());
}

// A launch cut short after n storage calls, for every n, then a full one:
// the two newest messages are queued once with their first arrival times,
// the evicted and the aged are reported and gone, the unusable gone.
TEST(PendingDecryptRestore, APowerCutAfterAnyCallLosesNothingSilently) {
  EngineConfig config = testing::valid_config();
  config.protocol.encryption.pending_queue.max_pending_per_peer = 2;
  StoredEngine seed(nullptr, config);
  Velkor& engine = seed.engine();
  const std::int64_t now_ms = seed.fixture.clock->now_unix_nanos() / 1'000'000;
  // Arrival times are now - 99, now - 98 and now - 97. With two places per peer, 1 is evicted and
  // the expected times of 2 and 3 are the last two.
  for (std::uint16_t n = 1; n <= 3; ++n) put_record(engine, id16(n).to_string(), n, now_ms - 100 + n);
  put_record(engine, id16(4).to_string(), 4, now_ms - kWeekMs);
  put_record(engine, id16(6).to_string(), 7, now_ms);  // misnamed
  ASSERT_TRUE(engine.store_protocol_state("pending_decrypt_entries", id16(5).to_string(), as_bytes("not json")));
  // A copy, so that each cut point starts from the same stored records whatever the launch before
  // it deleted.
  const protocol::testing::StateRecords original = *seed.records;

  for (std::size_t cut = 0;; ++cut) {
    auto records = std::make_shared<protocol::testing::StateRecords>(original);
    auto power = std::make_shared<protocol::testing::PowerCutStorage>(
        std::make_shared<protocol::testing::MemoryStateStorage>(records), cut);
    // Collected over both launches, because the cut decides which of the two gets to report a
    // message.
    std::set<std::string> reported;
    const auto collect = [&reported](const std::vector<ProtocolEvent>& events) {
      for (const ProtocolEvent& event : events) {
        if (const auto* failed = event.get_if<ProtocolEvent::MessageDecryptionFailed>()) {
          reported.insert(failed->message_id);
        }
      }
    };
    {
      // The inner block ends the first engine before the second one opens the same records. Its
      // start() must succeed even when the storage has already stopped working.
      testing::Relaunch first(seed, power, config);
      protocol::LaunchDeleteBudget pool;
      first.engine().restore_pending_decrypts(pool);
      ASSERT_TRUE(first.engine().start());
      collect(*first.fixture.events);
    }
    testing::Relaunch second(seed, std::make_shared<protocol::testing::MemoryStateStorage>(records), config);
    protocol::LaunchDeleteBudget pool;
    second.engine().restore_pending_decrypts(pool);
    ASSERT_TRUE(second.engine().start());
    collect(*second.fixture.events);

    EXPECT_EQ(queued(second.engine()), (std::vector<std::pair<std::string, std::int64_t>>{
                                           {id16(2).to_string(), now_ms - 98}, {id16(3).to_string(), now_ms - 97}}))
        << "cut " << cut;
    // The unreadable record 5 and the misnamed record 6 must not show up here: they are removed
    // without an event.
    EXPECT_EQ(reported, (std::set{id16(1).to_string(), id16(4).to_string()})) << "cut " << cut;
    std::set<std::string> on_disk;
    for (const auto& [slot, value] : *records) {
      if (slot.first == "pending_decrypt_entries") on_disk.insert(slot.second);
    }
    EXPECT_EQ(on_disk, (std::set{id16(2).to_string(), id16(3).to_string()})) << "cut " << cut;
    // If a launch needs 12 calls, cuts 0 to 11 each stop it early, cut 12 lets it finish, and the
    // loop ends there.
    if (power->calls() <= cut) break;  // the whole launch fitted: every cut point was tried
  }
}

// One peer more than the cap of 16384 is stored. The number is padded to five digits so that text
// order equals number order and peer16384 is the last key.
TEST(BothCreateGateRestore, AddsTheListedPeersUpToTheCap) {
  StoredEngine stored;
  for (int n = 0; n < 16385; ++n) {
    stored.state->put("both_create_awaiting_decrypt", fmt::format("peer{:05}", n), as_bytes("anything"));
  }
  // Put into the gate before the restore, to show that the restore adds to what is held instead of
  // replacing it, and that this entry does not use up a place under the cap.
  stored.engine().session_layer().both_create_awaiting_decrypt.insert("already");
  platform::log::ScopedCapture capture;
  stored.engine().restore_both_create_gate();
  const auto& gate = stored.engine().session_layer().both_create_awaiting_decrypt;
  EXPECT_EQ(gate.size(), 16385U);  // 16384 restored plus the one held before
  EXPECT_FALSE(gate.contains("peer16384"));
  const auto lines = capture.sink().records();
  const auto* cap = testing::find_line(
      lines, "Both-create owner gate listed more peers than any legitimate run can produce; ignoring the tail");
  ASSERT_NE(cap, nullptr);
  // The full length of the listing is logged, not the number of peers taken from it.
  EXPECT_EQ(testing::line_field(*cap, "listed"), "16385");
  EXPECT_EQ(testing::line_field(*cap, "cap"), "16384");
}

}  // namespace
}  // namespace velkor::engine

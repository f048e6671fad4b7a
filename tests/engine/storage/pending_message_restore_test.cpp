// The pending-message restore: records and old per-recipient queues back
// into the pending-session queue, the queue limits, the events for every
// message given up, listing failures, an unreadable session state at start,
// migration roll-back, and a power cut after every storage call followed by
// a second launch.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/pending_session/pending_session_queue.h"
#include "protocol/session/session_state.h"
#include "queued_records_support.h"

namespace velkor::engine {
namespace {

using protocol::PendingMessage;
using protocol::testing::FaultInjectingStorage;
using protocol::testing::MemoryStateStorage;
using protocol::testing::StorageOp;
using testing::failed_messages;
using testing::id16;
using testing::Relaunch;
using testing::StoredEngine;

// The reason given for messages dropped by a queue limit, whether by count, by bytes or by the
// size of the whole queue. It is compared as exact text.
constexpr std::string_view kCapacity = "Pending session queue capacity exceeded";
constexpr std::string_view kLost =
    "Queued message awaiting session establishment could not be recovered from protocol-state storage";

// The recipient is not part of the message; it is given when the message is stored. Times are in
// nanoseconds here, unlike the millisecond times of the pending decryption records.
PendingMessage pending_n(std::uint16_t n, std::int64_t queued_at_ns, std::string content = "hi") {
  PendingMessage message;
  message.content = std::move(content);
  message.message_id = id16(n);
  message.queued_at_ns = queued_at_ns;
  return message;
}

// Builds the old format, one JSON array per recipient. The text starts as "[", so a size above 1
// means an element is already there and a comma is due; an empty list gives "[]".
std::string legacy_queue(const std::vector<PendingMessage>& messages) {
  std::string out = "[";
  for (const PendingMessage& m : messages) out += (out.size() > 1 ? "," : "") + m.to_json();
  return out + "]";
}

// Ids come back in queue order, so tests can check which message is oldest. An unknown recipient
// gives an empty vector, and find() keeps the lookup from adding one.
std::vector<std::string> queued_ids(Velkor& engine, std::string_view recipient) {
  std::vector<std::string> ids;
  const auto& lists = engine.pending_session_queue().by_recipient;
  if (auto found = lists.find(recipient); found != lists.end()) {
    for (const PendingMessage& m : found->second) ids.push_back(m.message_id.to_string());
  }
  return ids;
}

// Restores, then starts so held events reach the listener.
void restore_and_start(Velkor& engine, protocol::LaunchDeleteBudget& budget) {
  // A failed restore returns from this helper before start(), so a test that expects an error
  // calls restore_pending_messages itself.
  ASSERT_TRUE(engine.restore_pending_messages(budget));
  ASSERT_TRUE(engine.start());
}

TEST(PendingMessageRestore, SixtyFiveForOneRecipientLoseTheOldestWithTiesByIdText) {
  StoredEngine stored;
  // One second back, so the few nanoseconds added below still leave the times in the past.
  const std::int64_t t = stored.fixture.clock->now_unix_nanos() - 1'000'000'000;
  for (std::uint16_t n = 1; n <= 65; ++n) {
    // 1 and 2 share the oldest time; 1's id text sorts first.
    ASSERT_TRUE(stored.engine().persist_pending_message("bob", pending_n(n, n <= 2 ? t : t + n)));
  }
  protocol::LaunchDeleteBudget budget;
  restore_and_start(stored.engine(), budget);
  const auto ids = queued_ids(stored.engine(), "bob");
  ASSERT_EQ(ids.size(), 64U);
  // 65 messages against a limit of 64 cost one. Messages 1 and 2 tie for oldest, and 2 at the
  // front shows that the smaller id text was dropped.
  EXPECT_EQ(ids.front(), id16(2).to_string());
  EXPECT_EQ(stored.state->find("pending_message_entries", id16(1).to_string()), nullptr);
  EXPECT_EQ(failed_messages(*stored.fixture.events),
            (std::vector{std::pair(id16(1).to_string(), std::string(kCapacity))}));
}

TEST(PendingMessageRestore, PerRecipientBytesAndTheWholeQueueBoundWhatIsKept) {
  StoredEngine stored;
  const std::int64_t t = stored.fixture.clock->now_unix_nanos() - 1'000'000'000;
  // Two messages of just over 1 MiB each pass 2097152 bytes together.
  ASSERT_TRUE(stored.engine().persist_pending_message("bob", pending_n(1, t, std::string(1'048'577, 'a'))));
  // 2 * 1'048'577 = 2'097'154 bytes, two over the limit of 2'097'152, so the older message 1 has
  // to go.
  ASSERT_TRUE(stored.engine().persist_pending_message("bob", pending_n(2, t + 1, std::string(1'048'577, 'b'))));
  // 65 recipients of 64 small messages: 4160 in all, the 64 oldest go.
  std::uint16_t n = 100;
  for (int r = 0; r < 65; ++r) {
    for (int m = 0; m < 64; ++m, ++n) {
      // The time grows with n and starts at t + 110, later than both of bob's messages. That fixes
      // one order over the whole queue: bob's message 2, then peer100's 64 messages, then the
      // rest.
      ASSERT_TRUE(stored.engine().persist_pending_message("peer" + std::to_string(100 + r), pending_n(n, t + 10 + n)));
    }
  }
  platform::log::ScopedCapture capture;
  protocol::LaunchDeleteBudget budget;
  restore_and_start(stored.engine(), budget);
  // bob's surviving message is the oldest of the whole queue and goes too.
  EXPECT_TRUE(queued_ids(stored.engine(), "bob").empty());
  const auto lines = capture.sink().records();
  const auto* bytes = testing::find_line(lines, "Restored pending queue exceeded the per-peer byte budget");
  ASSERT_NE(bytes, nullptr);
  // One message over the byte limit is enough; message 2 alone fits and passes on to the limit for
  // the whole queue.
  EXPECT_EQ(testing::line_field(*bytes, "dropped"), "1");
  EXPECT_EQ(testing::line_field(*bytes, "limit"), "2097152");
  EXPECT_EQ(stored.engine().pending_session_queue().total_count(), 4096U);
  // 4161 kept at first: bob's surviving message and the first 64 small ones go.
  const auto failed = failed_messages(*stored.fixture.events);
  // One message falls to the byte limit, and 4161 - 4096 = 65 more fall to the limit for the whole
  // queue.
  ASSERT_EQ(failed.size(), 66U);
  // The limits per recipient are applied before the one for the whole queue, so the byte drop is
  // reported first. The later reports are gathered in a set, as their order is not checked.
  EXPECT_EQ(failed[0].first, id16(1).to_string());
  std::set<std::string> evicted;
  for (std::size_t i = 1; i < failed.size(); ++i) evicted.insert(failed[i].first);
  EXPECT_TRUE(evicted.contains(id16(2).to_string()));
  // Ids 100 to 163 belong to the first recipient of the loop, whose messages are the oldest after
  // bob's.
  for (std::uint16_t k = 100; k < 164; ++k) EXPECT_TRUE(evicted.contains(id16(k).to_string())) << k;
}

TEST(PendingMessageRestore, UnusableRecordsAreDeletedAndReported) {
  StoredEngine stored;
  const std::int64_t t = stored.fixture.clock->now_unix_nanos();
  auto& engine = stored.engine();
  // The body is unreadable and the key is no id either, so there is no message id to report. This
  // one ends as a diagnostic that carries the key.
  ASSERT_TRUE(engine.store_protocol_state("pending_message_entries", "not-a-uuid", as_bytes("garbage")));
  // The body holds message 2 under the key of message 1. The loss is reported under the key's id,
  // and message 2 is not named.
  ASSERT_TRUE(engine.store_protocol_state("pending_message_entries", id16(1).to_string(),
                                          as_bytes(protocol::pending_message_record_json("bob", pending_n(2, t)))));
  ASSERT_TRUE(engine.persist_pending_message("", pending_n(3, t)));
  ASSERT_TRUE(engine.store_protocol_state("pending_messages", "", as_bytes(legacy_queue({pending_n(4, t)}))));
  // A broken old queue gives no message ids, so the loss is reported once for the recipient as a
  // diagnostic.
  ASSERT_TRUE(engine.store_protocol_state("pending_messages", "carol", as_bytes("{")));
  protocol::LaunchDeleteBudget budget;
  restore_and_start(engine, budget);
  EXPECT_TRUE(engine.pending_session_queue().by_recipient.empty());
  // Unusable records must leave both categories, or each later launch would find and report them
  // again.
  for (const auto& [slot, value] : *stored.records) {
    EXPECT_TRUE(slot.first != "pending_message_entries" && slot.first != "pending_messages") << slot.second;
  }
  const std::string invalid = "Recipient is not a valid user ID; queued message cannot be delivered";
  // The order counts: the messages with an invalid recipient, from a record and then from an old
  // queue, come before the record that could not be recovered.
  EXPECT_EQ(failed_messages(*stored.fixture.events),
            (std::vector<std::pair<std::string, std::string>>{{id16(3).to_string(), invalid},
                                                              {id16(4).to_string(), invalid},
                                                              {id16(1).to_string(), std::string(kLost)}}));
  std::vector<std::pair<std::string, std::string>> diags;
  for (const ProtocolEvent& event : *stored.fixture.events) {
    if (const auto* d = event.get_if<ProtocolEvent::ConvergenceDiag>()) diags.emplace_back(d->peer_id, d->detail);
  }
  EXPECT_EQ(diags, (std::vector<std::pair<std::string, std::string>>{
                       {"not-a-uuid", std::string(kLost) + ", and its message id could not be recovered from the record key"},
                       {"carol",
                        "Queued messages awaiting session establishment could not be recovered from protocol-state "
                        "storage and have been dropped"}}));
}

TEST(PendingMessageRestore, LegacyQueuesMigrateOnceAndTheRecordCopyWins) {
  StoredEngine stored;
  const std::int64_t t = stored.fixture.clock->now_unix_nanos();
  auto& engine = stored.engine();
  PendingMessage recorded = pending_n(5, t, "from the record");
  ASSERT_TRUE(engine.persist_pending_message("bob", recorded));
  // Message 5 is both in the old queue and in a record of its own, with different contents to show
  // which copy is kept. Message 6 is in the old queue only.
  ASSERT_TRUE(engine.store_protocol_state(
      "pending_messages", "bob", as_bytes(legacy_queue({pending_n(5, t, "old copy"), pending_n(6, t + 1)}))));
  ASSERT_TRUE(engine.store_protocol_state("pending_messages", "carol", as_bytes(legacy_queue({pending_n(7, t)}))));
  protocol::LaunchDeleteBudget budget;
  restore_and_start(engine, budget);
  EXPECT_EQ(queued_ids(engine, "bob"), (std::vector{id16(5).to_string(), id16(6).to_string()}));
  EXPECT_EQ(engine.pending_session_queue().by_recipient.at("bob")[0].content, "from the record");
  EXPECT_EQ(queued_ids(engine, "carol"), std::vector{id16(7).to_string()});
  // The old queue may go once its messages have records of their own, as the check for message 6
  // below shows.
  EXPECT_EQ(stored.state->find("pending_messages", "bob"), nullptr);
  EXPECT_EQ(stored.state->find("pending_messages", "carol"), nullptr);
  EXPECT_NE(stored.state->find("pending_message_entries", id16(6).to_string()), nullptr);
  // Dropping the second copy of message 5 is not a loss, so no event is raised for it.
  EXPECT_TRUE(failed_messages(*stored.fixture.events).empty());

  // The old queues are gone by now, so this launch must reach the same result from the records
  // alone.
  Relaunch next(stored, stored.state);
  protocol::LaunchDeleteBudget again;
  restore_and_start(next.engine(), again);
  EXPECT_EQ(queued_ids(next.engine(), "bob"), queued_ids(engine, "bob"));
  EXPECT_EQ(queued_ids(next.engine(), "carol"), queued_ids(engine, "carol"));
}

TEST(PendingMessageRestore, AFailedMigrationWriteRollsTheRecipientBack) {
  auto inner = std::make_shared<MemoryStateStorage>();
  // Built with 0 so that the store of the old queue below succeeds. The rearm after it makes the
  // first store of the restore fail.
  auto faults = std::make_shared<FaultInjectingStorage>(inner, StorageOp::Store, 0,
                                                        protocol::StateStoreError::store_failed("disk"));
  StoredEngine stored(faults);
  const std::int64_t t = stored.fixture.clock->now_unix_nanos();
  const std::string queue = legacy_queue({pending_n(1, t), pending_n(2, t + 1)});
  ASSERT_TRUE(stored.engine().store_protocol_state("pending_messages", "bob", as_bytes(queue)));
  faults->rearm(StorageOp::Store, 1, protocol::StateStoreError::store_failed("disk"));
  platform::log::ScopedCapture capture;
  protocol::LaunchDeleteBudget budget;
  restore_and_start(stored.engine(), budget);
  EXPECT_TRUE(queued_ids(stored.engine(), "bob").empty());
  // A recipient is migrated as a whole or not at all: the old queue stays complete on disk and
  // nothing of it is queued.
  EXPECT_NE(inner->find("pending_messages", "bob"), nullptr);
  // Only one store was armed to fail, so a record for message 2 would mean that part of a
  // rolled-back migration was left behind.
  EXPECT_EQ(inner->find("pending_message_entries", id16(2).to_string()), nullptr);
  const auto lines = capture.sink().records();
  const auto* rolled = testing::find_line(
      lines, "Legacy pending queue could not be migrated this launch; leaving it on disk for a later one");
  ASSERT_NE(rolled, nullptr);
  EXPECT_EQ(testing::line_field(*rolled, "count"), "2");
  // Both messages are still in the old queue, so reporting them as failed would be wrong.
  EXPECT_TRUE(failed_messages(*stored.fixture.events).empty());

  // Both listings fail with their own texts.
  for (std::size_t nth : {1U, 2U}) {
    // The first List call reads the records and the second the old queues, so nth chooses which of
    // the two fails.
    faults->rearm(StorageOp::List, nth, protocol::StateStoreError::load_failed("gone"));
    Relaunch next(stored, faults);
    protocol::LaunchDeleteBudget fresh;
    auto restored = next.engine().restore_pending_messages(fresh);
    // A failed listing is returned to the caller here, whereas the pending decryption restore logs
    // it and goes on.
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(), std::string(nth == 1 ? "Failed to list pending messages: "
                                                               : "Failed to list legacy pending messages: ") +
                                              "Failed to load protocol state: gone");
  }
}

TEST(PendingMessageRestore, AnUnreadableSessionStateIsReportedPerPeerAndTheMessagesStay) {
  // Only loads of the session state category fail. The pending records themselves stay readable,
  // so the restore gets as far as asking for each peer's session.
  auto failing = std::make_shared<testing::CategoryFailure>(std::make_shared<MemoryStateStorage>(), StorageOp::Load,
                                                            std::string(protocol::kSessionStateCategory));
  StoredEngine stored(failing);
  const std::int64_t t = stored.fixture.clock->now_unix_nanos();
  ASSERT_TRUE(stored.engine().persist_pending_message("bob", pending_n(1, t)));
  ASSERT_TRUE(stored.engine().persist_pending_message("carol", pending_n(2, t)));
  platform::log::ScopedCapture capture;
  protocol::LaunchDeleteBudget budget;
  restore_and_start(stored.engine(), budget);

  std::vector<std::pair<std::string, std::string>> warned;
  for (const auto& record : capture.sink().records()) {
    // Other lines may be logged during the restore and the start, so just the warning under test
    // is looked at. Its fields are checked by name and order.
    if (record.message != "Failed to read session confirmation state while restoring pending messages") continue;
    EXPECT_EQ(record.level, platform::log::Level::Warn);
    EXPECT_EQ(record.target, "velkor::protocol::send");
    ASSERT_EQ(record.fields.size(), 2U);
    EXPECT_EQ(record.fields[0].name, "recipient");
    EXPECT_EQ(record.fields[1].name, "error");
    warned.emplace_back(record.fields[0].value, record.fields[1].value);
  }
  const auto failure = [](std::string_view peer) {
    return "Failed to load session state for " + std::string(peer) + ": Failed to load protocol state: disk gone";
  };
  // One warning for each peer with messages, each with the storage error wrapped in a text that
  // names the peer.
  EXPECT_EQ(warned, (std::vector<std::pair<std::string, std::string>>{{"bob", failure("bob")},
                                                                      {"carol", failure("carol")}}));
  // Not knowing the session state is no reason to give a message up: both stay queued.
  EXPECT_EQ(queued_ids(stored.engine(), "bob"), std::vector{id16(1).to_string()});
  EXPECT_EQ(queued_ids(stored.engine(), "carol"), std::vector{id16(2).to_string()});
}

// Every message stored before a launch cut short after n storage calls is,
// after the next launch, queued once, reported, or still on disk.
TEST(PendingMessageRestore, APowerCutAfterAnyCallLosesNothingSilently) {
  StoredEngine seed;
  const std::int64_t t = seed.fixture.clock->now_unix_nanos();
  auto& engine = seed.engine();
  for (std::uint16_t n = 1; n <= 3; ++n) ASSERT_TRUE(engine.persist_pending_message("bob", pending_n(n, t + n)));
  ASSERT_TRUE(engine.store_protocol_state("pending_message_entries", id16(20).to_string(), as_bytes("corrupt")));
  // Message 2 also has a record, so a cut in the middle of the migration could leave both copies
  // behind. Messages 4, 10 and 11 exist in the old queues only.
  ASSERT_TRUE(engine.store_protocol_state("pending_messages", "bob",
                                          as_bytes(legacy_queue({pending_n(2, t), pending_n(4, t + 4)}))));
  ASSERT_TRUE(engine.store_protocol_state("pending_messages", "carol",
                                          as_bytes(legacy_queue({pending_n(10, t), pending_n(11, t + 1)}))));
  const protocol::testing::StateRecords original = *seed.records;
  // Must name each id stored above, including 20, whose record is corrupt and can end only as
  // reported or still on disk.
  const std::vector<std::uint16_t> stored_ids{1, 2, 3, 4, 10, 11, 20};

  for (std::size_t cut = 0;; ++cut) {
    auto records = std::make_shared<protocol::testing::StateRecords>(original);
    auto power = std::make_shared<testing::PowerCutStorage>(std::make_shared<MemoryStateStorage>(records), cut);
    std::set<std::string> reported;
    {
      // The result of this restore is ignored, because a cut during a listing makes it return an
      // error. The engine must still start after that.
      Relaunch first(seed, power);
      protocol::LaunchDeleteBudget budget;
      (void)first.engine().restore_pending_messages(budget);
      ASSERT_TRUE(first.engine().start());
      for (const auto& [id, reason] : failed_messages(*first.fixture.events)) reported.insert(id);
    }
    Relaunch second(seed, std::make_shared<MemoryStateStorage>(records));
    protocol::LaunchDeleteBudget budget;
    // The second launch has working storage, so here the restore itself must succeed.
    restore_and_start(second.engine(), budget);
    for (const auto& [id, reason] : failed_messages(*second.fixture.events)) reported.insert(id);
    // Counted rather than kept as a set, so that a message queued twice shows up.
    std::map<std::string, int> queued;
    for (const auto& [recipient, list] : second.engine().pending_session_queue().by_recipient) {
      for (const PendingMessage& m : list) ++queued[m.message_id.to_string()];
    }
    for (std::uint16_t n : stored_ids) {
      const std::string id = id16(n).to_string();
      bool on_disk = records->contains({"pending_message_entries", id});
      for (const auto& [slot, value] : *records) {
        // An old queue is one value for many messages, so the id is searched for in its text
        // instead of being looked up as a key.
        if (slot.first == "pending_messages" && as_text(value).find(id) != std::string_view::npos) on_disk = true;
      }
      EXPECT_LE(queued[id], 1) << "cut " << cut << " id " << n;
      // Being on disk is enough: a message that the second launch could not queue is not lost
      // while a later one can still read it.
      EXPECT_TRUE(queued[id] == 1 || reported.contains(id) || on_disk) << "cut " << cut << " lost id " << n;
    }
    // calls() goes above cut as long as the cut stopped something. The loop ends at the first cut
    // that the whole launch stayed within.
    if (power->calls() <= cut) break;  // the whole launch fitted: every cut point was tried
  }
}

}  // namespace
}  // namespace velkor::engine

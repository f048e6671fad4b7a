// Outbox records and their restore: the record form, the writer's
// exclusions, the lifetime and relay-push filters, the 500-entry and
// 2000-key caps, unrecoverable records, the merge with the live outbox, a
// restart over the same storage and a power cut after every storage call.
#include <gtest/gtest.h>

#include <set>

#include "delivery/outbox_record.h"
#include "engine/storage/record_clearers.h"
#include "platform/time/rfc3339.h"
#include "queued_records_support.h"

namespace velkor::engine {
namespace {

using delivery::OutboxEntry;
using protocol::testing::FaultInjectingStorage;
using protocol::testing::StorageOp;
using testing::failed_messages;
using testing::find_line;
using testing::line_field;
using testing::id16;
using testing::outbox_entry;
using testing::StoredEngine;
using testing::hour_lifetime;

// Entries are written by persist_outbox_entry or outbox_upsert and come back through
// restore_outbox, which parses, filters and merges them into the live outbox. Ages are counted
// back in nanoseconds from the fixture's clock, so a limit can be met exactly or missed by one.
// Tests that check what the host is told call start after the restore and then read the events. A
// restart is a new engine given the same secure storage and the same records, with nothing carried
// over in memory. Storage wrappers that fail a chosen call or cut the power show what remains for
// the next launch.
constexpr std::int64_t kHourNs = 3'600'000'000'000;

TEST(OutboxRecord, RoundTripsInBothFormsAndRefusesWhatIsNotOneRecord) {
  // The first time has 123 ms and the second a whole second, so the JSON must show both forms:
  // 22:13:20.123Z with its fraction and 22:13:21Z without one.
  OutboxEntry entry = outbox_entry(1, 1'700'000'000'123'000'000, 1'700'000'001'000'000'000);
  entry.relay_pushed = true;
  entry.taken_by_a_link = true;
  const std::string json = delivery::outbox_entry_json(entry);
  EXPECT_TRUE(json.starts_with("{\"message\":{")) << json;
  EXPECT_NE(json.find("\"attempt_count\":3,\"first_sent_at\":\"2023-11-14T22:13:20.123Z\","
                      "\"last_sent_at\":\"2023-11-14T22:13:21Z\",\"last_transport\":\"ble\",\"relay_pushed\":true,"
                      "\"taken_by_a_link\":true}"),
            std::string::npos)
      << json;
  auto back = delivery::outbox_entry_from_json(json);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, entry);

  // The opening text is 11 characters long, so a message that ends where the attempt_count field
  // begins, at position p, has length p - 11. This relies on attempt_count being written directly
  // after the message.
  const std::string message =
      json.substr(std::string_view("{\"message\":").size(), json.find(",\"attempt_count\"") - 11);
  // The array form goes by position: message, attempts, first sent, last sent, transport, relay
  // pushed. It stops before the place of the taken mark.
  const std::string array = "[" + message + ",3,\"2023-11-14T22:13:20.123Z\",\"2023-11-14T22:13:21Z\",null,false]";
  auto from_array = delivery::outbox_entry_from_json(array);
  ASSERT_TRUE(from_array) << from_array.error().display();
  EXPECT_FALSE(from_array->last_transport);
  EXPECT_FALSE(from_array->relay_pushed);
  // Records written before entries kept whether a link took them count as
  // taken: one may have been.
  EXPECT_TRUE(from_array->taken_by_a_link);
  entry.taken_by_a_link = false;
  auto untaken = delivery::outbox_entry_from_json(delivery::outbox_entry_json(entry));
  ASSERT_TRUE(untaken) << untaken.error().display();
  EXPECT_EQ(*untaken, entry);
  // Here the array has eight places. The null in the seventh has to be there, because the mark is
  // found by its position, the eighth; an explicit false must then win over the default of true.
  auto untaken_array = delivery::outbox_entry_from_json(
      "[" + message + ",0,\"2023-11-14T22:13:20Z\",\"2023-11-14T22:13:20Z\",null,false,null,false]");
  ASSERT_TRUE(untaken_array) << untaken_array.error().display();
  EXPECT_FALSE(untaken_array->taken_by_a_link);

  // Leaves out the three optional fields. Transport and relay push fall back to absent and false,
  // while the taken mark falls back to true.
  const std::string minimal = "{\"message\":" + message +
                              ",\"attempt_count\":0,\"first_sent_at\":\"2023-11-14T22:13:20Z\","
                              "\"last_sent_at\":\"2023-11-14T22:13:20Z\"}";
  auto defaults = delivery::outbox_entry_from_json(minimal);
  ASSERT_TRUE(defaults) << defaults.error().display();
  EXPECT_FALSE(defaults->last_transport);
  EXPECT_FALSE(defaults->relay_pushed);
  EXPECT_TRUE(defaults->taken_by_a_link);

  // In order: the message key given twice, text after the closing brace, and last_sent_at missing.
  // Taking minimal from its second character drops its opening brace, so that it continues the
  // object already begun.
  for (const std::string& bad : {"{\"message\":" + message + "," + minimal.substr(1), minimal + " x",
                                 minimal.substr(0, minimal.find(",\"last_sent_at\"")) + "}"}) {
    EXPECT_FALSE(delivery::outbox_entry_from_json(bad)) << bad;
  }
}

TEST(OutboxRecord, ASealedMessagesPlaintextComesBackButIsNeverStoredInTheClear) {
  StoredEngine stored;
  const std::int64_t now = stored.fixture.clock->now_unix_nanos();
  OutboxEntry entry = outbox_entry(1, now, now);
  // The prefix marks the content as already encrypted. The readable text then exists only in the
  // resend record, which is why that record has to survive a restart.
  entry.message.content = "__MLS_ENC__{}";
  const core::ForwardInfo origin{"carol", id16(9), 1'700'000'000'000, 2};
  entry.resend = delivery::ResendRecord{
      .plaintext = "typed in the clear",
      .extras = protocol::RichSendExtras{.reply_context = std::nullopt, .media_metadata = std::nullopt,
                                         .forward_info = origin},
      .priority = core::MessagePriority::High,
      .reply_to = id16(8),
      .content_type = core::ContentType::Image,
      .media_metadata = std::nullopt,
      .forwarded_from = origin};
  // The JSON form does carry the plaintext, or this comparison would fail. What keeps it out of
  // storage is the sealing done by the writer, so the search below looks at the stored bytes.
  auto back = delivery::outbox_entry_from_json(delivery::outbox_entry_json(entry));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, entry);

  stored.engine().persist_outbox_entry(entry);
  const Bytes* record = stored.state->find("outbox", entry.message.id.to_string());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(as_text(*record).find("typed in the clear"), std::string_view::npos);

  // This engine's outbox starts empty, so the resend data can only come from the stored record. It
  // gets the secure storage of the engine that sealed the record.
  testing::EngineFixture restarted;
  restarted.engine->attach_storages(stored.secure, std::make_shared<protocol::testing::MemoryStateStorage>(stored.records),
                                    protocol::SecureStorageKind::Host);
  protocol::LaunchDeleteBudget budget;
  ASSERT_TRUE(restarted.engine->restore_outbox(budget));
  const OutboxEntry* restored = restarted.engine->outbox().find(entry.message.id);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->resend, entry.resend);
}

TEST(OutboxRecord, WriterLeavesOutProbesAndChunksAndSealsTheRest) {
  StoredEngine stored;
  struct Case {
    std::string content;
    core::ContentType type;
    bool stored;
  };
  // The probe marker is matched as a prefix: with abc after it the entry is still left out, while
  // the marker one underscore short is ordinary text and is stored. The chunk's text is ordinary
  // too, so its content type is what keeps it out.
  const std::vector<Case> cases{{"__MLS_CONFIRM_PROBE__", core::ContentType::Text, false},
                                {"__MLS_CONFIRM_PROBE__abc", core::ContentType::Text, false},
                                {"__MLS_CONFIRM_PROBE_", core::ContentType::Text, true},
                                {"chunk", core::ContentType::FileChunk, false},
                                {"hello", core::ContentType::Text, true}};
  std::uint16_t n = 0;
  for (const Case& c : cases) {
    // A new id for each case keeps a record stored by an earlier one from answering the lookup
    // below.
    OutboxEntry entry = outbox_entry(++n, 1, 1);
    entry.message.content = c.content;
    entry.message.content_type = c.type;
    stored.engine().persist_outbox_entry(entry);
    const Bytes* record = stored.state->find("outbox", entry.message.id.to_string());
    EXPECT_EQ(record != nullptr, c.stored) << c.content;
    if (record != nullptr) {
      // Plain JSON would begin with a brace; this mark shows that the record went through the
      // sealing write.
      EXPECT_EQ(std::string(as_text(*record).substr(0, 4)), "VKS1");
    }
  }
}

TEST(OutboxRestore, LifetimeRelayWindowAndRefreshFollowTheirRules) {
  StoredEngine stored(nullptr, hour_lifetime());
  const std::int64_t now = stored.fixture.clock->now_unix_nanos();
  // Entries 1 and 2 were both last sent two hours ago, past the one-hour lifetime, so the age of
  // the first send decides: at three hours the entry is refreshed, at four it is dropped.
  OutboxEntry refreshed = outbox_entry(1, now - 3 * kHourNs, now - 2 * kHourNs);
  OutboxEntry expired = outbox_entry(2, now - 4 * kHourNs, now - 2 * kHourNs);
  // The relay window runs seven days from the first send. At exactly seven days it is closed, and
  // one nanosecond less leaves it open. Both entries were last sent now, so the lifetime rule does
  // not decide their fate.
  OutboxEntry relay_closed = outbox_entry(3, now - 7 * 24 * kHourNs, now);
  relay_closed.relay_pushed = true;
  OutboxEntry relay_open = outbox_entry(4, now - 7 * 24 * kHourNs + 1, now);
  relay_open.relay_pushed = true;
  // One nanosecond short of the lifetime since its last send. It is kept as it is although it was
  // first sent ten hours ago, so the limit on the first send counts only once the last send is too
  // old.
  OutboxEntry recent = outbox_entry(5, now - 10 * kHourNs, now - kHourNs + 1);
  for (const OutboxEntry& e : {refreshed, expired, relay_closed, relay_open, recent}) {
    stored.engine().persist_outbox_entry(e);
  }

  // Opened after the entries are written, so the lines checked below come from the restore and the
  // start.
  platform::log::ScopedCapture capture;
  protocol::LaunchDeleteBudget budget;
  ASSERT_TRUE(stored.engine().restore_outbox(budget));
  ASSERT_TRUE(stored.engine().start());

  const auto& entries = stored.engine().outbox().entries();
  EXPECT_EQ(entries.size(), 3U);
  EXPECT_TRUE(entries.contains(id16(1)) && entries.contains(id16(4)) && entries.contains(id16(5)));
  // The refresh moves the last send of entry 1 up to the present, which gives it a new lifetime.
  // Entry 5 must keep its old time, or each launch would prolong it.
  EXPECT_EQ(entries.at(id16(1)).last_sent_at, now);
  EXPECT_EQ(entries.at(id16(5)).last_sent_at, now - kHourNs + 1);
  // The refresh is written back.
  auto reread = delivery::outbox_entry_from_json(
      as_text(*stored.engine().read_protocol_state_record("outbox", id16(1).to_string(), nullptr)->value()));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->last_sent_at, now);
  // Dropped entries must leave storage as well, or the next launch would judge them again.
  EXPECT_EQ(stored.state->find("outbox", id16(2).to_string()), nullptr);
  EXPECT_EQ(stored.state->find("outbox", id16(3).to_string()), nullptr);

  // Only the lifetime drop reaches the host.
  const auto failed = failed_messages(*stored.fixture.events);
  // Entry 3 was dropped as well, but as it had been pushed to a relay its drop is only logged.
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0], std::pair(id16(2).to_string(), std::string("Outbox lifetime exceeded")));
  // The event's retry count is the entry's attempt count, which outbox_entry sets to 3.
  EXPECT_EQ(testing::first_event<ProtocolEvent::MessageFailed>(*stored.fixture.events)->retry_count, 3U);
  const auto records = capture.sink().records();
  std::vector<std::string> actions;
  for (const auto& record : records) {
    if (record.message == "outbox_entry_dropped" || record.message == "outbox_entry_restored") {
      actions.push_back(line_field(record, "message_id") + " " + line_field(record, "repair_action"));
    }
  }
  // Both drops are logged before the refresh, although id 1 comes first by key. Entries 4 and 5
  // are kept unchanged and get no line of this kind.
  EXPECT_EQ(actions, (std::vector<std::string>{id16(2).to_string() + " absolute_lifetime_exceeded",
                                               id16(3).to_string() + " relay_push_window_closed",
                                               id16(1).to_string() + " ttl_refreshed_carrier_relative"}));
  ASSERT_NE(find_line(records, "Restored outbox entries from storage"), nullptr);
  EXPECT_EQ(line_field(*find_line(records, "Restored outbox entries from storage"), "count"), "3");
}

TEST(OutboxRestore, KeepsTheLatest500AndReportsTheRest) {
  StoredEngine stored;
  const std::int64_t now = stored.fixture.clock->now_unix_nanos();
  // The other 500 entries share one last-sent time. Id 7 sits early in the key order, so losing
  // exactly this one shows that the cap goes by the last send and not by the key.
  for (std::uint16_t n = 1; n <= 501; ++n) {
    // id 7 was sent the longest time ago.
    stored.engine().persist_outbox_entry(outbox_entry(n, now - kHourNs, now - (n == 7 ? 1000 : 1)));
  }
  protocol::LaunchDeleteBudget budget;
  ASSERT_TRUE(stored.engine().restore_outbox(budget));
  ASSERT_TRUE(stored.engine().start());
  EXPECT_EQ(stored.engine().outbox().size(), 500U);
  EXPECT_FALSE(stored.engine().outbox().entries().contains(id16(7)));
  // An entry over the cap is deleted from storage too, so it cannot take a place again at the next
  // launch.
  EXPECT_EQ(stored.state->find("outbox", id16(7).to_string()), nullptr);
  EXPECT_EQ(failed_messages(*stored.fixture.events),
            (std::vector{std::pair(id16(7).to_string(), std::string("Outbox capacity exceeded"))}));
  // The delete of id 7 was charged to the launch's budget; keeping the 500 others was not.
  EXPECT_EQ(budget.remaining, 511U);
}

TEST(OutboxRestore, WalksAt2000KeysAndReportsUnrecoverableRecords) {
  StoredEngine stored;
  const std::int64_t now = stored.fixture.clock->now_unix_nanos();
  // Sorted keys: "0-not-a-uuid" first, then the 2000 ids.
  ASSERT_TRUE(stored.engine().store_protocol_state("outbox", "0-not-a-uuid", as_bytes("not json")));
  // Valid JSON under a readable id but without the fields of an entry, so the loss can be reported
  // under that id, unlike the record above.
  ASSERT_TRUE(stored.engine().store_protocol_state("outbox", id16(1).to_string(), as_bytes("{}")));
  for (std::uint16_t n = 2; n <= 2000; ++n) stored.engine().persist_outbox_entry(outbox_entry(n, now, now));
  // Forgets the writes made by the setup, which name id 2000 and would fail the loop below.
  stored.state->calls.clear();

  platform::log::ScopedCapture capture;
  protocol::LaunchDeleteBudget budget;
  ASSERT_TRUE(stored.engine().restore_outbox(budget));
  ASSERT_TRUE(stored.engine().start());
  // The bad key and ids 1 to 1999 fill the 2000 places, so id 2000 is the tail. No call may name
  // it: it is neither loaded nor deleted, and its record stays in storage.
  for (const auto& call : stored.state->calls) EXPECT_NE(call.key_id, id16(2000).to_string()) << call.text();
  const auto lines = capture.sink().records();
  const auto* cap = find_line(lines,
                              "Outbox store listed more entries than any legitimate run can produce; ignoring the tail");
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(line_field(*cap, "listed"), "2001");
  EXPECT_EQ(line_field(*cap, "cap"), "2000");
  // Ids 2 to 1999 give 1998 readable entries, which then meet the cap of 500.
  EXPECT_EQ(stored.engine().outbox().size(), 500U);

  const auto* diag = testing::first_event<ProtocolEvent::ConvergenceDiag>(*stored.fixture.events);
  ASSERT_NE(diag, nullptr);
  EXPECT_EQ(diag->stage, "pending_state_lost");
  // The key gives no message id for a failed-message event, so the loss is told as a diagnostic
  // with the raw key in the peer field.
  EXPECT_EQ(diag->peer_id, "0-not-a-uuid");
  EXPECT_EQ(diag->detail,
            "Outbox entry could not be recovered from protocol-state storage, and its message id could not be "
            "recovered from the record key");
  const auto failed = failed_messages(*stored.fixture.events);
  // Searched for rather than compared whole, because entries over the cap of 500 can be reported
  // in the same list.
  EXPECT_NE(std::find(failed.begin(), failed.end(),
                      std::pair(id16(1).to_string(),
                                std::string("Outbox entry could not be recovered from protocol-state storage"))),
            failed.end());
}

TEST(OutboxRestore, MergesWithTheLiveOutboxAndFailsOnlyOnTheListing) {
  StoredEngine stored;
  const std::int64_t now = stored.fixture.clock->now_unix_nanos();
  OutboxEntry on_disk = outbox_entry(1, now, now);
  // Nine attempts tell the stored copy from the live one, which keeps the count from outbox_entry.
  on_disk.attempt_count = 9;
  stored.engine().persist_outbox_entry(on_disk);
  // The live outbox holds id 1 (older copy) and id 2, never written.
  stored.engine().outbox().restore_entry(outbox_entry(1, now, now));
  stored.engine().outbox().restore_entry(outbox_entry(2, now, now));
  protocol::LaunchDeleteBudget budget;
  ASSERT_TRUE(stored.engine().restore_outbox(budget));
  // The stored copy replaces the live one with the same id, even though the send times of both are
  // equal.
  EXPECT_EQ(stored.engine().outbox().entries().at(id16(1)).attempt_count, 9U);
  // Id 2 existed only in memory. The restore writes it out, so a crash from here on does not lose
  // it.
  EXPECT_NE(stored.state->find("outbox", id16(2).to_string()), nullptr);

  // The listing is failed with each error in turn. NotFound counts as an outbox that was never
  // written, so the restore succeeds with nothing; another kind ends it and is passed on with its
  // text.
  for (const auto& error : protocol::testing::every_state_store_error()) {
    auto faults = std::make_shared<FaultInjectingStorage>(std::make_shared<protocol::testing::MemoryStateStorage>(),
                                                          StorageOp::List, 1, error);
    StoredEngine failing(faults);
    protocol::LaunchDeleteBudget fresh;
    auto restored = failing.engine().restore_outbox(fresh);
    if (error.kind == protocol::StateStoreError::Kind::NotFound) {
      EXPECT_TRUE(restored);
    } else {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().display(), "Failed to list outbox entries: " + error.display());
    }
  }
}

TEST(OutboxRestore, AFailedLoadLeavesTheRecordAndAFailedDeleteLetsItBeJudgedAgain) {
  auto inner = std::make_shared<protocol::testing::MemoryStateStorage>();
  // Only the first load fails. The wrapper passes later calls through to inner, where the test
  // checks what is really stored.
  auto faults = std::make_shared<FaultInjectingStorage>(inner, StorageOp::Load, 1,
                                                        protocol::StateStoreError::load_failed("disk"));
  StoredEngine stored(faults, hour_lifetime());
  const std::int64_t now = stored.fixture.clock->now_unix_nanos();
  stored.engine().persist_outbox_entry(outbox_entry(1, now, now));
  protocol::LaunchDeleteBudget first;
  ASSERT_TRUE(stored.engine().restore_outbox(first));
  // A load error says nothing about the record's content, so the record must stay for a later
  // launch. Deleting it here would lose a message that may still be readable.
  EXPECT_NE(inner->find("outbox", id16(1).to_string()), nullptr);
  EXPECT_FALSE(stored.engine().outbox().entries().contains(id16(1)));
  // First and last sent five hours ago, so it is past both limits and the next restore has to drop
  // it.
  stored.engine().persist_outbox_entry(outbox_entry(2, now - 5 * kHourNs, now - 5 * kHourNs));

  // The expired entry's delete fails: it is judged again by the next launch.
  testing::Relaunch second(stored, faults, hour_lifetime());
  // Armed once the new engine stands, so that the fault meets a delete made by the restore.
  faults->rearm(StorageOp::Delete, 1, protocol::StateStoreError::delete_failed("disk"));
  protocol::LaunchDeleteBudget budget;
  // A failed delete does not fail the restore; the record is simply still there afterwards.
  ASSERT_TRUE(second.engine().restore_outbox(budget));
  EXPECT_NE(inner->find("outbox", id16(2).to_string()), nullptr);
  testing::Relaunch third(stored, faults, hour_lifetime());
  protocol::LaunchDeleteBudget again;
  // The fault was used up by the launch before, so the same verdict now ends in a real delete.
  ASSERT_TRUE(third.engine().restore_outbox(again));
  EXPECT_EQ(inner->find("outbox", id16(2).to_string()), nullptr);
}

TEST(OutboxRestore, ARestartOverTheSameStorageGetsTheOutboxBack) {
  auto secure = std::make_shared<mls::testing::TestBackend>();
  auto records = std::make_shared<protocol::testing::StateRecords>();
  std::map<delivery::Uuid, OutboxEntry> before;
  {
    // The first engine lives only in this block. Ending it before the second opens the records
    // leaves just the secure storage and the records to pass anything on.
    testing::EngineFixture fixture;
    fixture.engine->attach_storages(secure, std::make_shared<protocol::testing::MemoryStateStorage>(records),
                                    protocol::SecureStorageKind::Host);
    for (std::uint16_t n = 1; n <= 3; ++n) {
      OutboxEntry entry = outbox_entry(n, 0, 0);
      // Takes the message alone from the helper's entry. There is no separate persist call:
      // outbox_upsert itself has to write the record, or the second engine would find nothing.
      fixture.engine->outbox_upsert(entry.message, protocol::TransportType::Ble, 1);
    }
    for (const auto& [id, entry] : fixture.engine->outbox().entries()) {
      OutboxEntry copy = entry;
      // The restored entries are expected without resend data, so it is removed from the copies
      // they are compared with.
      copy.resend.reset();
      before.emplace(id, copy);
    }
  }
  testing::EngineFixture fixture;
  fixture.engine->attach_storages(secure, std::make_shared<protocol::testing::MemoryStateStorage>(records),
                                  protocol::SecureStorageKind::Host);
  protocol::LaunchDeleteBudget budget;
  ASSERT_TRUE(fixture.engine->restore_outbox(budget));
  EXPECT_EQ(fixture.engine->outbox().entries(), before);
}

// Whether a link took a message comes back with its record; a record
// written before records kept it comes back as taken, as one may have been.
TEST(OutboxRestore, WhetherALinkTookAMessageComesBackAndOlderRecordsCountAsTaken) {
  StoredEngine stored;
  const std::int64_t now = stored.fixture.clock->now_unix_nanos();
  const struct {
    std::uint16_t n;
    std::optional<bool> stored_mark;  // none: the older form without it
    bool taken;
  } rows[] = {{1, false, false}, {2, true, true}, {3, std::nullopt, true}};
  for (const auto& row : rows) {
    OutboxEntry entry = outbox_entry(row.n, now, now);
    // A row without a mark is first written with false, so that the exact text to cut out is
    // known.
    entry.taken_by_a_link = row.stored_mark.value_or(false);
    std::string json = delivery::outbox_entry_json(entry);
    if (!row.stored_mark) {
      const std::string_view mark = ",\"taken_by_a_link\":false";
      json.erase(json.find(mark), mark.size());
    }
    // Stored as text, since persist_outbox_entry takes an entry and would write the mark again.
    ASSERT_TRUE(stored.engine().store_protocol_state(delivery::kOutboxCategory, entry.message.id.to_string(),
                                                     as_bytes(json)));
  }
  protocol::LaunchDeleteBudget budget;
  ASSERT_TRUE(stored.engine().restore_outbox(budget));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    ASSERT_NE(stored.engine().outbox().find(id16(row.n)), nullptr);
    // Row 3 must read as taken although false stood in its JSON before the cut: the missing field
    // decides, not the value it once had.
    EXPECT_EQ(stored.engine().outbox().taken_by_a_link(id16(row.n)), row.taken);
  }
}

// The Lamport clock is stored only every 64 messages, so after a crash it
// may come back below messages still in the outbox: what is built after the
// restore must still be sent after them.
TEST(OutboxRestore, WhatIsBuiltAfterTheRestoreComesAfterTheRestoredMessages) {
  StoredEngine stored;
  const std::int64_t now = stored.fixture.clock->now_unix_nanos();
  OutboxEntry waiting = outbox_entry(1, now, now);
  // A clock last saved at 64 would come back below this 70, and the next message would sort before
  // the one still waiting. The engine here has built nothing yet, so the restore has to lift its
  // clock.
  waiting.message.lamport_clock = 70;
  stored.engine().persist_outbox_entry(waiting);
  protocol::LaunchDeleteBudget budget;
  ASSERT_TRUE(stored.engine().restore_outbox(budget));
  auto next = stored.engine().build_outbound_message("bob", "later", core::MessagePriority::Medium, std::nullopt,
                                                     std::nullopt);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(next->lamport_clock, waiting.message.lamport_clock);
}

// A launch cut short after n storage calls, for every n, then a full one:
// the entries to keep are back unchanged, the ones a rule drops are gone,
// each reported where a rule reports it, and nothing reported comes back.
TEST(OutboxRestore, APowerCutAfterAnyCallLosesNothingSilently) {
  // Only fills the records: one entry to keep, one to refresh, one too old, one past its relay
  // window and one that is not JSON.
  StoredEngine seed(nullptr, hour_lifetime());
  const std::int64_t now = seed.fixture.clock->now_unix_nanos();
  OutboxEntry kept = outbox_entry(1, now - kHourNs / 2, now - kHourNs / 2);
  OutboxEntry refreshed = outbox_entry(2, now - 3 * kHourNs, now - 2 * kHourNs);
  OutboxEntry expired = outbox_entry(3, now - 4 * kHourNs, now - 2 * kHourNs);
  OutboxEntry relay_closed = outbox_entry(4, now - 7 * 24 * kHourNs, now);
  relay_closed.relay_pushed = true;
  for (const OutboxEntry& e : {kept, refreshed, expired, relay_closed}) seed.engine().persist_outbox_entry(e);
  ASSERT_TRUE(seed.engine().store_protocol_state("outbox", id16(5).to_string(), as_bytes("not json")));
  const protocol::testing::StateRecords original = *seed.records;
  // Ids 3 and 5 are losses the host must hear of. Id 4 is dropped with no event, and ids 1 or 2
  // appearing here would be a false report.
  const std::set<std::string> reported_by_rule{id16(3).to_string(), id16(5).to_string()};

  for (std::size_t cut = 0;; ++cut) {
    // Each round works on its own copy of the records, so the damage of one cut does not leak into
    // the next.
    auto records = std::make_shared<protocol::testing::StateRecords>(original);
    auto power = std::make_shared<protocol::testing::PowerCutStorage>(
        std::make_shared<protocol::testing::MemoryStateStorage>(records), cut);
    std::set<std::string> reported;
    {
      testing::Relaunch first(seed, power, hour_lifetime());
      protocol::LaunchDeleteBudget budget;
      (void)first.engine().restore_outbox(budget);
      // The restore's result is ignored because the cut can strike the listing itself. The start
      // must succeed even so.
      ASSERT_TRUE(first.engine().start());
      for (const auto& [id, reason] : failed_messages(*first.fixture.events)) reported.insert(id);
    }
    testing::Relaunch second(seed, std::make_shared<protocol::testing::MemoryStateStorage>(records), hour_lifetime());
    protocol::LaunchDeleteBudget budget;
    ASSERT_TRUE(second.engine().restore_outbox(budget));
    ASSERT_TRUE(second.engine().start());
    // Reports of both launches go into one set. A loss may be told by the first launch, or by the
    // second if the cut came too early; told by both, it counts once.
    for (const auto& [id, reason] : failed_messages(*second.fixture.events)) reported.insert(id);

    const auto& entries = second.engine().outbox().entries();
    ASSERT_EQ(entries.size(), 2U) << "cut " << cut;
    OutboxEntry back = entries.at(id16(1));
    // Resend data is left out of the comparison. The rest, send times included, must match, as
    // this entry is half an hour old and within its lifetime.
    back.resend.reset();
    EXPECT_EQ(back, kept) << "cut " << cut;
    // Only the message is compared, because the refresh has changed the time of the last send.
    EXPECT_EQ(entries.at(id16(2)).message, refreshed.message) << "cut " << cut;
    EXPECT_EQ(reported, reported_by_rule) << "cut " << cut;
    std::set<std::string> on_disk;
    for (const auto& [slot, value] : *records) {
      if (slot.first == "outbox") on_disk.insert(slot.second);
    }
    // Checks storage as well as memory: a delete the first launch could not make must have been
    // made by the second, or a reported message would come back later.
    EXPECT_EQ(on_disk, (std::set{id16(1).to_string(), id16(2).to_string()})) << "cut " << cut;
    // The loop has no other end. If a whole launch made 12 calls, cuts 0 to 11 would each stop it
    // early and cut 12 would be the last one tried.
    if (power->calls() <= cut) break;  // the whole launch fitted: every cut point was tried
  }
}

}  // namespace
}  // namespace velkor::engine

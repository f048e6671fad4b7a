// The pending-session queue on an engine without MLS (so a flush sends in
// the clear): its four limits and eviction order, the flush, the expiry
// pass, the wholesale failure and the earliest deadline.
#include <gtest/gtest.h>

#include "engine/pending_session/pending_session_queue.h"
#include "engine/sessions/session_layer_state.h"
#include "../storage/engine_storage_fixture.h"
#include "platform/time/rfc3339.h"
#include "reliability/deduplicator.h"

namespace velkor::engine::testing {
namespace {

using platform::codec::Uuid;

// Unix time in nanoseconds, the unit of the queue's timestamps and of the fixture's clock.
constexpr std::int64_t kStart = 1'700'000'000'000'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// Ids that order as their numbers.
Uuid queue_id(std::uint32_t n) {
  // The number is written big-endian into the last three bytes, so comparing ids byte by byte
  // gives numeric order: 20 000 is 0x4E20 and ends in 00 4E 20. Bytes 6 and 8 hold the UUID
  // version 4 and variant bits. Numbers of 2^24 and above would wrap and collide.
  std::array<std::uint8_t, 16> raw{};
  raw[6] = 0x40;
  raw[8] = 0x80;
  raw[13] = static_cast<std::uint8_t>(n >> 16);
  raw[14] = static_cast<std::uint8_t>(n >> 8);
  raw[15] = static_cast<std::uint8_t>(n);
  return Uuid::from_bytes(raw);
}

PayloadRequest pending_request(std::string recipient, std::string content) {
  PayloadRequest request;
  request.recipient = std::move(recipient);
  request.content = std::move(content);
  request.send_label = "send_message_session_pending";
  return request;
}

// The default lifetime of 60 000 ms equals 60 * kSecond, so a message parked at kStart falls due
// at kStart + 60 * kSecond.
EngineConfig plaintext_config(std::uint64_t lifetime_ms = 60'000) {
  EngineConfig config = valid_config();
  config.protocol.encryption.require_encryption = false;
  config.protocol.retry.pending_message_max_lifetime_ms = lifetime_ms;
  return config;
}

class PendingSessionQueueTest : public ::testing::Test {
 protected:
  explicit PendingSessionQueueTest(EngineConfig config = plaintext_config()) : stored(nullptr, std::move(config)) {
    // The clock is set before the engine starts, so ages are measured from kStart in each test.
    stored.fixture.clock->set_unix_nanos(kStart);
    EXPECT_TRUE(engine.start().has_value());
  }

  // Id and queue time are given by the caller, so a test can make a message old, or tie two of
  // them, without moving the clock. A time before kStart is accepted, as in kStart - 61 * kSecond.
  Uuid park(std::string recipient, std::uint32_t n, std::int64_t queued_at, std::string content = "hello") {
    PayloadRequest request = pending_request(std::move(recipient), std::move(content));
    request.message_id = queue_id(n);
    request.queued_at_ns = queued_at;
    auto id = engine.queue_pending_message(request);
    EXPECT_TRUE(id.has_value());
    return queue_id(n);
  }
  // Returns the ids in queue order, and an empty list when the recipient has no entry in the map.
  std::vector<Uuid> ids_of(std::string_view recipient) const {
    std::vector<Uuid> ids;
    auto found = engine.pending_session_queue().by_recipient.find(recipient);
    if (found == engine.pending_session_queue().by_recipient.end()) return ids;
    for (const auto& m : found->second) ids.push_back(m.message_id);
    return ids;
  }
  // Collects failures in the order they were emitted since the events were last cleared, so a
  // comparison with a whole list also rules out extra ones.
  std::vector<std::pair<std::string, std::string>> failures() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const ProtocolEvent& e : *stored.fixture.events) {
      if (const auto* f = e.get_if<ProtocolEvent::MessageFailed>()) out.emplace_back(f->message_id, f->reason);
    }
    return out;
  }
  // Plants the expired record straight in the session layer instead of running a Welcome through
  // its retries. An existing record for the peer would be left as it is, because emplace does not
  // overwrite.
  void expire_welcome(const std::string& peer) {
    protocol::WelcomeLifecycleRecord record;
    record.peer_id = peer;
    record.state = protocol::WelcomeState::Expired;
    engine.session_layer().welcome_lifecycles.emplace(peer, record);
  }
  // Looks in storage, not in the queue in memory, so a test can check that the two agree.
  bool has_record(const Uuid& id) const {
    return stored.state->find(protocol::kPendingMessageCategory, id.to_string()) != nullptr;
  }

  // Must stay declared before the engine reference: members are initialised in declaration order,
  // and the reference is taken from this object.
  StoredEngine stored;
  Velkor& engine = stored.engine();
};

TEST_F(PendingSessionQueueTest, SixtyFifthMessageEvictsTheRecipientsOldest) {
  // Message 1 has the earliest time, kStart + 1. The 65th insert goes one past the 64 allowed, so
  // message 1 leaves and message 2 becomes the front.
  for (std::uint32_t n = 1; n <= 65; ++n) park("bob", n, kStart + n);
  const std::vector<Uuid> ids = ids_of("bob");
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), queue_id(2));
  EXPECT_EQ(failures(), (std::vector<std::pair<std::string, std::string>>{
                            {queue_id(1).to_string(), "Pending session queue capacity exceeded"}}));
  EXPECT_FALSE(has_record(queue_id(1)));
  EXPECT_TRUE(has_record(queue_id(65)));
}

TEST_F(PendingSessionQueueTest, OversizeMessageEvictsEveryOlderMessageOfItsRecipientAndIsStillQueued) {
  park("bob", 1, kStart);
  park("bob", 2, kStart + 1);
  park("carol", 3, kStart);
  // One byte over the recipient's byte budget, so it would not fit even in an empty queue.
  // Evicting both older messages to bob cannot make room, yet it is queued; carol's message stays
  // because the budget is counted per recipient.
  park("bob", 4, kStart + 2, std::string(kPendingPerRecipientBytes + 1, 'x'));
  EXPECT_EQ(ids_of("bob"), std::vector<Uuid>{queue_id(4)});
  EXPECT_EQ(ids_of("carol"), std::vector<Uuid>{queue_id(3)});
  EXPECT_EQ(failures().size(), 2u);
}

TEST_F(PendingSessionQueueTest, WholeQueueLimitEvictsTheGloballyOldestAndTiesGoBySmallerId) {
  // 4096 messages for 64 other recipients; two of carol's share the oldest time.
  std::uint32_t n = 100;
  for (int r = 0; r < 64; ++r) {
    for (int i = 0; i < 64; ++i, ++n) park("peer" + std::to_string(r), n, kStart + 10 + n);
  }
  // Frees 64 places, which two messages for carol and 62 for dave fill again, bringing the total
  // back to 4096. The earlier messages have times from kStart + 110 on, so carol's two are the
  // oldest.
  engine.fail_pending_session_messages("peer0", "test");
  park("carol", 7, kStart);  // the same nanosecond, larger id first
  park("carol", 6, kStart);
  for (int i = 0; i < 62; ++i) park("dave", 10'000 + i, kStart + 20'000 + i);
  stored.fixture.events->clear();
  ASSERT_EQ(engine.pending_session_queue().total_count(), kPendingTotalCap);
  // Each insert goes one over the cap and evicts one message. Id 6 goes before id 7 although 7 was
  // parked first, so the id breaks the tie and not the order of arrival.
  park("erin", 20'000, kStart + 30'000);
  park("erin", 20'001, kStart + 30'001);
  EXPECT_EQ(failures(), (std::vector<std::pair<std::string, std::string>>{
                            {queue_id(6).to_string(), "Pending session queue capacity exceeded"},
                            {queue_id(7).to_string(), "Pending session queue capacity exceeded"}}));
  EXPECT_EQ(engine.pending_session_queue().total_count(), kPendingTotalCap);
  // A recipient whose last message is evicted loses its map entry too, rather than keeping an
  // empty list.
  EXPECT_FALSE(engine.pending_session_queue().by_recipient.contains("carol"));
}

TEST_F(PendingSessionQueueTest, ExpiryTakesAtMostSixtyFourPerPass) {
  // Spread over seven recipients, at most 15 each, so the limit of 64 is shown to apply to the
  // whole pass and not to one recipient.
  for (std::uint32_t n = 0; n < 100; ++n) park("peer" + std::to_string(n % 7), n, kStart);
  park("bob", 500, kStart + 30 * kSecond);
  // Exactly the deadline of the first 100 messages: a message whose age equals its lifetime is
  // already expired. The one for bob has 30 seconds left.
  stored.fixture.clock->set_unix_nanos(kStart + 60 * kSecond);
  ASSERT_EQ(engine.next_pending_expiry(), kStart + 60 * kSecond);
  engine.expire_pending_session_messages(stored.fixture.clock->now_unix_nanos());
  EXPECT_EQ(failures().size(), 64u);
  // The 36 messages left over keep the earliest deadline in the past or present, which calls for
  // another pass; that pass brings the total to 100.
  EXPECT_EQ(engine.next_pending_expiry(), kStart + 60 * kSecond);  // still due
  engine.expire_pending_session_messages(stored.fixture.clock->now_unix_nanos());
  EXPECT_EQ(failures().size(), 100u);
  EXPECT_EQ(failures().back().second, "Pending session lifetime exceeded");
  EXPECT_EQ(ids_of("bob"), std::vector<Uuid>{queue_id(500)});
  EXPECT_EQ(engine.next_pending_expiry(), kStart + 90 * kSecond);
}

TEST_F(PendingSessionQueueTest, NextExpiryIsTheEarliestDeadline) {
  const std::int64_t ten = *platform::time::parse_rfc3339("2026-01-01T10:00:00Z");
  park("bob", 1, ten);
  // Parked second but half a second older, at 09:59:59.500. Adding 60 seconds gives 10:00:59.500,
  // so the earliest time decides and not the order of insertion.
  park("carol", 2, ten - kSecond / 2);
  engine.pending_session_next_expiry();
  EXPECT_EQ(platform::time::format_rfc3339(*engine.next_pending_expiry()), "2026-01-01T10:00:59.500Z");
  engine.fail_pending_session_messages("bob", "gone");
  engine.fail_pending_session_messages("carol", "gone");
  EXPECT_EQ(engine.next_pending_expiry(), std::nullopt);
}

TEST_F(PendingSessionQueueTest, FailingARecipientDeletesRecordsThenReportsEachInOrder) {
  EXPECT_EQ(engine.fail_pending_session_messages("bob", "Peer session state reset on unblock"), 0u);
  // Parks 3, 2, 1 at kStart + 1, + 2 and + 3, so queue order runs against id order. The reports
  // must then come as 3, 2, 1.
  for (std::uint32_t n = 3; n >= 1; --n) park("bob", n, kStart + 4 - n);
  EXPECT_EQ(engine.fail_pending_session_messages("bob", "Peer session state reset on unblock"), 3u);
  const auto failed = failures();
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].first, queue_id(3).to_string());
  EXPECT_EQ(failed[2].first, queue_id(1).to_string());
  EXPECT_EQ(failed[1].second, "Peer session state reset on unblock");
  EXPECT_FALSE(has_record(queue_id(2)));
  EXPECT_TRUE(ids_of("bob").empty());
}

// A Welcome given up goes out again once the peer is heard from: what is
// queued meanwhile waits for that session like any other message.
TEST_F(PendingSessionQueueTest, AWelcomeGivenUpRefusesNoInsertAndFailsNothing) {
  park("bob", 1, kStart);
  expire_welcome("bob");
  // This request carries no id, so the one the engine assigns is read from the result and used to
  // find the message in the queue and in storage.
  auto queued = engine.queue_pending_message(pending_request("bob", "late"));
  ASSERT_TRUE(queued.has_value()) << queued.error().display();
  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(ids_of("bob"), (std::vector<Uuid>{queue_id(1), *queued}));
  EXPECT_TRUE(has_record(*queued));
}

// What a flush could not send stays queued whatever became of this side's
// Welcome, so the expiry pass still reports a message past its lifetime.
TEST_F(PendingSessionQueueTest, AFlushKeepsWhatItCouldNotSendAfterTheWelcomeWasGivenUp) {
  // Already a second past its lifetime at kStart, so the flush leaves it queued while message 2
  // goes out.
  park("bob", 1, kStart - 61 * kSecond);
  park("bob", 2, kStart);
  expire_welcome("bob");
  engine.flush_pending_messages("bob");
  EXPECT_EQ(ids_of("bob"), std::vector<Uuid>{queue_id(1)});
  EXPECT_TRUE(has_record(queue_id(1)));
  engine.expire_pending_session_messages(kStart);
  EXPECT_EQ(failures(), (std::vector<std::pair<std::string, std::string>>{
                            {queue_id(1).to_string(), "Pending session lifetime exceeded"}}));
}

TEST_F(PendingSessionQueueTest, FlushSendsInQueueOrderAndKeepsWhatOutlivedItsLifetime) {
  // A recipient with nothing parked is accepted and must cause no failure event; the last check of
  // this test covers it.
  engine.flush_pending_messages("nobody");
  park("bob", 1, kStart - 61 * kSecond);
  park("bob", 2, kStart);
  park("bob", 3, kStart + 1);
  engine.flush_pending_messages("bob");
  // A sent message is known by its own key in the deduplicator, and its stored record is gone.
  EXPECT_TRUE(engine.deduplicator().contains(engine.own_seen_key(queue_id(2))));
  EXPECT_TRUE(engine.deduplicator().contains(engine.own_seen_key(queue_id(3))));
  EXPECT_FALSE(has_record(queue_id(2)));
  EXPECT_EQ(ids_of("bob"), std::vector<Uuid>{queue_id(1)});  // the next expiry pass reports it
  EXPECT_TRUE(has_record(queue_id(1)));
  EXPECT_TRUE(failures().empty());
}

TEST_F(PendingSessionQueueTest, FlushDropsDuplicatesAndBlockedRecipientsMessages) {
  park("bob", 1, kStart);
  park("bob", 2, kStart + 1);
  // Marks message 1 as already sent, so the flush meets a duplicate: it drops the message and its
  // record without a failure event.
  engine.deduplicator().record_outbound(engine.own_seen_key(queue_id(1)));
  engine.flush_pending_messages("bob");
  EXPECT_TRUE(failures().empty());  // exact mode drops it quietly
  EXPECT_FALSE(has_record(queue_id(1)));

  park("carol", 3, kStart);
  ASSERT_TRUE(engine.block_user("carol").has_value());
  engine.flush_pending_messages("carol");
  // A blocked recipient's message is reported, unlike the duplicate. The list holds this one
  // entry, so message 1 has raised no failure up to here either.
  EXPECT_EQ(failures(), (std::vector<std::pair<std::string, std::string>>{
                            {queue_id(3).to_string(), "Recipient blocked"}}));
}

}  // namespace
}  // namespace velkor::engine::testing

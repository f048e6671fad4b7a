// Onward forwarding in the tick: which neighbours a due frame goes to, what
// happens when nobody takes it, the budget between frames, and the
// outcomes of a held frame's redelivery.
#include <gtest/gtest.h>

#include "engine/sessions/session_layer_state.h"
#include "platform/log/log.h"
#include "relay_fixture.h"
#include "reliability/custody/custody_store.h"
#include "reliability/deterministic_id_hash.h"
#include "sealed/envelope.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::custodian_config;
using testing::relayed_frame;
using testing::RelayFixture;
using testing::valid_config;

// A sealed frame bob left asking for custody, for carol whom nobody here
// reaches: queued, then expired from the queue into the deposit.
core::Message offer_bobs_sealed_frame_to_custody(RelayFixture& f) {
  core::Message frame = relayed_frame("bob", "carol", 6);
  frame.content = std::string(sealed::kMlsEncPrefix) + "sealed";
  f.relay().seen.check_and_mark_seen(reliability::SeenKey::of(frame));
  f.relay().forward_queue.push_back({.message = frame,
                                     .holders = {},
                                     .arrival_peer = "bob",
                                     .custody_class = "data",
                                     .redelivery_neighbor = std::nullopt,
                                     .due_at = f.now()});
  f.engine->forward_queued_frames(f.now());
  f.clock->advance_millis(5001);
  f.engine->forward_queued_frames(f.now());
  return frame;
}

// Strongest signals first; equal ones in the order of the spreading hash.
TEST(OnwardForwarding, FiveNeighboursGiveThreeTargetsBestLinksFirst) {
  RelayFixture f(valid_config(), {"n0", "n1", "n2", "n3", "n4"}, {-90, -40, std::nullopt, -40, -60});
  const core::Message frame = relayed_frame("sam", "carol", 6, "n9");
  f.queue_due(frame, "n9");
  f.engine->forward_queued_frames(f.now());

  const std::string id = frame.id.to_string();
  const bool n1_first = reliability::deterministic_id_hash({id, "n1", "alice"}) <
                        reliability::deterministic_id_hash({id, "n3", "alice"});
  const std::vector<std::string> expected =
      n1_first ? std::vector<std::string>{"n1", "n3", "n4"} : std::vector<std::string>{"n3", "n1", "n4"};
  EXPECT_EQ(f.sent_to(), expected);
  EXPECT_EQ(f.counters().send_attempts, 3U);
  EXPECT_EQ(f.counters().frames_relayed, 1U);
  EXPECT_TRUE(f.relay().forward_queue.empty());
  ASSERT_EQ(f.count("protocol.message.relayed"), 1U);
  const auto* relayed = f.first<ProtocolEvent::MessageRelayed>();
  EXPECT_EQ(relayed->message_id, id);
  EXPECT_EQ(relayed->sender, "sam");
  EXPECT_EQ(relayed->recipient, "carol");
  EXPECT_EQ(relayed->remaining_ttl, 6);
}

// Sender, from-peer and the holders list are all left out.
TEST(OnwardForwarding, HoldersAreNotSentTo) {
  RelayFixture f(valid_config(), {"sam", "bob", "dave", "erin"});
  f.queue_due(relayed_frame("sam", "carol", 6, "bob"), "bob", {"dave"});
  f.engine->forward_queued_frames(f.now());
  EXPECT_EQ(f.sent_to(), std::vector<std::string>{"erin"});
}

TEST(OnwardForwarding, RecipientFirstAndAloneWhenItTakesTheFrame) {
  platform::log::ScopedCapture capture;
  RelayFixture f(valid_config(), {"dave", "carol", "erin"});
  f.queue_due(relayed_frame("sam", "carol", 6, "bob"), "bob");
  f.engine->forward_queued_frames(f.now());
  EXPECT_EQ(f.sent_to(), std::vector<std::string>{"carol"});
  EXPECT_EQ(count_logs(capture.sink(), "Delivered to its recipient directly"), 1U);

  f.ble->sent_to_peer.clear();
  f.ble->refused_peers.insert("carol");
  f.queue_due(relayed_frame("sam", "carol", 6, "bob"), "bob");
  f.engine->forward_queued_frames(f.now());
  EXPECT_EQ(f.sent_to(), (std::vector<std::string>{"dave", "erin"}));
  EXPECT_EQ(count_logs(capture.sink(), "Could not forward to neighbor"), 1U);
  EXPECT_EQ(count_logs(capture.sink(), "Forwarded frame to neighbor"), 2U);
  EXPECT_EQ(f.counters().send_attempts, 4U);
  EXPECT_EQ(f.counters().frames_relayed, 2U);
}

TEST(OnwardForwarding, FrameEveryNeighbourHoldsIsDiscarded) {
  platform::log::ScopedCapture capture;
  RelayFixture f(valid_config(), {"bob", "dave"});
  f.queue_due(relayed_frame("sam", "carol", 6, "bob"), "bob", {"dave"});
  f.engine->forward_queued_frames(f.now());
  EXPECT_TRUE(f.sent_to().empty());
  EXPECT_TRUE(f.relay().forward_queue.empty());
  EXPECT_EQ(f.counters().neighbour_held, 1U);
  EXPECT_EQ(count_logs(capture.sink(), "Every onward neighbor already holds this frame"), 1U);
  EXPECT_EQ(f.relay().frames_requeued, 0U);
}

// Nobody to take it: back into the queue each tick until five seconds past
// its due time, then offered to custody (refused: it asked for none) and
// its id forgotten so a later copy is admitted again.
TEST(OnwardForwarding, FrameWithoutTakerWaitsFiveSecondsThenGoesToCustody) {
  platform::log::ScopedCapture capture;
  RelayFixture f(valid_config(), {"bob"});
  const core::Message frame = relayed_frame("bob", "carol", 6);
  f.queue_due(frame, "bob");
  f.engine->forward_queued_frames(f.now());
  EXPECT_EQ(f.relay().forward_queue.size(), 1U);
  EXPECT_EQ(f.relay().frames_requeued, 1U);
  EXPECT_EQ(count_logs(capture.sink(), "No onward neighbor for this frame"), 1U);

  f.clock->advance_millis(5000);
  f.engine->forward_queued_frames(f.now());
  EXPECT_EQ(f.relay().forward_queue.size(), 1U);  // exactly 5 s late is still due
  EXPECT_EQ(f.counters().expired, 0U);
  f.clock->advance_millis(1);
  f.engine->forward_queued_frames(f.now());
  EXPECT_TRUE(f.relay().forward_queue.empty());
  EXPECT_EQ(f.counters().expired, 1U);
  EXPECT_FALSE(f.relay().seen.seen_recently(reliability::SeenKey::of(frame)));
  EXPECT_EQ(f.engine->custody().stats().refused_no_request, 1U);
}

// The depositor is the custodian's only neighbour: the frame finds no
// onward neighbour (the depositor is no holder-list entry) and reaches
// custody, which takes it and withholds the receipt.
TEST(OnwardForwarding, FrameWhoseDepositorIsTheOnlyNeighbourReachesCustody) {
  RelayFixture f(custodian_config(), {"bob"});
  const core::Message frame = offer_bobs_sealed_frame_to_custody(f);
  const reliability::custody::CustodyStats stats = f.engine->custody().stats();
  EXPECT_EQ(stats.taken, 1U);
  EXPECT_EQ(stats.receipts_not_sent, 1U);
  ASSERT_NE(f.engine->custody().find(frame.id), nullptr);
  EXPECT_EQ(f.engine->custody().find(frame.id)->depositor, "bob");
}

// With the stranger tier at zero, only a depositor whose one-to-one session
// is confirmed here may leave a frame in custody.
TEST(OnwardForwarding, CustodyTakesFramesOfKnownDepositorsOnly) {
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed session" : "stranger");
    EngineConfig config = valid_config();
    config.protocol.custody.enabled = true;
    RelayFixture f(config, {"bob"});
    if (confirmed) f.engine->session_layer().confirmed_sessions.insert("bob");
    const core::Message frame = offer_bobs_sealed_frame_to_custody(f);
    const reliability::custody::CustodyStats stats = f.engine->custody().stats();
    EXPECT_EQ(stats.taken, confirmed ? 1U : 0U);
    EXPECT_EQ(stats.refused_stranger, confirmed ? 0U : 1U);
    EXPECT_EQ(f.engine->custody().holds(frame.id), confirmed);
  }
}

// Bucket A below its reserve + 1: due frames stay queued, one budget count
// each, and go out once the bucket has refilled.
TEST(OnwardForwarding, FramesWaitForTheBudgetAndGoWhenItRefills) {
  RelayFixture f(valid_config(), {"dave"});
  f.queue_due(relayed_frame("sam", "carol", 6, "bob"), "bob");
  f.queue_due(relayed_frame("sam", "carol", 6, "bob"), "bob");
  f.relay().forward_bucket.tokens = 5.5F;
  f.engine->forward_queued_frames(f.now());
  EXPECT_TRUE(f.sent_to().empty());
  EXPECT_EQ(f.relay().forward_queue.size(), 2U);
  EXPECT_EQ(f.counters().budget_exhausted, 2U);

  f.clock->advance_millis(100);  // 6.5 tokens: room for one send
  f.engine->forward_queued_frames(f.now());
  EXPECT_EQ(f.sent_to().size(), 1U);
  EXPECT_EQ(f.counters().budget_exhausted, 3U);  // the second frame's fan-out stopped
  EXPECT_EQ(f.relay().forward_queue.size(), 1U);
  f.clock->advance_millis(1000);
  f.engine->forward_queued_frames(f.now());
  EXPECT_EQ(f.sent_to().size(), 2U);
  EXPECT_TRUE(f.relay().forward_queue.empty());
}

TEST(OnwardForwarding, FrameWithoutTakerIsDroppedWhenTheQueueIsFull) {
  EngineConfig config = valid_config();
  config.protocol.mesh_relay.queue_capacity = 1;
  RelayFixture f(config, {});
  const core::Message first = relayed_frame("sam", "carol", 6, "bob");
  const core::Message second = relayed_frame("sam", "carol", 6, "bob");
  f.queue_due(first, "bob");
  f.queue_due(second, "bob");
  f.engine->forward_queued_frames(f.now());
  ASSERT_EQ(f.relay().forward_queue.size(), 1U);
  EXPECT_EQ(f.relay().forward_queue.front().message.id, first.id);
  EXPECT_EQ(f.counters().queue_full, 1U);
  EXPECT_FALSE(f.relay().seen.seen_recently(reliability::SeenKey::of(second)));
}

// A held frame queued toward one neighbour, as the discovery hand-over does.
struct RedeliveryFixture : RelayFixture {
  explicit RedeliveryFixture(std::vector<std::string> neighbors) : RelayFixture(custodian_config(), std::move(neighbors)) {}

  core::Message hold(std::string recipient, std::string neighbor) {
    reliability::custody::CustodyEntry entry;
    entry.message = relayed_frame("bob", std::move(recipient), 6);
    entry.message.content = std::string(sealed::kMlsEncPrefix) + "held";
    entry.depositor = "bob";
    entry.custody_class = "data";
    entry.accepted_at_ms = clock->now_unix_millis();
    engine->custody().insert(entry);
    engine->custody().mark_queued(entry.message.id, neighbor);
    relay().forward_queue.push_back({.message = entry.message,
                                     .holders = {},
                                     .arrival_peer = std::nullopt,
                                     .custody_class = std::nullopt,
                                     .redelivery_neighbor = std::move(neighbor),
                                     .due_at = now()});
    return entry.message;
  }
};

TEST(OnwardForwarding, RedeliveryOutcomes) {
  {
    SCOPED_TRACE("to the recipient: delivered and no longer held");
    RedeliveryFixture f({"carol", "dave"});
    const core::Message held = f.hold("carol", "carol");
    f.engine->forward_queued_frames(f.now());
    EXPECT_EQ(f.sent_to(), std::vector<std::string>{"carol"});
    EXPECT_FALSE(f.engine->custody().holds(held.id));
    EXPECT_EQ(f.engine->custody().stats().delivered, 1U);
    EXPECT_EQ(f.count("protocol.message.relayed"), 1U);
  }
  {
    SCOPED_TRACE("to another neighbour: still held, the neighbour stays tried");
    RedeliveryFixture f({"carol", "dave"});
    const core::Message held = f.hold("erin", "dave");
    f.engine->forward_queued_frames(f.now());
    EXPECT_EQ(f.sent_to(), std::vector<std::string>{"dave"});
    const reliability::custody::CustodyEntry* entry = f.engine->custody().find(held.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->handover_neighbor.has_value());
    EXPECT_TRUE(entry->tried_neighbors.contains("dave"));
    EXPECT_EQ(f.engine->custody().stats().redeliveries_not_direct, 1U);
  }
  {
    SCOPED_TRACE("the neighbour left: requeued, then released untried");
    RedeliveryFixture f({"carol"});
    const core::Message held = f.hold("erin", "dave");
    f.engine->forward_queued_frames(f.now());
    EXPECT_TRUE(f.sent_to().empty());
    EXPECT_EQ(f.relay().forward_queue.size(), 1U);
    f.clock->advance_millis(5001);
    f.engine->forward_queued_frames(f.now());
    EXPECT_TRUE(f.relay().forward_queue.empty());
    const reliability::custody::CustodyEntry* entry = f.engine->custody().find(held.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->handover_neighbor.has_value());
    EXPECT_FALSE(entry->tried_neighbors.contains("dave"));
    EXPECT_EQ(f.counters().expired, 0U);  // a redelivery is not a relayed frame
    EXPECT_EQ(f.engine->custody().stats().redeliveries_not_direct, 0U);
  }
}

}  // namespace
}  // namespace velkor::engine

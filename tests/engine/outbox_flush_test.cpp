/*
 * Checks how messages left in the outbox get another chance: by a general flush, by the flush at
 * start, or when a peer is discovered nearby. The fixture first lets the link refuse messages so
 * that they stay behind, then opens it, triggers a flush and compares what was sent with what
 * remains queued. Outbox, retry queue, acknowledgement register and parked peers are shared state
 * that together decide what goes out, so tests adjust them by hand between steps. Known peers, the
 * presence watchlist and the gateway capabilities are covered as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "delivery/unrouted_acks.h"
#include "outbound_fixture.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::OutboundFixture;
using protocol::TransportType;

// The retry budget is what brings in the pacing by message age, so tests about anything else leave
// it off.
EngineConfig flush_config(bool budget_enabled) {
  EngineConfig config = testing::valid_config();
  config.protocol.retry.budget_enabled = budget_enabled;
  return config;
}

// A started engine on one link of the given kind.
struct FlushFixture : OutboundFixture {
  explicit FlushFixture(TransportType kind = TransportType::Internet, bool budget_enabled = false)
      : OutboundFixture(flush_config(budget_enabled)) {
    link = add_link(kind);
    start();
  }

  // Messages to `peer` the link refused: outbox entries and retry entries.
  std::vector<platform::codec::Uuid> defer(std::string_view peer, std::size_t n) {
    link->refuse_sends = true;
    std::vector<platform::codec::Uuid> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(*engine->send_internal_message(peer, "__PRESENCE__{}", std::nullopt));
    link->refuse_sends = false;
    events->clear();
    return ids;
  }

  std::uint32_t parks(std::string_view peer) const {
    // Gives 0 for a peer that is not parked, so a result of 0 means "not parked" to the tests.
    const auto it = engine->parked_peers().find(peer);
    return it == engine->parked_peers().end() ? 0 : it->second;
  }

  std::shared_ptr<testing::FakeLink> link;
};

// The result points into the given record, so the record has to outlive it. The same goes for
// find_flush_log(), which is why tests first copy the captured records into a local.
const platform::log::Field* flush_log_field(const platform::log::Record& record, std::string_view name) {
  for (const platform::log::Field& f : record.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const platform::log::Record* find_flush_log(const std::vector<platform::log::Record>& records, std::string_view message) {
  for (const platform::log::Record& r : records) {
    if (r.message == message) return &r;
  }
  return nullptr;
}

// One flush sends at most 20 messages. Of 25 waiting, the 20 sent leave the retry queue and the
// other 5 stay there. The log line gives both the number sent and the full total.
TEST(OutboxFlush, FlushSendsTwentyAndQueuesTheRest) {
  FlushFixture f;
  f.defer("bob", 25);
  platform::log::ScopedCapture capture;
  f.engine->flush_outbox();
  EXPECT_EQ(f.link->sent.size(), 20U);
  EXPECT_EQ(f.engine->retry_queue().size(), 5U);
  const auto records = capture.sink().records();
  const platform::log::Record* line = find_flush_log(records, "Flushing all outbox messages");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(flush_log_field(*line, "count")->value, "20");
  EXPECT_EQ(flush_log_field(*line, "total")->value, "25");
}

TEST(OutboxFlush, StartFlushesWhatWaitedBeforeIt) {
  OutboundFixture f;
  auto link = f.add_link(TransportType::Internet);
  core::Message restored = *f.engine->build_control_message("bob", "hello", std::nullopt, std::nullopt, std::nullopt);
  // Puts the message in the outbox with one attempt before the engine starts, like an entry
  // restored from storage. The flush inside start() makes the second attempt.
  f.engine->outbox_upsert(restored, TransportType::Internet, 1);
  f.start();
  ASSERT_EQ(link->sent.size(), 1U);
  EXPECT_EQ(link->sent[0].id, restored.id);
  EXPECT_EQ(f.engine->outbox().find(restored.id)->attempt_count, 2U);
}

TEST(OutboxFlush, PacingLeavesMessagesFirstSentFiveMinutesAgo) {
  for (const std::uint64_t age_secs : {299U, 300U}) {
    SCOPED_TRACE(age_secs);
    FlushFixture f(TransportType::Internet, true);
    const platform::codec::Uuid id = *f.engine->send_internal_message("bob", "__PRESENCE__{}", std::nullopt);
    // Clears the pending acknowledgement in the register alone. The outbox entry remains, and the
    // message is no longer held back for awaiting an answer, so its age alone decides.
    f.engine->ack_manager().acknowledge(id);
    f.clock->advance_secs(age_secs);
    const std::size_t before = f.link->sent.size();
    f.engine->flush_outbox();
    // At 299 s the flush sends it again, while at 300 s it is left alone and not queued for a
    // retry either.
    EXPECT_EQ(f.link->sent.size() - before, age_secs < 300 ? 1U : 0U);
    EXPECT_EQ(f.engine->retry_queue().size(), 0U);
    EXPECT_NE(f.engine->outbox().find(id), nullptr) << "the entry stays either way";
  }
}

// The two ages are exactly 600 s, which is still kept, and one millisecond more, which is dropped.
// The refusing link makes sure the acknowledgement cannot simply be delivered.
TEST(OutboxFlush, UnroutedAcknowledgementsAreKeptForTenMinutes) {
  for (const std::uint64_t age_nanos : {600'000'000'000ULL, 600'001'000'000ULL}) {
    SCOPED_TRACE(age_nanos);
    FlushFixture f;
    f.link->refuse_sends = true;
    core::Message frame = *f.engine->build_control_message("bob", "ack", std::nullopt, std::nullopt, std::nullopt);
    const platform::time::Instant queued_at = f.clock->now_monotonic();
    f.engine->queue_unrouted_ack(frame, TransportType::Internet, queued_at);
    f.clock->advance_nanos(age_nanos);
    f.engine->flush_outbox();
    const bool kept = age_nanos == 600'000'000'000ULL;
    ASSERT_EQ(f.engine->unrouted_acks().size(), kept ? 1U : 0U);
    if (kept) {
      // An acknowledgement that is held again keeps its first queueing time. A new time at each
      // flush would let it stay for ever.
      EXPECT_EQ(f.engine->unrouted_acks().held().front().queued_at, queued_at);
    }
  }
}

// The message goes out in both cases. Over Wi-Fi Direct the peer keeps its one park, while over
// the Internet link the park is lifted.
TEST(OutboxFlush, ParkedPeerStaysParkedUnlessARelayLinkTookItsMessage) {
  struct Case {
    TransportType kind;
    std::uint32_t parks_after;
  };
  for (const Case c : {Case{TransportType::WifiDirect, 1}, Case{TransportType::Internet, 0}}) {
    SCOPED_TRACE(protocol::transport_text(c.kind));
    FlushFixture f(c.kind);
    const platform::codec::Uuid id = *f.engine->send_internal_message("bob", "__PRESENCE__{}", std::nullopt);
    ASSERT_TRUE(f.engine->handle_host_send_failure(id.to_string(), "recipient_unreachable", c.kind).has_value());
    ASSERT_EQ(f.parks("bob"), 1U);
    // The first send is already in the link's list, so only the difference shows what the flush
    // did.
    const std::size_t before = f.link->sent.size();
    f.engine->flush_outbox();
    EXPECT_EQ(f.link->sent.size() - before, 1U);
    EXPECT_EQ(f.parks("bob"), c.parks_after);
  }
}

TEST(NeighborDiscovery, DiscoveryFlushesTwentyOfThePeersMessagesAndQueuesTheRest) {
  FlushFixture f;
  f.defer("bob", 25);
  f.defer("carol", 2);
  platform::log::ScopedCapture capture;
  f.engine->handle_neighbor_discovered("bob", std::nullopt);
  EXPECT_EQ(f.link->sent.size(), 20U);
  for (const core::Message& sent : f.link->sent) EXPECT_EQ(sent.recipient, "bob");
  // Discovery touches only the discovered peer's messages: 5 of bob's are over the limit of 20,
  // and carol's 2 stay as they were.
  EXPECT_EQ(f.engine->retry_queue().size(), 5U + 2U);
  const auto records = capture.sink().records();
  const platform::log::Record* line = find_flush_log(records, "Flushing outbox for discovered peer");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(flush_log_field(*line, "count")->value, "20");

  // Everything now awaits an acknowledgement or a retry: no second flush.
  capture.sink().clear();
  // Empties the retry queue and then registers all of bob's entries for acknowledgement, so that
  // the register alone has to hold back the second flush. The result of track() is ignored because
  // the 20 sent messages may already be registered.
  f.engine->retry_queue().drain_all();
  for (const auto& [id, entry] : f.engine->outbox().entries()) {
    if (entry.message.recipient == "bob") (void)f.engine->ack_manager().track(id, std::nullopt);
  }
  f.engine->handle_neighbor_discovered("bob", std::nullopt);
  EXPECT_EQ(f.link->sent.size(), 20U);
  EXPECT_EQ(count_logs(capture.sink(), "Flushing outbox for discovered peer"), 0U);
}

TEST(NeighborDiscovery, ParkedPeerReparkedOnlyWhenNothingLiveWentOut) {
  FlushFixture f;
  const platform::codec::Uuid id = *f.engine->send_internal_message("bob", "__PRESENCE__{}", std::nullopt);
  // Each reported failure adds to the count, even for the same message, so two reports make 2.
  ASSERT_TRUE(f.engine->handle_host_send_failure(id.to_string(), "recipient_unreachable", std::nullopt).has_value());
  ASSERT_TRUE(f.engine->handle_host_send_failure(id.to_string(), "recipient_unreachable", std::nullopt).has_value());
  ASSERT_EQ(f.parks("bob"), 2U);

  f.link->refuse_sends = true;
  f.engine->handle_neighbor_discovered("bob", std::nullopt);
  EXPECT_EQ(f.parks("bob"), 2U) << "nothing went out: parked again with its count";
  f.link->refuse_sends = false;
  // The refused attempt leaves the message awaiting a retry, and discovery passes over such
  // messages. Without emptying the queue nothing would go out and bob would stay parked.
  f.engine->retry_queue().drain_all();
  f.engine->handle_neighbor_discovered("bob", std::nullopt);
  EXPECT_EQ(f.parks("bob"), 0U);
  EXPECT_TRUE(f.engine->ack_manager().is_pending(id));
}

TEST(NeighborDiscovery, KnownPeersKeepTheThousandMostRecentlySeen) {
  FlushFixture f;
  platform::log::ScopedCapture capture;
  // The millisecond between sightings gives each peer its own time, so the least recently seen one
  // is never a tie.
  for (int i = 0; i < 1000; ++i) {
    f.engine->handle_neighbor_discovered("peer" + std::to_string(i), std::nullopt);
    f.clock->advance_millis(1);
  }
  // Seen again: peer0 is no longer the oldest.
  f.engine->handle_neighbor_discovered("peer0", std::nullopt);
  // Seeing a known peer again at full capacity only renews its time and evicts nobody. peer1
  // thereby becomes the oldest and makes room for the newcomer.
  EXPECT_EQ(count_logs(capture.sink(), "Known peers at capacity, evicting least-recently-seen"), 0U);
  f.engine->handle_neighbor_discovered("newcomer", std::nullopt);
  EXPECT_EQ(f.engine->known_peers().size(), 1000U);
  EXPECT_TRUE(f.engine->known_peers().contains("newcomer"));
  EXPECT_TRUE(f.engine->known_peers().contains("peer0"));
  EXPECT_FALSE(f.engine->known_peers().contains("peer1"));
  const auto records = capture.sink().records();
  const platform::log::Record* line = find_flush_log(records, "Known peers at capacity, evicting least-recently-seen");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(flush_log_field(*line, "evicted")->value, "peer1");
  EXPECT_EQ(flush_log_field(*line, "cap")->value, "1000");
}

TEST(NeighborDiscovery, OwnIdAndBlockedUsersAreIgnored) {
  FlushFixture f;
  // Leaves a message waiting for mallory before the block, so an empty link afterwards shows that
  // discovery did not flush it.
  f.defer("mallory", 1);
  ASSERT_TRUE(f.engine->block_user("mallory"));
  platform::log::ScopedCapture capture;
  f.engine->handle_neighbor_discovered("alice", std::nullopt);
  f.engine->handle_neighbor_discovered("mallory", std::nullopt);
  EXPECT_TRUE(f.engine->known_peers().empty());
  EXPECT_TRUE(f.link->sent.empty());
  EXPECT_EQ(count_logs(capture.sink(), "Ignoring neighbor discovery for blocked user"), 1U);
  // The only line is the one for mallory, so the engine's own id is passed over without logging.
  EXPECT_EQ(capture.sink().records().size(), 1U);
}

TEST(NeighborDiscovery, PeersUnseenForMoreThanHalfAnHourAreForgotten) {
  FlushFixture f;
  f.engine->handle_neighbor_discovered("bob", std::nullopt);
  // Exactly 1800 s is still recent enough, and a single nanosecond more makes the peer stale.
  f.clock->advance_secs(1800);
  ASSERT_TRUE(f.engine->process().has_value());
  EXPECT_TRUE(f.engine->known_peers().contains("bob"));
  platform::log::ScopedCapture capture;
  f.clock->advance_nanos(1);
  ASSERT_TRUE(f.engine->process().has_value());
  EXPECT_FALSE(f.engine->known_peers().contains("bob"));
  EXPECT_EQ(count_logs(capture.sink(), "Evicting stale known peers"), 1U);
}

TEST(NeighborDiscovery, WatchlistNamesRecipientsOfUnawaitedMessagesOnce) {
  FlushFixture f;
  f.defer("bob", 3);
  f.defer("carol", 1);
  (void)f.engine->send_internal_message("dave", "__PRESENCE__{}", std::nullopt);  // awaited
  // The message to dave went out and awaits its acknowledgement, so dave is left out. bob has
  // three waiting messages but is named once.
  std::vector<std::string> watched = f.engine->presence_watchlist();
  std::sort(watched.begin(), watched.end());  // the outbox's order is its ids'
  EXPECT_EQ(watched, (std::vector<std::string>{"bob", "carol"}));
}

TEST(GatewayCapabilities, NamesAreCheckedAndCappedAtSixtyFour) {
  FlushFixture f;
  platform::log::ScopedCapture capture;
  // Empty names and names over 128 bytes are dropped and take no place, so the first two entries
  // here do not count towards the cap.
  std::vector<std::string> names{"", std::string(129, 'x'), std::string(128, 'y'), "relay", "relay"};
  for (int i = 0; i < 100; ++i) names.push_back("cap" + std::to_string(i));
  f.engine->set_gateway_capabilities(names);
  // 128-byte name and "relay" twice take 3 places; 61 of the 100 follow.
  EXPECT_EQ(f.engine->gateway_capabilities().size(), 63U);
  // The cap counts accepted names before duplicates merge: 3 places plus cap0 to cap60 make 64,
  // and the repeated "relay" brings the set down to 63.
  EXPECT_TRUE(f.engine->gateway_capabilities().contains("cap60"));
  EXPECT_FALSE(f.engine->gateway_capabilities().contains("cap61"));
  const auto records = capture.sink().records();
  const platform::log::Record* line = find_flush_log(records, "Gateway capabilities updated");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(flush_log_field(*line, "count")->value, "63");

  f.engine->clear_gateway_capabilities();
  // The second call finds nothing to clear and must stay silent, hence the single log line.
  f.engine->clear_gateway_capabilities();
  EXPECT_TRUE(f.engine->gateway_capabilities().empty());
  EXPECT_EQ(count_logs(capture.sink(), "Gateway capabilities cleared on carrier drop"), 1U);
}

}  // namespace
}  // namespace velkor::engine

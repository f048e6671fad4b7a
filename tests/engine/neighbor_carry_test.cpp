/*
 * Checks how an engine hands copies of a message to neighbouring peers that may carry it to its
 * recipient. A test adds fake links, starts the engine, triggers a carry and then reads from the
 * link which peers got a copy, in what order and with what metadata. Most call hand_to_neighbors()
 * directly; the last one reaches it through the normal send and accept path. The custody cases
 * also need an outbox record under the frame's id before the call, because the sealed content does
 * not reveal what kind of frame it is.
 */
#include <gtest/gtest.h>

#include "delivery/outbox.h"
#include "delivery/transport_outcomes.h"
#include "outbound_fixture.h"
#include "reliability/custody/custody_receipts.h"
#include "reliability/mesh_relay.h"
#include "sealed/envelope.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::OutboundFixture;
using protocol::TransportType;

// Builds the message through the engine but does not send it, so the carry under test is the first
// thing that touches the link.
core::Message message_to(Velkor& engine, std::string recipient, std::string content = "hi") {
  auto built =
      engine.build_outbound_message(recipient, std::move(content), core::MessagePriority::Medium, std::nullopt, {});
  EXPECT_TRUE(built.has_value());
  return *built;
}

// Keeps the order of sending, which is how the tests see the ranking of neighbours.
std::vector<std::string> targets(const testing::FakeLink& link) {
  std::vector<std::string> peers;
  for (const auto& [peer, message] : link.sent_to_peer) peers.push_back(peer);
  return peers;
}

EngineConfig with_fanout(std::uint64_t fanout) {
  EngineConfig config = testing::valid_config();
  config.protocol.mesh_relay.fanout = fanout;
  return config;
}

TEST(NeighborCarry, BestLinksTakeCopiesUpToTheFanout) {
  OutboundFixture f(with_fanout(2));
  // The values pair with the peers by position. A higher one ranks first, so -40 goes before -60,
  // and a peer without a value comes last; with a fanout of 2 it gets no copy.
  auto ble = f.add_link(TransportType::Ble, {"none", "weak", "strong"}, {std::nullopt, -60, -40});
  f.start();
  EXPECT_EQ(f.engine->hand_to_neighbors(message_to(*f.engine, "bob")), 2U);
  EXPECT_EQ(targets(*ble), (std::vector<std::string>{"strong", "weak"}));
  EXPECT_EQ(f.engine->mesh_relay().counters.send_attempts, 2U);
}

// Configuration validation refuses a fanout of 0, so one copy is the least
// a carry hands out.
TEST(NeighborCarry, FanoutOneHandsTheBestCopyOnly) {
  OutboundFixture f(with_fanout(1));
  // The better link is listed second on purpose: taking the first neighbour instead of the best
  // one would pick "a" and fail.
  auto ble = f.add_link(TransportType::Ble, {"a", "b"}, {-90, -45});
  f.start();
  EXPECT_EQ(f.engine->hand_to_neighbors(message_to(*f.engine, "bob")), 1U);
  EXPECT_EQ(targets(*ble), std::vector<std::string>{"b"});
}

TEST(NeighborCarry, RecipientNeighborAloneAndOwnMessagesNotAtAll) {
  // The fanout leaves room for all three neighbours, so the single copy to bob comes from the rule
  // that a recipient in reach is served alone, not from the limit.
  OutboundFixture f(with_fanout(5));
  auto ble = f.add_link(TransportType::Ble, {"carol", "bob", "dave"});
  f.start();
  EXPECT_EQ(f.engine->hand_to_neighbors(message_to(*f.engine, "bob")), 1U);
  EXPECT_EQ(targets(*ble), std::vector<std::string>{"bob"});
  const core::Message own = message_to(*f.engine, "alice");
  EXPECT_EQ(f.engine->hand_to_neighbors(own), 0U);
  // False means the key was not yet in the seen set, so the refused carry left no mark there. The
  // check marks the key itself, so a second call would give another answer.
  EXPECT_FALSE(f.engine->mesh_relay().seen.check_and_mark_seen(reliability::SeenKey::of(own)));
}

TEST(NeighborCarry, ARefusingNeighborIsSkipped) {
  platform::log::ScopedCapture capture;
  OutboundFixture f;
  auto ble = f.add_link(TransportType::Ble, {"carol", "dave"});
  ble->refused_peers.insert("carol");
  f.start();
  // The fanout is not what stops carol: her refusal is logged and the loop moves on to dave. The
  // returned count covers copies taken, not neighbours tried.
  EXPECT_EQ(f.engine->hand_to_neighbors(message_to(*f.engine, "bob")), 1U);
  EXPECT_EQ(targets(*ble), std::vector<std::string>{"dave"});
  EXPECT_EQ(count_logs(capture.sink(), "Neighbor could not take the message"), 1U);
}

// Half a token left: nothing is handed on, one refusal, one DEBUG line.
TEST(NeighborCarry, TheForwardingLimitEndsTheCall) {
  platform::log::ScopedCapture capture;
  OutboundFixture f;
  auto ble = f.add_link(TransportType::Ble, {"carol", "dave"});
  f.start();
  reliability::MeshRelayState& relay = f.engine->mesh_relay();
  // A copy costs more than the half token left, and a refill rate of zero keeps the balance from
  // growing before the call.
  relay.forward_bucket.tokens = 0.5F;
  relay.forward_bucket.refill_rate = 0.0F;
  EXPECT_EQ(f.engine->hand_to_neighbors(message_to(*f.engine, "bob")), 0U);
  EXPECT_TRUE(ble->sent_to_peer.empty());
  // One refusal is counted although two neighbours were waiting, so the call stops at the first
  // one instead of asking the bucket again for each. No send attempt is counted either.
  EXPECT_EQ(relay.counters.budget_exhausted, 1U);
  EXPECT_EQ(relay.counters.send_attempts, 0U);
  EXPECT_EQ(count_logs(capture.sink(), "At the forwarding limit; not handing this to further neighbors"), 1U);
}

// A sealed document-sync frame asks each neighbour for custody unless that
// neighbour already holds it; without the sync-body reader nothing does.
TEST(NeighborCarry, SealedSyncFramesAskForCustodyUnlessTheNeighborHoldsIt) {
  OutboundFixture f;
  auto ble = f.add_link(TransportType::Ble, {"carol", "dave"});
  f.start();
  core::Message frame = message_to(*f.engine, "bob", std::string(sealed::kMlsEncPrefix) + "{}");
  delivery::ResendRecord record;
  // The frame's own content is only the sealed prefix and an empty body. The custody check gets
  // the plaintext from this record, found by the frame's id.
  record.plaintext = R"(__DATA_V1__{"v":1,"kind":"delta"})";
  f.engine->outbox_insert(frame.id, std::move(record));

  EXPECT_EQ(f.engine->hand_to_neighbors(frame), 2U);
  for (const auto& [peer, copy] : ble->sent_to_peer) EXPECT_FALSE(copy.metadata.contains("__custody")) << peer;

  f.engine->set_sync_body_custody_check([](std::string_view body) { return body.find("delta") != body.npos; });
  const std::int64_t now_ms = f.clock->now_unix_millis();
  // Records that dave already holds this frame. In the second carry he still gets a copy, but
  // without the custody request.
  f.engine->custody_receipts().record(frame.id, "dave", 60'000, now_ms, now_ms, 600'000);
  // Cleared so that positions 0 and 1 below refer to the second carry, not to the copies sent
  // before the check was set.
  ble->sent_to_peer.clear();
  EXPECT_EQ(f.engine->hand_to_neighbors(frame), 2U);
  ASSERT_EQ(ble->sent_to_peer.size(), 2U);
  EXPECT_EQ(ble->sent_to_peer[0].second.metadata.at("__custody"), "data");  // carol
  EXPECT_FALSE(ble->sent_to_peer[1].second.metadata.contains("__custody"));  // dave holds it
}

// The engine's own reader: offers, deltas, snapshots and refusals are
// worth holding; requests, chunks and unreadable bodies are not.
TEST(NeighborCarry, SyncFrameKindsDecideTheCustodyClass) {
  // No custody check is set here, so the built-in reading of the body decides. It goes by the "k"
  // field; the body in the previous test has "kind" instead and got no custody until a check was
  // installed.
  OutboundFixture f;
  auto ble = f.add_link(TransportType::Ble, {"carol"});
  f.start();
  struct Case {
    std::string frame;
    bool custody;
  };
  // The last two rows are the unreadable ones: an offer with version 2, and a version-1 offer that
  // lacks its docs. Both name a kind that would otherwise earn custody.
  const std::vector<Case> cases = {
      {R"(__DATA_V1__{"v":1,"k":"vv","reply":false,"partial":false,"docs":{}})", true},
      {R"(__DATA_V1__{"v":1,"k":"delta","doc":"d","blob":"AA=="})", true},
      {R"(__DATA_V1__{"v":1,"k":"snap","doc":"d","blob":"AA=="})", true},
      {R"(__DATA_V1__{"v":1,"k":"blob_gone","hash":"h"})", true},
      {R"(__DATA_V1__{"v":1,"k":"need_snap","doc":"d"})", false},
      {R"(__DATA_V1__{"v":1,"k":"need_blob","hash":"h"})", false},
      {R"(__DATA_V1__{"v":1,"k":"chunk","hash":"h","i":0,"n":1,"blob":""})", false},
      {R"(__DATA_V1__{"v":2,"k":"vv","docs":{}})", false},
      {R"(__DATA_V1__{"v":1,"k":"vv"})", false},
  };
  for (const Case& c : cases) {
    // Each case builds a message of its own, and its outbox record is filed under that message's
    // id, so one case does not read another's plaintext.
    core::Message frame = message_to(*f.engine, "bob", std::string(sealed::kMlsEncPrefix) + "{}");
    delivery::ResendRecord record;
    record.plaintext = c.frame;
    f.engine->outbox_insert(frame.id, std::move(record));
    ble->sent_to_peer.clear();
    ASSERT_EQ(f.engine->hand_to_neighbors(frame), 1U);
    EXPECT_EQ(ble->sent_to_peer[0].second.metadata.contains("__custody"), c.custody) << c.frame;
  }
}

// An accepted frame for a recipient whose only link failed recently is
// also carried; while the recipient is reachable, nothing goes to the mesh.
TEST(NeighborCarry, AcceptedFramesForUnreachableRecipientsAreAlsoCarried) {
  OutboundFixture f;
  auto internet = f.add_link(TransportType::Internet);
  auto ble = f.add_link(TransportType::Ble, {"carol"});
  f.start();
  ASSERT_TRUE(f.engine->send_message_core("bob", "one", {}).has_value());
  EXPECT_TRUE(ble->sent_to_peer.empty());

  // One failed outcome on the Internet link is enough to make bob unreachable, since no mesh link
  // leads to him.
  f.engine->transport_outcomes().record("bob", TransportType::Internet, false, false, f.clock->now_monotonic());
  EXPECT_FALSE(f.engine->may_reach_recipient("bob"));
  // Called directly with a new message, as if the Internet link had just accepted it. Acceptance
  // alone does not stop the carry: with bob counted as unreachable, carol gets a copy too.
  ASSERT_TRUE(f.engine->after_transport_accept(message_to(*f.engine, "bob"), TransportType::Internet).has_value());
  EXPECT_EQ(ble->sent_to_peer.size(), 1U);
  // A direct mesh link to the recipient makes it reachable again.
  EXPECT_TRUE(f.engine->may_reach_recipient("carol"));
}

}  // namespace
}  // namespace velkor::engine

/*
 * Feeds presence reports about peers into an engine with an Internet and a Reticulum link, and
 * checks what each report changes. An online report raises an event, marks the peer as known and
 * offers its waiting messages over the link the report came from. An offline report rules out that
 * one link, and the peer counts as unreachable once both links are ruled out. Reports about an
 * empty id, the engine's own id or a blocked user are dropped before any of this. The last test
 * covers the separate set of relay capability names and its limits.
 */
#include <gtest/gtest.h>

#include "../outbound_fixture.h"

namespace velkor::engine {
namespace {

using testing::FakeLink;
using testing::OutboundFixture;
using protocol::TransportType;

struct PresenceFixture : OutboundFixture {
  std::shared_ptr<FakeLink> internet;
  std::shared_ptr<FakeLink> reticulum;

  PresenceFixture() : OutboundFixture(config()) {
    internet = add_link(TransportType::Internet);
    reticulum = add_link(TransportType::Reticulum);
    start();
  }
  static EngineConfig config() {
    EngineConfig c = testing::valid_config();
    c.protocol.enable_internet = true;
    // No test here sets up a session with a peer, so messages have to be allowed out without one.
    c.protocol.encryption.require_encryption = false;
    return c;
  }
  // A message to `peer` that the links refused: it waits in the retry queue.
  void defer_to(std::string_view peer) {
    internet->refuse_sends = true;
    reticulum->refuse_sends = true;
    // The send still reports success when both links refuse, because the message is kept for a
    // later try. The links accept again afterwards, so a following presence report can deliver it.
    ASSERT_TRUE(engine->send_message_core(peer, "later", {}).has_value());
    internet->refuse_sends = false;
    reticulum->refuse_sends = false;
  }
};

TEST(PeerPresence, IgnoredReportsChangeNothing) {
  PresenceFixture f;
  ASSERT_TRUE(f.engine->block_user("mallory").has_value());
  // Blocking mallory raises an event of its own, which would spoil the check for an empty list
  // below.
  f.events->clear();
  for (const char* peer : {"", "alice", "mallory"}) {
    f.engine->handle_peer_presence(peer, true, std::nullopt);
    f.engine->on_peer_presence(peer, false, 5, PresenceSource::Reticulum);
  }
  EXPECT_TRUE(f.events->empty());
  EXPECT_FALSE(f.engine->known_peers().contains("mallory"));
}

TEST(PeerPresence, OnlineReportOffersWaitingMessagesOverItsLinkAndMarksThePeerSeen) {
  struct Case {
    PresenceSource source;
    TransportType link;
    std::string_view spelling;
  };
  for (const Case& c : {Case{PresenceSource::Internet, TransportType::Internet, "internet"},
                        Case{PresenceSource::Reticulum, TransportType::Reticulum, "reticulum"}}) {
    // A new fixture for each source keeps the first round's sent frames and events out of the
    // second.
    PresenceFixture f;
    f.defer_to("bob");
    f.events->clear();
    f.clock->set_unix_millis(1'700'000'000'777);
    f.engine->on_peer_presence("bob", true, 1234, c.source);
    const auto& used = c.link == TransportType::Internet ? f.internet : f.reticulum;
    ASSERT_FALSE(used->sent.empty()) << c.spelling;
    EXPECT_EQ(used->sent.back().recipient, "bob");
    EXPECT_TRUE(f.engine->known_peers().contains("bob"));
    const auto* event = f.first<ProtocolEvent::PresenceUpdated>();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->status, PresenceStatus::Online);
    // The event carries two times: its timestamp is the engine's wall clock when the report
    // arrives, while the reported 1234 passes through as the last-seen value.
    EXPECT_EQ(event->timestamp, 1'700'000'000'777);
    EXPECT_EQ(event->last_seen_ms, 1234);
    EXPECT_EQ(event->source, c.source);
  }
}

TEST(PeerPresence, AbsenceMakesThePeerUnreachableOverThatLinkOnly) {
  PresenceFixture f;
  f.engine->handle_peer_presence("bob", false, std::nullopt);
  const auto* event = f.first<ProtocolEvent::PresenceUpdated>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->status, PresenceStatus::Offline);
  EXPECT_FALSE(event->last_seen_ms.has_value());
  // The short form takes no source and counts as an Internet report.
  EXPECT_EQ(event->source, PresenceSource::Internet);
  EXPECT_FALSE(f.engine->known_peers().contains("bob"));
  // The Reticulum link may still reach bob; once it is gone too, no link can.
  EXPECT_TRUE(f.engine->may_reach_recipient("bob"));
  f.engine->on_peer_presence("bob", false, std::nullopt, PresenceSource::Reticulum);
  EXPECT_FALSE(f.engine->may_reach_recipient("bob"));
  // An online report lifts the earlier absence for its link, and one reachable link is enough.
  f.engine->on_peer_presence("bob", true, std::nullopt, PresenceSource::Reticulum);
  EXPECT_TRUE(f.engine->may_reach_recipient("bob"));
}

TEST(RelayCapabilities, NamesFollowTheGatewayRules) {
  OutboundFixture f;
  std::vector<std::string> names{"", std::string(129, 'x'), "groups"};
  for (int i = 0; i < 70; ++i) names.push_back("cap" + std::to_string(i));
  f.engine->set_relay_capabilities(names);
  EXPECT_EQ(f.engine->relay_capabilities().size(), 64U);
  EXPECT_TRUE(f.engine->relay_capabilities().contains("groups"));
  // Refused names take up no place: the empty and the 129-character name are skipped, then
  // "groups" and cap0 to cap62 make 1 + 63 = 64 entries. From cap63 on, names are dropped without
  // pushing out earlier ones.
  EXPECT_TRUE(f.engine->relay_capabilities().contains("cap62"));
  EXPECT_FALSE(f.engine->relay_capabilities().contains("cap63"));
  EXPECT_TRUE(f.engine->gateway_capabilities().empty());
}

}  // namespace
}  // namespace velkor::engine

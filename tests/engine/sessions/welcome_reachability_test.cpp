// A peer's reachability and its Welcome: discovery re-arms and rebuilds,
// online reports re-send a delivered but unconfirmed Welcome within the
// throttle windows and make the probe due, absence parks a waiting one.
#include <gtest/gtest.h>

#include "../outbound_fixture.h"
#include "engine/mls/mls_state.h"
#include "welcome_fixture.h"

namespace velkor::engine {
namespace {

using protocol::DeliveryFailureCode;
using protocol::WelcomeState;
using testing::kWelcomeSecNanos;
using protocol::TransportType;

struct Reachability : testing::OutboundFixture {
  // This initializer runs before the constructor body, so the link is registered before start().
  std::shared_ptr<testing::FakeLink> internet = add_link(TransportType::Internet);

  Reachability() {
    // Set before start() so that the deadlines and retry times below count from a known instant.
    clock->set_unix_nanos(testing::kWelcomeStartNanos);
    start();
  }
  std::int64_t now() const { return clock->now_unix_nanos(); }
  SessionLayerState& sessions() { return engine->session_layer(); }
  // Looks the record up on every call, so it also reads correctly after a rebuild. at() throws
  // when there is no record for bob.
  protocol::WelcomeLifecycleRecord& bob() { return sessions().welcome_lifecycles.at("bob"); }
  // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
  // and at() throws if the record is missing.
  void create() { ASSERT_TRUE(engine->create_welcome_lifecycle("bob", "g1", testing::welcome_frame(), "test")); }
  void walk(std::initializer_list<WelcomeState> path) {
    create();
    for (WelcomeState state : path) ASSERT_TRUE(engine->transition_welcome_lifecycle("bob", state, "test"));
  }
  // The host confirms the Welcome frame went out.
  void confirm() { ASSERT_TRUE(engine->handle_confirm_sent(bob().welcome_message.id.to_string())); }
  // Counts the events of real send attempts, the first send included. Moving a record to
  // SendAttempted by hand adds none.
  std::size_t resends() const { return count("protocol.welcome.send_attempted"); }
};

// The first report comes right after the first confirmation and re-sends at once, so the initial
// send opens no window. With the 40 s window, the report at 39 s is silent and the one at 40 s,
// made by the next round, re-sends and opens the 80 s window: silent at 119 s, sent again at 120
// s.
TEST(WelcomeReachability, OnlineReportsResendAnUnconfirmedWelcomeOncePerWindow) {
  Reachability f;
  f.create();
  ASSERT_TRUE(f.engine->attempt_welcome_send("bob", "welcome_initial_send").has_value());
  f.confirm();
  const platform::codec::Uuid frame_id = f.bob().welcome_message.id;
  // The initial send is already in this baseline, so each round adds exactly one.
  std::size_t expected = f.resends();
  // Windows of 40, 80, 160, 320, 600 and 600 seconds after each re-send.
  for (const std::uint64_t window : {40u, 80u, 160u, 320u, 600u, 600u}) {
    SCOPED_TRACE(window);
    f.engine->handle_peer_presence("bob", true, std::nullopt);
    EXPECT_EQ(f.resends(), ++expected);
    EXPECT_EQ(f.bob().state, WelcomeState::SendAttempted);
    EXPECT_EQ(f.bob().attempt, 1u) << "a rebuilt lifecycle counts from zero";
    EXPECT_EQ(f.bob().welcome_message.id, frame_id);
    // Brings the record back to Sent, so that the silence of the next report is due to the window
    // and not to a send still on its way.
    f.confirm();
    f.clock->advance_secs(window - 1);
    f.engine->handle_peer_presence("bob", true, std::nullopt);
    EXPECT_EQ(f.resends(), expected);
    EXPECT_EQ(f.bob().state, WelcomeState::Sent);
    // Completes the window, so the next round's report falls exactly on its end, where a re-send
    // is allowed again.
    f.clock->advance_secs(1);
  }
}

TEST(WelcomeReachability, AnOnlineReportMakesAPendingProbeDueAtOnce) {
  Reachability f;
  // The probe is put off by 600 s after four failures. An online report pulls it to now and drops
  // the failure count, so the back-off starts over.
  f.sessions().next_probe_at["bob"] = f.now() + 600 * kWelcomeSecNanos;
  f.sessions().probe_failures["bob"] = 4;
  f.engine->handle_peer_presence("bob", true, std::nullopt);
  EXPECT_EQ(f.sessions().next_probe_at.at("bob"), f.now());
  EXPECT_FALSE(f.sessions().probe_failures.contains("bob"));
  // Without an entry nothing is added.
  f.engine->handle_peer_presence("carol", true, std::nullopt);
  EXPECT_FALSE(f.sessions().next_probe_at.contains("carol"));
}

TEST(WelcomeReachability, AbsenceParksAWaitingWelcomeOnlyWithoutAMeshLink) {
  struct Case {
    std::string name;
    std::vector<WelcomeState> path;
    // Adds a BLE link beside the Internet one. The peer may still be reached over it, so absence
    // then changes nothing in the record.
    bool mesh_link;
    bool already_parked;
    bool parks;
  };
  using enum WelcomeState;
  // A record in SendAttempted is left alone because its send is still open. One already parked as
  // unreachable is left alone too, so repeated absence reports cannot keep moving its deadline.
  const std::vector<Case> cases = {
      {"Created", {}, false, false, true},
      {"Failed", {SendAttempted, Failed}, false, false, true},
      {"Failed with BLE up", {SendAttempted, Failed}, true, false, false},
      {"already parked as unreachable", {SendAttempted, Failed}, false, true, false},
      {"SendAttempted", {SendAttempted}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reachability f;
    if (c.mesh_link) f.add_link(TransportType::Ble);
    f.create();
    for (WelcomeState state : c.path) ASSERT_TRUE(f.engine->transition_welcome_lifecycle("bob", state, "test"));
    // A retry time 7 s ahead makes both outcomes visible: parking removes it, and a record left
    // alone keeps exactly this value.
    f.bob().next_retry_at_ns = f.now() + 7 * kWelcomeSecNanos;
    if (c.already_parked) {
      f.bob().last_reason_code = DeliveryFailureCode::PeerUnreachable;
      f.bob().unreachable_parks = 1;
    }
    // A copy, since bob() returns the live record and would otherwise be compared with itself.
    const protocol::WelcomeLifecycleRecord before = f.bob();
    f.engine->handle_peer_presence("bob", false, std::nullopt);
    if (c.parks) {
      // Without a retry time the periodic pass does not pick the record; it waits until the peer
      // shows up.
      EXPECT_EQ(f.bob().next_retry_at_ns, std::nullopt);
      EXPECT_EQ(f.bob().expires_at_ns, f.now() + 300 * kWelcomeSecNanos);
      EXPECT_EQ(f.bob().last_reason_code, DeliveryFailureCode::PeerUnreachable);
      EXPECT_EQ(f.bob().state, before.state);
    } else {
      EXPECT_EQ(f.bob(), before);
    }
    // The presence event is emitted once in each case, whether or not the Welcome was parked.
    EXPECT_EQ(f.count("protocol.presence.updated"), 1u);
  }
}

TEST(WelcomeReachability, DiscoveryRearmsAWaitingWelcomeAndRebuildsAnExpiredOne) {
  {
    Reachability f;
    f.walk({WelcomeState::SendAttempted, WelcomeState::Failed});
    f.bob().attempt = 3;
    f.bob().unreachable_parks = 2;
    // The deadline is reached at this very instant, and an attempt would give the Welcome up. It
    // is sent all the same, so discovery must renew the deadline before it attempts the send.
    f.bob().expires_at_ns = f.now();
    f.engine->handle_neighbor_discovered("bob", TransportType::Internet);
    EXPECT_EQ(f.bob().state, WelcomeState::SendAttempted);
    // The counter goes back to 0 and this send makes it 1; counting on would give 4.
    EXPECT_EQ(f.bob().attempt, 1u);
    EXPECT_EQ(f.bob().unreachable_parks, 0u);
    EXPECT_EQ(f.bob().expires_at_ns, f.now() + 300 * kWelcomeSecNanos);
  }
  {
    Reachability f;
    f.walk({WelcomeState::Expired});
    const platform::codec::Uuid frame_id = f.bob().welcome_message.id;
    f.engine->handle_neighbor_discovered("bob", TransportType::Internet);
    EXPECT_EQ(f.bob().state, WelcomeState::SendAttempted);
    // The rebuilt record carries the same frame, so its id stays the same.
    EXPECT_EQ(f.bob().welcome_message.id, frame_id);
    EXPECT_EQ(f.bob().created_at_ns, f.now());
  }
  // Two records that discovery must not touch: one already in SendAttempted, and one still Created
  // whose session is confirmed.
  for (const bool confirmed : {false, true}) {
    Reachability f;
    // A braced list is not an expression, so both arms of the conditional have to name the type.
    f.walk(confirmed ? std::initializer_list<WelcomeState>{} : std::initializer_list<WelcomeState>{WelcomeState::SendAttempted});
    if (confirmed) f.sessions().confirmed_sessions.insert("bob");
    const protocol::WelcomeLifecycleRecord before = f.bob();
    f.engine->handle_neighbor_discovered("bob", TransportType::Internet);
    EXPECT_EQ(f.bob(), before) << confirmed;
    EXPECT_EQ(f.resends(), 0u);
  }
}

// A frame from the peer shows the air carries again: a Welcome whose retry
// is not due within 15 s, or that waits for the peer to show up, goes out
// at once with a fresh deadline; one given up is rebuilt from the same
// frame and sent; one on its way, delivered or already due is left alone,
// as is every Welcome of a confirmed session.
TEST(WelcomeReachability, AFrameFromThePeerSendsAWelcomeNotDueSoonAndRebuildsAGivenUpOne) {
  using enum WelcomeState;
  struct Case {
    std::string name;
    std::vector<WelcomeState> path;
    // Seconds from the advanced clock; without a value the record keeps the retry time its path
    // left it with.
    std::optional<std::int64_t> retry_in_secs;
    bool confirmed;
    bool sends;
  };
  // The 16 s and 15 s rows fix the edge: a retry exactly 15 s away still counts as due soon and is
  // left to the periodic pass.
  const std::vector<Case> cases = {
      {"Failed, retry in 16 s", {SendAttempted, Failed}, 16, false, true},
      {"Failed, retry in 15 s", {SendAttempted, Failed}, 15, false, false},
      {"Created, waiting for the peer", {}, std::nullopt, false, true},
      {"Created, parked for 15 s without a carrier", {}, 15, false, false},
      {"Expired", {Expired}, std::nullopt, false, true},
      {"SendAttempted", {SendAttempted}, 600, false, false},
      {"Sent", {SendAttempted, Sent}, std::nullopt, false, false},
      {"Failed, retry in 16 s, session confirmed", {SendAttempted, Failed}, 16, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reachability f;
    f.create();
    for (WelcomeState state : c.path) ASSERT_TRUE(f.engine->transition_welcome_lifecycle("bob", state, "test"));
    // Neither value is what a fresh send leaves, so the 1 and 0 expected below prove a reset;
    // counting on would give 5 attempts.
    f.bob().attempt = 4;
    f.bob().unreachable_parks = 2;
    f.clock->advance_secs(1);  // so that a fresh deadline differs from the first
    // Must follow the clock step: set before it, 16 s would have shrunk to 15 s and nothing would
    // be sent.
    if (c.retry_in_secs) f.bob().next_retry_at_ns = f.now() + *c.retry_in_secs * kWelcomeSecNanos;
    if (c.confirmed) f.sessions().confirmed_sessions.insert("bob");
    const protocol::WelcomeLifecycleRecord before = f.bob();
    f.engine->note_frame_from_peer("bob");
    if (!c.sends) {
      EXPECT_EQ(f.bob(), before);
      EXPECT_EQ(f.resends(), 0u);
      continue;
    }
    EXPECT_EQ(f.resends(), 1u);
    EXPECT_EQ(f.bob().state, SendAttempted);
    EXPECT_EQ(f.bob().attempt, 1u);
    EXPECT_EQ(f.bob().unreachable_parks, 0u);
    EXPECT_EQ(f.bob().expires_at_ns, f.now() + 300 * kWelcomeSecNanos);
    EXPECT_EQ(f.bob().welcome_message.id, before.welcome_message.id);
  }
}

// The frame also tells the key-package re-push that the peer is in reach
// (engine/sessions/silent_neighbor_repush_test.cpp); nothing for this
// device itself, a confirmed peer or a blocked one.
TEST(WelcomeReachability, AFrameFromThePeerIsNotedOnItsKeyPackagePush) {
  // Only "bob" is an ordinary peer; the two others are named after the state they are put in.
  for (const std::string peer : {"bob", "confirmed", "blocked"}) {
    Reachability f;
    if (peer == "confirmed") f.sessions().confirmed_sessions.insert(peer);
    if (peer == "blocked") {
      ASSERT_TRUE(f.engine->block_user(peer).has_value());
    }
    auto& pushes = f.engine->mls_state().key_package_pushes;
    // Entries are added by hand for the peer and for this device, so that at() finds both and an
    // empty heard_at means the frame was ignored.
    for (const std::string& p : {peer, f.engine->local_user_id()}) pushes[p] = KeyPackagePush{};
    f.clock->advance_secs(1);
    f.engine->note_frame_from_peer(peer);
    f.engine->note_frame_from_peer(f.engine->local_user_id());
    EXPECT_EQ(pushes.at(peer).heard_at.has_value(), peer == "bob") << peer;
    if (peer == "bob") {
      // Push times are kept on the monotonic clock, unlike the lifecycle times, which are unix
      // nanoseconds.
      EXPECT_EQ(*pushes.at(peer).heard_at, f.clock->now_monotonic());
    }
    EXPECT_FALSE(pushes.at(f.engine->local_user_id()).heard_at.has_value());
  }
}

}  // namespace
}  // namespace velkor::engine

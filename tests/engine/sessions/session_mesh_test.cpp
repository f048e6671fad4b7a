// Two engines with MLS on the test mesh: Alice establishes a session from
// Bob's key package, Bob joins from the signed Welcome on the link, and
// Alice's probe and Bob's acknowledgement confirm it.
#include <limits>

#include "platform/log/log.h"
#include "protocol/session/session_state.h"
#include "mls/control/control_signature.h"
#include "session_mesh_fixture.h"

namespace velkor::engine::testing {
void SessionMeshTest::send_road_creates_the_session_once() {
  Velkor& a = engine(alice);
  hand_key_package();
  auto first = a.ensure_session_for_send(a.mls_manager(), bob);
  if (auto_establish_) {
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), ProtocolError::Kind::SessionNotReady);
    EXPECT_EQ(first.error().establishment_state(), protocol::EstablishmentState::SessionPending);
  } else {
    EXPECT_TRUE(first.has_value());
  }
  EXPECT_TRUE(*a.mls_has_session(bob));
  EXPECT_FALSE(a.mls_state().peer_key_packages.contains(bob));
  EXPECT_EQ(*a.load_session_state(bob), protocol::SessionState::Pending);
  EXPECT_EQ(a.session_layer().welcome_lifecycles.at(bob).state, protocol::WelcomeState::SendAttempted);
  // The second send finds the session and touches no key package.
  hand_key_package();
  EXPECT_TRUE(a.ensure_session_for_send(a.mls_manager(), bob).has_value());
  EXPECT_TRUE(a.mls_state().peer_key_packages.contains(bob));
  EXPECT_EQ(mesh.node(alice).count("protocol.welcome.send_attempted"), 1u);
}

namespace {

using protocol::WelcomeState;
using protocol::TransportType;

TEST_F(SessionMeshTest, KeyPackageLeadsToSignedWelcomeAndConfirmedSession) {
  ASSERT_TRUE(engine(bob).send_key_package(alice, false).has_value());
  // Only Bob's key package moves: Alice's Welcome is still on her link.
  mesh.route();
  mesh.receive_all();

  // Alice created the session, used up Bob's key package and sent the
  // Welcome, signed, on the link.
  Velkor& a = engine(alice);
  EXPECT_TRUE(*a.mls_has_session(bob));
  EXPECT_FALSE(a.mls_state().peer_key_packages.contains(bob));
  EXPECT_FALSE(stores_a.records->contains({"peer_key_packages", bob}));
  EXPECT_EQ(*a.classify_peer_session(bob), protocol::EstablishmentState::SessionPending);
  const auto& record = a.session_layer().welcome_lifecycles.at(bob);
  EXPECT_EQ(record.state, WelcomeState::SendAttempted);
  EXPECT_EQ(record.attempt, 1u);
  EXPECT_TRUE(record.welcome_message.content.starts_with(kWelcomeFramePrefix));
  EXPECT_TRUE(record.welcome_message.metadata.contains(std::string(mls::control::kControlSignatureKey)));
  EXPECT_TRUE(record.welcome_message.metadata.contains(std::string(mls::control::kControlPublicKeyKey)));
  EXPECT_EQ(record.welcome_message.priority, core::MessagePriority::High);

  // Bob joins from the Welcome on the link; that confirms his side.
  const mls::WelcomeMessage welcome = sent_welcome();
  EXPECT_EQ(welcome.inviter_id, alice);
  mesh.route();
  mesh.receive_all();
  EXPECT_TRUE(engine(bob).session_layer().confirmed_sessions.contains(alice));
  EXPECT_EQ(*engine(bob).load_session_state(alice), protocol::SessionState::Confirmed);
  EXPECT_FALSE(a.session_layer().confirmed_sessions.contains(bob));

  // Alice's next probe (5 s after the last) is answered; the answer confirms.
  mesh.tick_all(5'000);
  mesh.settle();
  EXPECT_TRUE(a.session_layer().confirmed_sessions.contains(bob));
  EXPECT_EQ(*a.load_session_state(bob), protocol::SessionState::Confirmed);
  EXPECT_EQ(a.session_layer().welcome_lifecycles.at(bob).state, WelcomeState::Sent);
  EXPECT_EQ(*a.classify_peer_session(bob), protocol::EstablishmentState::SessionConfirmed);
  EXPECT_TRUE(a.session_layer().next_probe_at.empty());
  EXPECT_TRUE(a.session_layer().probes_in_flight.empty());

  EXPECT_EQ(session_event_names(mesh.node(alice)),
            (std::vector<std::string>{"protocol.welcome.send_attempted", "protocol.welcome.send_succeeded",
                                      "protocol.secure_session.established"}));
  const auto* established = mesh.node(alice).first<ProtocolEvent::SecureSessionEstablished>();
  ASSERT_NE(established, nullptr);
  EXPECT_EQ(established->peer_id, bob);
  EXPECT_EQ(established->group_id, welcome.group_id);
  EXPECT_TRUE(established->is_session);
  EXPECT_TRUE(established->initiated_by_local);
  // Bob joined: his session was initiated by Alice; no Welcome is his.
  EXPECT_EQ(session_event_names(mesh.node(bob)), std::vector<std::string>{"protocol.secure_session.established"});
  const auto* joined = mesh.node(bob).first<ProtocolEvent::SecureSessionEstablished>();
  ASSERT_NE(joined, nullptr);
  EXPECT_FALSE(joined->initiated_by_local);

  // Later ticks send no more probes and time nothing out.
  mesh.tick_all(20'000);
  mesh.settle();
  EXPECT_EQ(a.session_layer().welcome_lifecycles.at(bob).state, WelcomeState::Sent);
  EXPECT_EQ(session_event_names(mesh.node(alice)).size(), 3u);
}

TEST_F(SessionMeshTest, SecondEstablishmentFindsTheSessionAndSendsNothing) {
  ASSERT_TRUE(engine(bob).send_key_package(alice, false).has_value());
  mesh.settle();
  platform::log::ScopedCapture logs;
  const std::size_t attempts = mesh.node(alice).count("protocol.welcome.send_attempted");
  auto again = engine(alice).establish_secure_session_core(bob);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(logged(logs.sink(), "Session already exists").size(), 1u);
  EXPECT_EQ(mesh.node(alice).count("protocol.welcome.send_attempted"), attempts);
}

class AutoEstablishMeshTest : public SessionMeshTest {
 protected:
  AutoEstablishMeshTest() { auto_establish_ = true; }
};

TEST_F(SessionMeshTest, SendRoadCreatesTheSessionOnce) { send_road_creates_the_session_once(); }

TEST_F(AutoEstablishMeshTest, SendRoadCreatesTheSessionAndReportsItNotReady) { send_road_creates_the_session_once(); }

TEST_F(SessionMeshTest, AKeyPackageExpiringNowIsDiscarded) {
  Velkor& a = engine(alice);
  platform::log::ScopedCapture logs;
  // Through the send road: discarded, reported as success without a session.
  hand_key_package(1'000);
  mesh.clock().advance_millis(1'000);
  EXPECT_TRUE(a.ensure_session_for_send(a.mls_manager(), bob).has_value());
  EXPECT_FALSE(*a.mls_has_session(bob));
  EXPECT_FALSE(a.mls_state().peer_key_packages.contains(bob));
  EXPECT_FALSE(stores_a.records->contains({"peer_key_packages", bob}));
  auto next = a.ensure_session_for_send(a.mls_manager(), bob);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().establishment_state(), protocol::EstablishmentState::NoKeyPackage);

  // Through establishment: discarded, reported as not ready.
  hand_key_package(1'000);
  mesh.clock().advance_millis(1'000);
  auto established = a.establish_secure_session_core(bob);
  ASSERT_FALSE(established.has_value());
  EXPECT_EQ(established.error().kind(), ProtocolError::Kind::SessionNotReady);
  EXPECT_EQ(established.error().establishment_state(), protocol::EstablishmentState::NoKeyPackage);
  EXPECT_FALSE(stores_a.records->contains({"peer_key_packages", bob}));
  EXPECT_EQ(logged(logs.sink(), "Received key package has expired, discarding").size(), 2u);
  EXPECT_FALSE(*a.mls_has_session(bob));
}

TEST_F(SessionMeshTest, EstablishmentRefusesABlockedPeerAndAPeerWithoutKeyPackage) {
  Velkor& a = engine(alice);
  auto none = a.establish_secure_session_core(bob);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ProtocolError::Kind::SessionNotReady);
  EXPECT_EQ(none.error().establishment_state(), protocol::EstablishmentState::NoKeyPackage);
  hand_key_package();
  EXPECT_EQ(*a.classify_peer_session(bob), protocol::EstablishmentState::HaveKeyPackage);
  ASSERT_TRUE(a.block_user(bob).has_value());
  auto blocked = a.establish_secure_session_core(bob);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), ProtocolError::Kind::UserBlocked);
  EXPECT_FALSE(*a.mls_has_session(bob));
}

TEST_F(SessionMeshTest, AFailedWelcomeKeepsTheSessionAndTheKeyPackage) {
  Velkor& a = engine(alice);
  hand_key_package();
  // An active lifecycle refuses the new Welcome.
  ASSERT_TRUE(a.create_welcome_lifecycle(bob, "session:old", welcome_frame(), "test"));
  auto failed = a.establish_secure_session_core(bob);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("Refusing to overwrite active welcome lifecycle"), std::string::npos);
  EXPECT_TRUE(*a.mls_has_session(bob));
  EXPECT_TRUE(a.mls_state().peer_key_packages.contains(bob));
  platform::log::ScopedCapture logs;
  auto again = a.establish_secure_session_core(bob);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(logged(logs.sink(), "Session already exists").size(), 1u);
}

// Only a side waiting on a session of its own probes: while Alice's own
// Welcome is still on its way, Bob's probe shows he holds another session
// than hers, so she neither answers it nor confirms by it. Once her Welcome
// is settled she answers.
TEST_F(SessionMeshTest, AProbeMeetingOurOwnWelcomeOnItsWayIsNeitherAnsweredNorConfirming) {
  establish();
  ASSERT_TRUE(engine(bob).mls_process_welcome_core(sent_welcome()).has_value());
  Velkor& a = engine(alice);
  a.session_layer().next_probe_at[bob] = std::numeric_limits<std::int64_t>::max();  // Alice probes no more
  std::size_t answers = 0;
  mesh.on_wifi_frame = [&](ByteView frame) {
    const std::string_view text = as_text(frame);
    if (text.find("__MLS_CONFIRM_ACK__") != text.npos && text.find(R"("sender":")" + alice) != text.npos) ++answers;
  };
  for (const auto& [state, answered] : {std::pair{WelcomeState::Created, false},
                                        std::pair{WelcomeState::SendAttempted, false},
                                        std::pair{WelcomeState::Failed, false}, std::pair{WelcomeState::Sent, true}}) {
    SCOPED_TRACE(static_cast<int>(state));
    platform::log::ScopedCapture logs;
    a.session_layer().welcome_lifecycles.at(bob).state = state;
    answers = 0;
    mesh.clock().advance_secs(5);
    engine(bob).send_confirmation_probe(alice, "test");
    mesh.settle();
    EXPECT_EQ(answers, answered ? 1u : 0u);
    EXPECT_EQ(logged(logs.sink(), "Ignoring confirmation probe while both sides hold a session of their own").size(),
              answered ? 0u : 1u);
    EXPECT_EQ(*a.load_session_state(bob), answered ? protocol::SessionState::Confirmed : protocol::SessionState::Pending);
  }
}

}  // namespace
}  // namespace velkor::engine::testing

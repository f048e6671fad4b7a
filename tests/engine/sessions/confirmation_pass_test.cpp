// The confirmation pass over a real pending session: its 2 s gate, the 5 s
// probe spacing, due confirmation retries; and session readiness: stale
// confirmations, the watch list and session deletion.
#include "../outbound_fixture.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/session/session_state.h"
#include "session_mesh_fixture.h"

namespace velkor::engine::testing {
namespace {

using protocol::SessionState;
using protocol::WelcomeState;

// Runs the confirmation pass by hand against a clock the tests advance, and reads the outcome from
// Alice's session layer maps, her stored records and captured log lines. The mesh tests begin with
// establish(), which leaves Alice with a pending session and an attempted Welcome while nothing is
// delivered to Bob, so what confirms or clears the session comes from the calls in the test
// itself. The last two tests need no mesh: one has an engine without MLS, the other looks only at
// Welcome lifecycles and their age.
constexpr std::string_view kProbeSentLine = "session_confirmation_probe_sent";

TEST_F(SessionMeshTest, PassRunsAtMostEveryTwoSecondsAndProbesAtMostEveryFive) {
  establish();
  Velkor& a = engine(alice);
  SessionLayerState& s = a.session_layer();
  platform::log::ScopedCapture logs;
  // Counts from the start of the capture, so the numbers expected below are running totals.
  auto probes = [&] { return count_logs(logs.sink(), kProbeSentLine); };

  a.process_session_confirmations("process_tick");  // the Welcome made the probe due
  EXPECT_EQ(probes(), 1u);
  // Kept as a copy, because the next probe puts its own id in this map entry.
  const platform::codec::Uuid first = s.last_probe_ids.at(bob);

  mesh.clock().advance_secs(1);
  // Makes the probe due at once, so that only the 2 s gate can hold it back.
  s.next_probe_at[bob] = mesh.clock().now_unix_nanos();
  a.process_session_confirmations("process_tick");
  EXPECT_EQ(probes(), 1u) << "a pass 1 s after the last does nothing";

  // Two seconds after the first pass but only one after the refused call: a refused call must not
  // restart the gate.
  mesh.clock().advance_secs(1);
  a.process_session_confirmations("process_tick");
  EXPECT_EQ(probes(), 2u);
  EXPECT_EQ(s.superseded_probe_ids.at(bob), first);
  EXPECT_EQ(a.outbox_entry_for(first), nullptr) << "the replaced probe is settled";

  mesh.clock().advance_secs(3);  // the probe is 3 s old, due in 2 s
  a.process_session_confirmations("process_tick");
  EXPECT_EQ(probes(), 2u);
  // The second probe went out at 2 s and the clock now reads 7 s, so a probe exactly 5 s old is
  // already replaced.
  mesh.clock().advance_secs(2);
  a.process_session_confirmations("process_tick");
  EXPECT_EQ(probes(), 3u);
}

TEST_F(SessionMeshTest, RetriesRunWhenDueAndWaitForAnAttemptedWelcome) {
  establish();
  Velkor& a = engine(alice);
  SessionLayerState& s = a.session_layer();
  platform::log::ScopedCapture logs;
  // Retry times are absolute Unix nanoseconds, so 1'000'000 is 1 ms and 2'000'000'000 is 2 s.
  const std::int64_t now = mesh.clock().now_unix_nanos();

  // Due 1 ms from now: untouched. A retry of a peer without session: dropped.
  s.confirmation_retries[bob] = now + 1'000'000;
  s.confirmation_retries["carol"] = now;
  a.process_session_confirmations("process_tick");
  EXPECT_TRUE(s.confirmation_retries.contains(bob));
  EXPECT_FALSE(s.confirmation_retries.contains("carol"));
  EXPECT_EQ(*a.load_session_state(bob), SessionState::Pending);

  // Due now, but the Welcome was never handed to a link: skipped and kept.
  s.welcome_lifecycles.at(bob).state = WelcomeState::Created;
  // Falls due at the same moment as the gate opens again, so the next pass reaches the retry and
  // only the Welcome's state can stop it.
  s.confirmation_retries[bob] = mesh.clock().now_unix_nanos() + 2'000'000'000;
  mesh.clock().advance_secs(2);
  a.process_session_confirmations("process_tick");
  EXPECT_TRUE(s.confirmation_retries.contains(bob));
  // The first pass left Bob's retry alone as not yet due, so only the second one logs a skip.
  EXPECT_EQ(count_logs(logs.sink(), "Skipping confirmation retry until welcome send is at least attempted"), 1u);

  // Once attempted, the retry confirms the session.
  s.welcome_lifecycles.at(bob).state = WelcomeState::SendAttempted;
  mesh.clock().advance_secs(2);
  a.process_session_confirmations("process_tick");
  EXPECT_FALSE(s.confirmation_retries.contains(bob));
  EXPECT_EQ(*a.load_session_state(bob), SessionState::Confirmed);
  // Nothing was delivered to Bob in this test: the retry alone settles the Welcome as Sent and
  // ends the probing.
  EXPECT_EQ(s.welcome_lifecycles.at(bob).state, WelcomeState::Sent);
  EXPECT_TRUE(s.next_probe_at.empty());
  EXPECT_TRUE(s.last_probe_ids.empty());
  EXPECT_TRUE(s.probes_in_flight.empty());
}

TEST_F(SessionMeshTest, StaleConfirmationIsClearedOnceAndAGroupWithoutStateIsPending) {
  establish();
  Velkor& a = engine(alice);
  // Writes the record directly instead of going through a transition, so the reconciliation has a
  // stored Confirmed to compare with the MLS group.
  ASSERT_TRUE(a.persist_session_state(bob, SessionState::Confirmed, "test"));
  EXPECT_EQ(*a.reconcile_persisted_session(bob), true);
  EXPECT_TRUE(a.session_layer().confirmed_sessions.contains(bob));

  // A group without a state record counts as pending.
  ASSERT_TRUE(a.clear_session_state(bob));
  // With the stored record and the set in memory both gone, the MLS group is all that is left to
  // classify by.
  a.session_layer().confirmed_sessions.clear();
  EXPECT_EQ(*a.classify_peer_session(bob), protocol::EstablishmentState::SessionPending);

  // The group goes away behind the engine's back.
  ASSERT_TRUE(a.persist_session_state(bob, SessionState::Confirmed, "test"));
  {
    // The block ends the guard's life before the engine is called again.
    auto guard = a.mls_manager()->read();
    // Deleting through the manager leaves the engine's own records in place, unlike
    // mls_delete_session, and so produces the stale state.
    ASSERT_TRUE((**guard)->delete_session(bob).has_value());
  }
  platform::log::ScopedCapture logs;
  EXPECT_EQ(*a.reconcile_persisted_session(bob), false);
  // The first call removed the record, so this one gives the same answer with nothing left to
  // clear or log.
  EXPECT_EQ(*a.reconcile_persisted_session(bob), false);
  EXPECT_EQ(count_logs(logs.sink(), "Persisted confirmed state has no matching MLS session; clearing stale state"), 1u);
  EXPECT_EQ(*a.load_session_state(bob), std::nullopt);
  EXPECT_FALSE(a.session_layer().welcome_lifecycles.contains(bob));
  EXPECT_FALSE(stores_a.records->contains({"welcome_lifecycles", bob}));
  EXPECT_TRUE(a.session_layer().next_probe_at.empty());
}

TEST_F(SessionMeshTest, DeletingTheSessionClearsEverySessionLayerRecord) {
  establish();
  Velkor& a = engine(alice);
  // Planted by hand, so that finding both containers empty after the deletion shows they were
  // cleared.
  a.session_layer().confirmation_retries[bob] = 0;
  a.session_layer().both_create_awaiting_decrypt.insert(bob);
  ASSERT_TRUE(a.mls_delete_session(bob).has_value());
  EXPECT_FALSE(*a.mls_has_session(bob));
  EXPECT_EQ(*a.load_session_state(bob), std::nullopt);
  EXPECT_FALSE(a.session_layer().welcome_lifecycles.contains(bob));
  EXPECT_FALSE(stores_a.records->contains({"welcome_lifecycles", bob}));
  EXPECT_TRUE(a.session_layer().confirmation_retries.empty());
  EXPECT_TRUE(a.session_layer().next_probe_at.empty());
  EXPECT_TRUE(a.session_layer().both_create_awaiting_decrypt.empty());
}

TEST(ConfirmationPassWithoutMls, ProbeBookkeepingIsEmptiedAndNothingSent) {
  OutboundFixture f;
  // The link gives a probe somewhere to go, so an empty sent list means that none was made.
  auto link = f.add_link(protocol::TransportType::Ble);
  f.start();
  SessionLayerState& s = f.engine->session_layer();
  // A due time of 0 is long past, so the schedule does not hold this probe back.
  s.next_probe_at["bob"] = 0;
  s.probe_failures["bob"] = 3;
  s.last_probe_ids["bob"] = id_n(1);
  s.superseded_probe_ids["bob"] = id_n(2);
  // The map runs from probe id to peer, so the latest and the superseded probe each have an entry
  // for bob, and both must go.
  s.probes_in_flight[id_n(1)] = "bob";
  s.probes_in_flight[id_n(2)] = "bob";
  f.engine->process_session_confirmations("process_tick");
  EXPECT_TRUE(s.next_probe_at.empty());
  EXPECT_TRUE(s.probe_failures.empty());
  EXPECT_TRUE(s.last_probe_ids.empty());
  EXPECT_TRUE(s.superseded_probe_ids.empty());
  EXPECT_TRUE(s.probes_in_flight.empty());
  EXPECT_TRUE(link->sent.empty());
  auto deleted = f.engine->mls_delete_session("bob");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind(), ProtocolError::Kind::MlsNotInitialized);
}

TEST(WatchList, UnconfirmedWelcomesOfTheLastFourteenDaysComeFirst) {
  WelcomeEngine w;
  ASSERT_TRUE(w.engine.create_welcome_lifecycle("old", "g", welcome_frame(), "t"));
  w.clock().advance_secs(1);
  ASSERT_TRUE(w.engine.create_welcome_lifecycle("young", "g", welcome_frame(), "t"));
  ASSERT_TRUE(w.engine.create_welcome_lifecycle("confirmed", "g", welcome_frame(), "t"));
  w.engine.session_layer().confirmed_sessions.insert("confirmed");
  // With the second above this makes 1'209'600 s, or 14 times 86'400. "old" is exactly that age
  // and falls out, "young" at 1'209'599 s stays, so the window excludes its far end.
  w.clock().advance_secs(1'209'599);
  // "old" was created exactly 14 days ago, "young" a second later.
  EXPECT_EQ(w.engine.unconfirmed_welcome_peers(), (std::vector<std::string>{"young"}));
  EXPECT_EQ(w.engine.presence_watchlist(), (std::vector<std::string>{"young"}));
}

}  // namespace
}  // namespace velkor::engine::testing

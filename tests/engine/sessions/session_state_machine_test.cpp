// The session state machine: which events may confirm, what confirming
// does to the Welcome lifecycle and probe schedule, and a failed store.
#include <gtest/gtest.h>

#include "protocol/session/session_state.h"
#include "welcome_fixture.h"

namespace velkor::engine {
namespace {

using protocol::SessionState;
using protocol::WelcomeState;
using testing::WelcomeEngine;

// Follows a source event to a confirmed session: source_event_may_confirm judges whether the event
// counts, and transition_session_state stores the new state, settles the Welcome lifecycle, drops
// probe and retry entries and raises events. A refused or repeated event gives false, while a
// failed store gives an error. Most tests first bring bob's lifecycle to a chosen state with
// walk(), then compare memory, store and the names of the raised events in order.
std::vector<std::string_view> session_event_names(const std::vector<ProtocolEvent>& events) {
  std::vector<std::string_view> names;
  for (const auto& event : events) names.push_back(event_name(event.kind()));
  return names;
}

TEST(SessionConfirmationGate, AnswersWaitForTheWelcomeAndTheBothCreateGateWaitsForADecryption) {
  using enum WelcomeState;
  struct Case {
    bool gate;
    // Empty means that bob has no lifecycle at all, which holds no answer back.
    std::optional<WelcomeState> lifecycle;
    std::string_view event;
    bool allowed;
  };
  // With the gate off, acks, probes and retries need a Welcome at least attempted and not failed
  // or expired, if there is one; a received Welcome or a decryption passes even at Created. With
  // the gate on, only the decryption passes, even where the Welcome is Sent.
  const std::vector<Case> cases = {
      {false, std::nullopt, "confirmation_ack_received", true},  {false, Created, "confirmation_ack_received", false},
      {false, Failed, "confirmation_probe_received", false},     {false, Expired, "confirmation_retry", false},
      {false, SendAttempted, "confirmation_retry", true},        {false, Sent, "confirmation_probe_received", true},
      {false, Created, "welcome_received", true},                {false, Created, "decrypt_success", true},
      {true, Sent, "welcome_received", false},                   {true, Sent, "confirmation_ack_received", false},
      {true, std::nullopt, "confirmation_probe_received", false}, {true, Created, "decrypt_success", true}};
  for (const Case& c : cases) {
    // A new engine for each case, so that no gate or lifecycle carries over from the one before.
    WelcomeEngine w;
    if (c.gate) w.engine.session_layer().both_create_awaiting_decrypt.insert("bob");
    // An empty optional equals none of these states, so such a case takes no branch and bob gets
    // no lifecycle.
    if (c.lifecycle == Expired) {
      w.walk({Expired});
    } else if (c.lifecycle == SendAttempted) {
      w.walk({SendAttempted});
    } else if (c.lifecycle == Sent) {
      // The list names the steps after Created, so Sent is reached by way of SendAttempted, and an
      // empty list stays at Created.
      w.walk({SendAttempted, Sent});
    } else if (c.lifecycle == Failed) {
      w.walk({SendAttempted, Failed});
    } else if (c.lifecycle == Created) {
      w.walk({});
    }
    EXPECT_EQ(w.engine.source_event_may_confirm("bob", c.event), c.allowed) << c.event << " gate " << c.gate;
  }
}

TEST(SessionStateMachine, AnAckConfirmsTheSessionSettlesTheWelcomeAndRaisesTheEstablishedEvent) {
  WelcomeEngine w;
  w.walk({WelcomeState::SendAttempted});
  // The established event takes its group id from the lifecycle, as the last check of the first
  // transition shows.
  w.in_memory("bob").group_id = "session:ab";
  w.in_memory("bob").attempt = 1;
  // Planted so that their absence afterwards shows that confirming ended both the probing and the
  // retries.
  w.engine.session_layer().next_probe_at["bob"] = 1;
  w.engine.session_layer().confirmation_retries["bob"] = 1;
  // The outer result tells whether the store worked, the inner bool whether the state moved.
  auto moved = w.engine.transition_session_state("bob", "confirmation_ack_received");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(w.engine.load_session_state("bob"), SessionState::Confirmed);
  EXPECT_TRUE(w.engine.session_layer().confirmed_sessions.contains("bob"));
  EXPECT_FALSE(w.engine.session_layer().next_probe_at.contains("bob"));
  EXPECT_FALSE(w.engine.session_layer().confirmation_retries.contains("bob"));
  EXPECT_EQ(w.in_memory("bob").state, WelcomeState::Sent);
  EXPECT_EQ(w.in_store("bob").state, WelcomeState::Sent);
  EXPECT_EQ(session_event_names(w.events()),
            (std::vector<std::string_view>{"protocol.welcome.send_succeeded", "protocol.secure_session.established"}));
  // Picked by position: the Welcome is settled first and the session reported after it.
  const auto* established = w.events()[1].get_if<ProtocolEvent::SecureSessionEstablished>();
  EXPECT_TRUE(established->initiated_by_local);
  EXPECT_TRUE(established->is_session);
  EXPECT_EQ(established->group_id, "session:ab");

  // Repeated: already Confirmed, nothing raised.
  w.events().clear();
  EXPECT_EQ(w.engine.transition_session_state("bob", "confirmation_probe_received"), false);
  EXPECT_TRUE(w.events().empty());
}

TEST(SessionStateMachine, AWelcomeNeverSentIsDroppedOnConfirmationAndJoinersRaiseNoEstablishedEvent) {
  WelcomeEngine w;
  w.walk({});
  // The lifecycle is still at Created, so there is no sending to settle as Sent: it is removed
  // from memory and store, and no event is raised.
  ASSERT_EQ(w.engine.transition_session_state("bob", "welcome_received"), true);
  EXPECT_FALSE(w.engine.session_layer().welcome_lifecycles.contains("bob"));
  EXPECT_EQ(w.stored.state->find("welcome_lifecycles", "bob"), nullptr);
  EXPECT_TRUE(w.events().empty());
}

TEST(SessionStateMachine, TheBothCreateGateAdmitsOnlyADecryptionAndIsThenCleared) {
  WelcomeEngine w;
  platform::log::ScopedCapture logs;
  w.engine.session_layer().both_create_awaiting_decrypt.insert("bob");
  // The gate has a stored record beside the set in memory, and the decryption must clear both.
  ASSERT_TRUE(w.engine.store_protocol_state("both_create_awaiting_decrypt", "bob", {}));
  for (std::string_view refused : {"welcome_received", "confirmation_probe_received", "confirmation_ack_received"}) {
    EXPECT_EQ(w.engine.transition_session_state("bob", refused), false) << refused;
  }
  // One line for each of the three refused events.
  EXPECT_EQ(testing::logged(logs.sink(), "session_confirmation_blocked").size(), 3U);
  EXPECT_EQ(w.engine.load_session_state("bob"), std::nullopt);  // nothing stored while refused
  ASSERT_EQ(w.engine.transition_session_state("bob", "decrypt_success"), true);
  EXPECT_FALSE(w.engine.session_layer().both_create_awaiting_decrypt.contains("bob"));
  EXPECT_EQ(w.stored.state->find("both_create_awaiting_decrypt", "bob"), nullptr);
}

TEST(SessionStateMachine, AFailedConfirmationStoreSchedulesARetryAndStaysPending) {
  auto inner = std::make_shared<protocol::testing::MemoryStateStorage>();
  // A count of 0 lets the setup's own stores through; the rearming below makes the next store
  // fail.
  auto failing = std::make_shared<protocol::testing::FaultInjectingStorage>(
      inner, protocol::testing::StorageOp::Store, 0, protocol::StateStoreError::store_failed("x"));
  testing::StoredEngine stored(failing);
  Velkor& engine = stored.engine();
  ASSERT_TRUE(engine.ensure_session_pending("bob", "session_created_local"));
  failing->rearm(protocol::testing::StorageOp::Store, 1, protocol::StateStoreError::store_failed("disk"));
  auto moved = engine.transition_session_state("bob", "confirmation_ack_received");
  ASSERT_FALSE(moved);
  // The retry entry keeps the confirmation from being lost, as the confirmation pass works through
  // these entries.
  EXPECT_TRUE(engine.session_layer().confirmation_retries.contains("bob"));
  // Memory must not run ahead of the store: a peer counted as confirmed here would still be
  // Pending on disk.
  EXPECT_FALSE(engine.session_layer().confirmed_sessions.contains("bob"));
  EXPECT_EQ(engine.load_session_state("bob"), SessionState::Pending);
}

}  // namespace
}  // namespace velkor::engine

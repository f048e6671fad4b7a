// The engine's Welcome lifecycles: creation, the legal moves, what is
// stored and logged, and what a store failure leaves behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "welcome_fixture.h"

namespace velkor::engine {
namespace {

using protocol::WelcomeLifecycleRecord;
using protocol::WelcomeState;
using protocol::testing::FaultInjectingStorage;
using protocol::testing::MemoryStateStorage;
using protocol::testing::StorageOp;
using testing::StoredEngine;

using testing::field_of;
using testing::welcome_frame;
constexpr std::int64_t kStartNanos = testing::kWelcomeStartNanos;

// Each applied move, creation included, is logged under this one event name, so counting these
// records counts the moves that went through.
std::vector<platform::log::Record> moves_logged(const platform::log::CaptureSink& sink) {
  return testing::logged(sink, "welcome_lifecycle_transition");
}

// The bases are built before logs, so the capture starts only once the engine exists and sees none
// of the lines logged while it was being built.
struct WelcomeLifecycles : ::testing::Test, testing::WelcomeEngine {
  platform::log::ScopedCapture logs;
};

TEST_F(WelcomeLifecycles, CreationStoresACreatedRecordWithAFiveMinuteDeadline) {
  ASSERT_TRUE(engine.create_welcome_lifecycle("bob", "g1", welcome_frame(), "welcome_created"));
  const WelcomeLifecycleRecord& record = in_memory("bob");
  EXPECT_EQ(record.state, WelcomeState::Created);
  EXPECT_EQ(record.group_id, "g1");
  EXPECT_EQ(record.welcome_message, welcome_frame());
  EXPECT_EQ(record.created_at_ns, kStartNanos);
  // 300'000'000'000 ns is 300 s, the five minutes of the test's name.
  EXPECT_EQ(record.expires_at_ns - record.created_at_ns, 300'000'000'000);
  EXPECT_EQ(in_store("bob"), record);
  const auto moves = moves_logged(logs.sink());
  ASSERT_EQ(moves.size(), 1U);
  // Creation is logged as a move out of "Absent", although that is no stored state.
  EXPECT_EQ(field_of(moves[0], "previous_state"), "Absent");
  EXPECT_EQ(field_of(moves[0], "new_state"), "Created");
  EXPECT_EQ(field_of(moves[0], "source_event"), "welcome_created");
  EXPECT_EQ(field_of(moves[0], "session_or_group_id"), "bob");
}

TEST_F(WelcomeLifecycles, AnActiveLifecycleIsNotOverwrittenButASentOneIsReplaced) {
  walk({WelcomeState::SendAttempted, WelcomeState::Failed});
  // Written straight into the live record, so that the zero expected after the replacement proves
  // a fresh record and not a leftover count.
  in_memory("bob").attempt = 2;
  // The second creation names g2, so an overwrite would show in the group id. Failed still counts
  // as active because it can be retried.
  auto refused = engine.create_welcome_lifecycle("bob", "g2", welcome_frame(), "welcome_created");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            ProtocolError::internal("Refusing to overwrite active welcome lifecycle for bob in state Failed").display());
  EXPECT_EQ(in_memory("bob").group_id, "g1");

  ASSERT_TRUE(engine.transition_welcome_lifecycle("bob", WelcomeState::Sent, "transport_confirmed"));
  // Drops the moves logged so far; otherwise at(0) below would read the first creation and not the
  // replacement.
  logs.sink().clear();
  ASSERT_TRUE(engine.create_welcome_lifecycle("bob", "g2", welcome_frame(), "peer_presence_online"));
  EXPECT_EQ(in_memory("bob").attempt, 0U);
  EXPECT_EQ(in_memory("bob").group_id, "g2");
  // The replacement is logged like a first creation, from "Absent" and not from Sent.
  EXPECT_EQ(field_of(moves_logged(logs.sink()).at(0), "previous_state"), "Absent");
}

TEST_F(WelcomeLifecycles, OnlyLegalMovesAreAppliedAndStored) {
  struct Case {
    // Walked with asserts before the move under test, so a broken path stops the test instead of
    // passing as a refused target.
    std::vector<WelcomeState> path;  // legal moves from Created
    WelcomeState target;
    bool legal;
  };
  using enum WelcomeState;
  // The first six moves are refused and the last four applied. Sent can still turn to Failed, and
  // Failed can turn to Sent when a confirmation comes late, while Expired has no way back to
  // SendAttempted or Failed; leaving it takes a new creation.
  const std::vector<Case> cases = {
      {{}, Sent, false},          {{}, Failed, false},          {{Expired}, SendAttempted, false},
      {{Expired}, Failed, false}, {{SendAttempted}, Created, false}, {{SendAttempted, Sent}, SendAttempted, false},
      {{}, SendAttempted, true},  {{SendAttempted, Sent}, Failed, true}, {{SendAttempted, Failed}, Sent, true},
      {{SendAttempted, Failed}, Expired, true}};
  for (const Case& c : cases) {
    // The case before may have left an active record such as Created, which would refuse the
    // creation below. Only memory is emptied here; the stored record is replaced by the creation.
    engine.session_layer().welcome_lifecycles.clear();
    ASSERT_TRUE(engine.create_welcome_lifecycle("bob", "g1", welcome_frame(), "welcome_created"));
    for (auto state : c.path) ASSERT_TRUE(engine.transition_welcome_lifecycle("bob", state, "test"));
    // Taken by value before the move, since the record itself changes when the move is legal.
    const WelcomeState before = in_memory("bob").state;
    auto moved = engine.transition_welcome_lifecycle("bob", c.target, "test");
    EXPECT_EQ(moved.has_value(), c.legal) << state_name(before) << " -> " << state_name(c.target);
    EXPECT_EQ(in_memory("bob").state, c.legal ? c.target : before);
    // Holds after a refused move too: neither copy may change when the move is illegal.
    EXPECT_EQ(in_store("bob"), in_memory("bob"));
    if (!c.legal) {
      EXPECT_EQ(moved.error().display(),
                ProtocolError::internal(fmt::format("Illegal welcome lifecycle transition for bob: {} -> {}",
                                                    state_name(before), state_name(c.target)))
                    .display());
    }
  }
  // A move never creates a record; an unknown peer gets its own error text.
  auto missing = engine.transition_welcome_lifecycle("carol", WelcomeState::Sent, "test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            ProtocolError::internal("Missing welcome lifecycle for transition: carol").display());
}

TEST_F(WelcomeLifecycles, SentAndExpiredClearTheRetryTimeFailedKeepsIt) {
  walk({WelcomeState::SendAttempted});
  // Set in memory only. The next move stores the whole record, which is how the value reaches the
  // store for the check after it.
  in_memory("bob").next_retry_at_ns = kStartNanos + 10;
  ASSERT_TRUE(engine.transition_welcome_lifecycle("bob", WelcomeState::Failed, "welcome_confirm_timeout"));
  EXPECT_EQ(in_store("bob").next_retry_at_ns, kStartNanos + 10);
  ASSERT_TRUE(engine.transition_welcome_lifecycle("bob", WelcomeState::Sent, "transport_confirmed"));
  EXPECT_FALSE(in_store("bob").next_retry_at_ns);
  // Sent has just cleared the time, so it is set again; without this the last checks would find it
  // empty whatever Expired does.
  in_memory("bob").next_retry_at_ns = kStartNanos + 20;
  ASSERT_TRUE(engine.transition_welcome_lifecycle("bob", WelcomeState::Failed, "recipient_unreachable"));
  ASSERT_TRUE(engine.transition_welcome_lifecycle("bob", WelcomeState::Expired, "welcome_retry_exhausted"));
  EXPECT_FALSE(in_memory("bob").next_retry_at_ns);
  EXPECT_EQ(in_store("bob"), in_memory("bob"));
}

TEST_F(WelcomeLifecycles, MovingToTheCurrentStateStoresAndLogsNothing) {
  walk({WelcomeState::SendAttempted});
  in_memory("bob").attempt = 7;  // an unstored change shows whether a store happened
  logs.sink().clear();
  ASSERT_TRUE(engine.transition_welcome_lifecycle("bob", WelcomeState::SendAttempted, "welcome_retry"));
  // The store still holds the 0 from before, so the repeated move succeeded without writing.
  EXPECT_EQ(in_store("bob").attempt, 0U);
  EXPECT_TRUE(moves_logged(logs.sink()).empty());
  ASSERT_TRUE(engine.transition_welcome_lifecycle("bob", WelcomeState::Sent, "transport_confirmed"));
  const auto moves = moves_logged(logs.sink());
  ASSERT_EQ(moves.size(), 1U);
  // The next real move carries the 7 along, which shows that the change was waiting in memory and
  // not lost.
  EXPECT_EQ(field_of(moves[0], "attempt"), "7");
  EXPECT_EQ(field_of(moves[0], "previous_state"), "SendAttempted");
}

TEST(WelcomeLifecycleStoreFailure, KeepsTheMemoryChangeAndLogsNothing) {
  auto inner = std::make_shared<MemoryStateStorage>();
  // Armed with 0 the wrapper lets the creation's store through; the rearm below with 1 makes the
  // next store fail.
  auto failing = std::make_shared<FaultInjectingStorage>(inner, StorageOp::Store, 0,
                                                         protocol::StateStoreError::store_failed("disk"));
  StoredEngine stored(failing);
  platform::log::ScopedCapture logs;
  Velkor& engine = stored.engine();
  ASSERT_TRUE(engine.create_welcome_lifecycle("bob", "g1", welcome_frame(), "welcome_created"));
  logs.sink().clear();
  failing->rearm(StorageOp::Store, 1, protocol::StateStoreError::store_failed("disk"));
  auto moved = engine.transition_welcome_lifecycle("bob", WelcomeState::SendAttempted, "welcome_initial_send");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ProtocolError::Kind::Internal);
  // The state is changed before the store is tried and is not rolled back, so after an error
  // memory is one move ahead of the store.
  EXPECT_EQ(engine.session_layer().welcome_lifecycles.at("bob").state, WelcomeState::SendAttempted);
  // Reads the wrapped storage directly. The quotes match the state as a whole JSON string value.
  EXPECT_NE(as_text(*inner->find("welcome_lifecycles", "bob")).find("\"Created\""), std::string_view::npos);
  // Logging comes after a successful store, so a move that was not stored leaves no log entry.
  EXPECT_TRUE(moves_logged(logs.sink()).empty());
}

}  // namespace
}  // namespace velkor::engine

// The Welcome-lifecycle restore: the five repairs in table order, each
// logged with its action and the state it left, a repaired record stored
// once, undecodable records deleted within the share, and a map emptied
// before every restore.
#include <gtest/gtest.h>

#include "../sessions/welcome_fixture.h"

namespace velkor::engine::testing {
namespace {

using protocol::DeliveryFailureCode;
using protocol::WelcomeLifecycleRecord;
using protocol::WelcomeState;

constexpr std::int64_t kSec = kWelcomeSecNanos;

// Builds a record in the given state, with the same attempt count, message and creation time in
// each, so the cases differ only in the fields the repairs look at.
WelcomeLifecycleRecord lifecycle(std::string peer, WelcomeState state, std::optional<std::int64_t> next_retry,
                                 std::int64_t expires, std::optional<DeliveryFailureCode> reason = std::nullopt) {
  WelcomeLifecycleRecord record;
  record.peer_id = std::move(peer);
  record.group_id = "group";
  record.state = state;
  record.attempt = 2;
  record.welcome_message = welcome_frame();
  record.next_retry_at_ns = next_retry;
  record.last_reason_code = reason;
  record.created_at_ns = kWelcomeStartNanos - 100 * kSec;
  record.expires_at_ns = expires;
  return record;
}

TEST(WelcomeLifecycleRestore, RepairsInTableOrderEachLoggedAndStoredOnce) {
  const std::int64_t now = kWelcomeStartNanos;
  const std::int64_t later = now + 60 * kSec;
  const std::int64_t past = now - kSec;
  // Each case pairs a stored record with the repairs expected in order. The first needs two: a
  // send caught in flight becomes Failed with a retry now, then its expiry, one second past, moves
  // to 300 seconds ahead. The third and fourth differ only in their reason: exhausted retries lead
  // to Expired, a timeout to another try.
  const struct {
    WelcomeLifecycleRecord stored;
    std::vector<std::pair<std::string, std::string>> repairs;  // action, state after it
    WelcomeState state;
    std::optional<std::int64_t> next_retry;
    std::int64_t expires;
  } cases[] = {
      {lifecycle("p1", WelcomeState::SendAttempted, std::nullopt, past),
       {{"in_flight_to_failed_retry_now", "Failed"}, {"ttl_refreshed_carrier_relative", "Failed"}},
       WelcomeState::Failed, now, now + 300 * kSec},
      {lifecycle("p2", WelcomeState::Created, std::nullopt, later),
       {{"in_flight_to_failed_retry_now", "Failed"}}, WelcomeState::Failed, now, later},
      {lifecycle("p3", WelcomeState::Failed, std::nullopt, later, DeliveryFailureCode::RetryExhausted),
       {{"failed_no_retry_to_expired", "Expired"}}, WelcomeState::Expired, std::nullopt, later},
      {lifecycle("p4", WelcomeState::Failed, std::nullopt, later, DeliveryFailureCode::Timeout),
       {{"failed_no_retry_to_failed_retry_now", "Failed"}}, WelcomeState::Failed, now, later},
      {lifecycle("p5", WelcomeState::Sent, later, later),
       {{"terminal_clear_retry_schedule", "Sent"}}, WelcomeState::Sent, std::nullopt, later},
      {lifecycle("p6", WelcomeState::Failed, later, later), {}, WelcomeState::Failed, later, later},
  };
  WelcomeEngine w;
  for (const auto& c : cases) ASSERT_TRUE(w.engine.persist_welcome_lifecycle(c.stored).has_value());
  // Stored through the engine, so it opens normally and fails only when it is decoded.
  ASSERT_TRUE(w.engine.store_protocol_state("welcome_lifecycles", "p7", as_bytes(std::string("not a lifecycle"))));
  // Present in memory but not in storage, so it survives only if the restore forgets to empty the
  // map first.
  w.engine.session_layer().welcome_lifecycles.emplace("stale", lifecycle("stale", WelcomeState::Sent, {}, later));
  // The stores made while preparing would otherwise count as stores of the restore.
  w.stored.state->calls.clear();
  platform::log::ScopedCapture capture;
  protocol::LaunchDeleteBudget pool;
  ASSERT_TRUE(w.engine.restore_welcome_lifecycles(pool).has_value());

  const auto repaired = logged(capture.sink(), "welcome_lifecycle_repaired");
  // Runs on across the cases, so the log lines must come in the order of the table, peer by peer
  // and repair by repair.
  std::size_t line = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.peer_id);
    const WelcomeLifecycleRecord& restored = w.in_memory(c.stored.peer_id);
    EXPECT_EQ(restored.state, c.state);
    EXPECT_EQ(restored.next_retry_at_ns, c.next_retry);
    EXPECT_EQ(restored.expires_at_ns, c.expires);
    // Repairs change state and times but must leave the attempt count alone.
    EXPECT_EQ(restored.attempt, 2u);
    for (const auto& [action, state] : c.repairs) {
      ASSERT_LT(line, repaired.size());
      EXPECT_EQ(field_of(repaired[line], "session_or_group_id"), c.stored.peer_id);
      EXPECT_EQ(field_of(repaired[line], "repair_action"), action);
      EXPECT_EQ(field_of(repaired[line], "state"), state);
      EXPECT_EQ(field_of(repaired[line], "attempt"), "2");
      ++line;
    }
    const std::size_t stores = static_cast<std::size_t>(std::count_if(
        w.stored.state->calls.begin(), w.stored.state->calls.end(), [&](const protocol::testing::StorageCall& call) {
          return call.op == protocol::testing::StorageOp::Store && call.key_id == c.stored.peer_id;
        }));
    // Two repairs on one record still give a single store, and the record that needed none is not
    // written at all.
    EXPECT_EQ(stores, c.repairs.empty() ? 0u : 1u);
    if (!c.repairs.empty()) {
      // Memory and storage must agree after a repair, or the next launch would start from the old
      // state.
      EXPECT_EQ(w.in_store(c.stored.peer_id), restored);
    }
  }
  // Catches repair lines beyond the expected ones.
  EXPECT_EQ(line, repaired.size());
  EXPECT_FALSE(w.engine.session_layer().welcome_lifecycles.contains("stale"));
  EXPECT_FALSE(w.engine.session_layer().welcome_lifecycles.contains("p7"));
  EXPECT_EQ(w.stored.state->find("welcome_lifecycles", "p7"), nullptr);
  // One line for each of the six cases and none for the undecodable record.
  EXPECT_EQ(logged(capture.sink(), "welcome_lifecycle_restored").size(), 6u);

  // Restoring twice in one process gives the same map.
  const auto first = w.engine.session_layer().welcome_lifecycles;
  protocol::LaunchDeleteBudget again;
  ASSERT_TRUE(w.engine.restore_welcome_lifecycles(again).has_value());
  // The second run meets records that are already repaired, so a repair that applied again would
  // show up as a difference.
  EXPECT_EQ(w.engine.session_layer().welcome_lifecycles, first);
}

TEST(WelcomeLifecycleRestore, UndecodableRecordsPastTheShareStayOnDisk) {
  WelcomeEngine w;
  for (int n = 0; n < 3; ++n) {
    // Three records that cannot be decoded, one more than the two deletes this restore may make.
    ASSERT_TRUE(w.engine.store_protocol_state("welcome_lifecycles", "bad" + std::to_string(n), Bytes{'x'}));
  }
  // The share of the second-last restore: 66 - 64 = 2 deletes.
  protocol::LaunchDeleteBudget pool{.remaining = 66, .restores_left = 2};
  platform::log::ScopedCapture capture;
  ASSERT_TRUE(w.engine.restore_welcome_lifecycles(pool).has_value());
  EXPECT_EQ(w.stored.state->find("welcome_lifecycles", "bad0"), nullptr);
  EXPECT_EQ(w.stored.state->find("welcome_lifecycles", "bad1"), nullptr);
  // The third record outlives the restore because the share is used up, not because it could be
  // read.
  EXPECT_NE(w.stored.state->find("welcome_lifecycles", "bad2"), nullptr);
  const auto spent = logged(capture.sink(),
                            "Welcome lifecycle restore hit its share of the launch delete budget; the rest is left on "
                            "disk for a later launch");
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(field_of(spent[0], "deleted"), "2");
  // The line reports the budget of a whole launch, not the 66 deletes that were left in this pool.
  EXPECT_EQ(field_of(spent[0], "budget"), "512");
}

}  // namespace
}  // namespace velkor::engine::testing

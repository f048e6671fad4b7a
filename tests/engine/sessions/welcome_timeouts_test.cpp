// The periodic Welcome pass (time-outs, then due retries, 20 of each per
// call), the host's failure reports for Welcome and probe frames, and the
// key-package re-push intervals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../outbound_fixture.h"
#include "../storage/engine_storage_fixture.h"
#include "delivery/transport_outcomes.h"
#include "engine/mls/mls_state.h"
#include "welcome_fixture.h"

namespace velkor::engine {
namespace {

using protocol::DeliveryFailureCode;
using protocol::WelcomeState;
using testing::kWelcomeSecNanos;
using protocol::TransportType;

struct WelcomePass : testing::OutboundFixture {
  // BLE gives sends a check time of 15 s, which the clock steps in the tests rely on.
  std::shared_ptr<testing::FakeLink> link = add_link(TransportType::Ble);

  WelcomePass() {
    clock->set_unix_nanos(testing::kWelcomeStartNanos);
    start();
  }
  SessionLayerState& sessions() { return engine->session_layer(); }
  protocol::WelcomeLifecycleRecord& of(const std::string& peer) { return sessions().welcome_lifecycles.at(peer); }
  void create(const std::string& peer) {
    core::Message frame = testing::welcome_frame();
    frame.recipient = peer;
    // Host reports name a Welcome by its frame id alone, so each peer's frame needs an id of its
    // own.
    frame.id = platform::codec::Uuid::v4();
    ASSERT_TRUE(engine->create_welcome_lifecycle(peer, "g-" + peer, frame, "test"));
  }
  // A lifecycle handed to the link (its check time 15 s ahead).
  void sent_to(const std::string& peer) {
    create(peer);
    ASSERT_TRUE(engine->attempt_welcome_send(peer, "welcome_initial_send").has_value());
  }
};

// Pads to two digits, so 3 gives "peer03".
std::string peer_n(int n) { return fmt::format("peer{:02}", n); }

TEST(WelcomeTimeouts, AnUnconfirmedSendTimesOutAtItsCheckTimeNotBefore) {
  WelcomePass f;
  f.sent_to("bob");
  // Drops the event of the first send, so that the count at the end covers only the passes.
  f.events->clear();
  f.clock->advance_secs(14);
  ASSERT_TRUE(f.engine->process_welcome_timeouts().has_value());
  EXPECT_EQ(f.of("bob").state, WelcomeState::SendAttempted);
  // 14 s leaves the record alone and 15 s fails it: the check time itself already counts as
  // passed.
  f.clock->advance_secs(1);
  ASSERT_TRUE(f.engine->process_welcome_timeouts().has_value());
  EXPECT_EQ(f.of("bob").state, WelcomeState::Failed);
  EXPECT_EQ(f.of("bob").last_reason_code, DeliveryFailureCode::Timeout);
  EXPECT_EQ(f.of("bob").last_transport_error, "send_confirmation_timed_out");
  // The retry it scheduled lies ahead, so the same pass retried nothing.
  EXPECT_GT(*f.of("bob").next_retry_at_ns, f.clock->now_unix_nanos());
  EXPECT_EQ(f.count("protocol.welcome.send_attempted"), 0u);
}

// The clock stands still between the passes. The 20 records sent by the first now have a check
// time 15 s ahead, so the second finds only the remaining 5 due.
TEST(WelcomeTimeouts, TwentyFiveDueRetriesAreSentTwentyThenFive) {
  WelcomePass f;
  for (int i = 0; i < 25; ++i) {
    f.create(peer_n(i));
    // A retry time equal to now is already due.
    f.of(peer_n(i)).next_retry_at_ns = f.clock->now_unix_nanos();
  }
  ASSERT_TRUE(f.engine->process_welcome_timeouts().has_value());
  EXPECT_EQ(f.count("protocol.welcome.send_attempted"), 20u);
  ASSERT_TRUE(f.engine->process_welcome_timeouts().has_value());
  EXPECT_EQ(f.count("protocol.welcome.send_attempted"), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(f.of(peer_n(i)).state, WelcomeState::SendAttempted);
}

// Each peer is missing a different condition: bob's check time has passed but his session is
// confirmed, carol is unconfirmed but has no retry time, and dave's retry is due but his session
// is confirmed.
TEST(WelcomeTimeouts, ConfirmedRecordsAndRecordsWithoutRetryTimeAreNeverPicked) {
  WelcomePass f;
  f.sent_to("bob");
  f.create("carol");  // Created without a retry time
  f.create("dave");
  f.of("dave").next_retry_at_ns = f.clock->now_unix_nanos();
  f.sessions().confirmed_sessions.insert("bob");
  f.sessions().confirmed_sessions.insert("dave");
  // 60 s is well past bob's check time at 15 s, so only the confirmation can keep him from timing
  // out.
  f.clock->advance_secs(60);
  f.events->clear();
  ASSERT_TRUE(f.engine->process_welcome_timeouts().has_value());
  EXPECT_EQ(f.of("bob").state, WelcomeState::SendAttempted);
  EXPECT_EQ(f.of("carol").state, WelcomeState::Created);
  EXPECT_EQ(f.of("dave").state, WelcomeState::Created);
  EXPECT_TRUE(f.events->empty());
}

TEST(WelcomeTimeouts, ATimeoutErrorEndsThePassBeforeAnyRetry) {
  // Armed with 0 the storage works during the set-up; it is told to fail only right before the
  // pass.
  auto failing = std::make_shared<protocol::testing::FaultInjectingStorage>(
      std::make_shared<protocol::testing::MemoryStateStorage>(), protocol::testing::StorageOp::Store, 0,
      protocol::StateStoreError::store_failed("disk"));
  testing::StoredEngine stored(failing);
  Velkor& engine = stored.engine();
  auto& clock = *stored.fixture.clock;
  clock.set_unix_nanos(testing::kWelcomeStartNanos);
  // This engine does not come from the outbound fixture, so the test registers the link itself,
  // before start().
  engine.transport_manager().register_transport(TransportType::Ble,
                                                std::make_shared<testing::FakeLink>(TransportType::Ble));
  ASSERT_TRUE(engine.start().has_value());
  ASSERT_TRUE(engine.create_welcome_lifecycle("bob", "g1", testing::welcome_frame(), "test"));
  ASSERT_TRUE(engine.attempt_welcome_send("bob", "welcome_initial_send").has_value());
  core::Message carol_frame = testing::welcome_frame();
  carol_frame.recipient = "carol";
  ASSERT_TRUE(engine.create_welcome_lifecycle("carol", "g2", carol_frame, "test"));
  engine.session_layer().welcome_lifecycles.at("carol").next_retry_at_ns = clock.now_unix_nanos();
  // Now both halves of the pass have work: bob's send has reached its check time and carol's retry
  // is due.
  clock.advance_secs(15);
  stored.fixture.events->clear();

  // The next store is the one that moves bob to Failed. Its error ends the pass, so carol's due
  // retry must stay untouched.
  failing->rearm(protocol::testing::StorageOp::Store, 1, protocol::StateStoreError::store_failed("disk"));
  auto pass = engine.process_welcome_timeouts();
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(engine.session_layer().welcome_lifecycles.at("carol").state, WelcomeState::Created);
  // With the earlier events cleared, a count of 0 proves that no retry was attempted after the
  // error.
  EXPECT_EQ(testing::count_events(*stored.fixture.events, "protocol.welcome.send_attempted"), 0u);
}

TEST(WelcomeSendReports, WelcomeFrameReportsGoToTheWelcomePolicy) {
  {
    WelcomePass f;
    f.sent_to("bob");
    const std::string id = f.of("bob").welcome_message.id.to_string();
    ASSERT_TRUE(f.engine->handle_host_send_failure(id, "recipient_unreachable", TransportType::Internet).has_value());
    EXPECT_EQ(f.of("bob").state, WelcomeState::Failed);
    EXPECT_EQ(f.of("bob").last_reason_code, DeliveryFailureCode::PeerUnreachable);
    EXPECT_EQ(f.of("bob").unreachable_parks, 1u);
    // The send had counted as attempt 1. An unreachable peer gives it back and is counted as a
    // park instead, so absence does not use up the retries.
    EXPECT_EQ(f.of("bob").attempt, 0u);
  }
  {
    WelcomePass f;
    f.sent_to("bob");
    const std::string id = f.of("bob").welcome_message.id.to_string();
    ASSERT_TRUE(f.engine->handle_host_send_failure(id, "transport_send_failed", TransportType::Internet).has_value());
    EXPECT_EQ(f.of("bob").state, WelcomeState::Failed);
    // Any failure text other than an unreachable peer or a held verdict would differ here; this
    // one maps to TransportUnavailable and is also kept word for word.
    EXPECT_EQ(f.of("bob").last_reason_code, DeliveryFailureCode::TransportUnavailable);
    EXPECT_EQ(f.of("bob").last_transport_error, "transport_send_failed");
    // A relay's held verdict for a send already failed does not fail it twice.
    platform::log::ScopedCapture logs;
    ASSERT_TRUE(f.engine->handle_host_send_failure(id, "relay_stored", TransportType::Internet).has_value());
    // A second failure would have added a park. The count stays 0 and the one log line shows that
    // the report was recognised and dropped.
    EXPECT_EQ(f.of("bob").unreachable_parks, 0u);
    EXPECT_EQ(testing::count_logs(logs.sink(),
                                  "Held verdict for a Welcome this send already failed; not failing it twice"),
              1u);
  }
}

TEST(WelcomeSendReports, AProbeFailureIsAnsweredOnceAndBacksTheProbesOff) {
  WelcomePass f;
  // Gives bob a probe time, which the failure below moves 15 s ahead.
  f.sessions().next_probe_at["bob"] = f.clock->now_unix_nanos();
  f.engine->send_confirmation_probe("bob", "test");
  const platform::codec::Uuid probe = f.sessions().last_probe_ids.at("bob");
  // A random id belongs to no probe: the answer is false, so the caller can tell that the report
  // was not for a probe, and nothing is counted.
  EXPECT_FALSE(f.engine->handle_probe_send_failure(platform::codec::Uuid::v4(), TransportType::Internet));
  EXPECT_TRUE(f.engine->handle_probe_send_failure(probe, TransportType::Internet));
  EXPECT_EQ(f.sessions().probe_failures.at("bob"), 1u);
  EXPECT_EQ(f.sessions().next_probe_at.at("bob"), f.clock->now_unix_nanos() + 15 * kWelcomeSecNanos);
  // The first report used the id up. Counting a repeated report again would push the next probe
  // further away for a single failure.
  EXPECT_FALSE(f.engine->handle_probe_send_failure(probe, TransportType::Internet));
  EXPECT_EQ(f.sessions().probe_failures.at("bob"), 1u);
}

// For each peer the ids of the latest probe and the one before it are kept, so a late failure
// report for the earlier one is still recognised. Older ids are dropped, which keeps the set from
// growing while no report arrives.
TEST(WelcomeSendReports, ProbesInFlightStayBoundedToTheLatestTwoPerPeer) {
  WelcomePass f;
  for (int i = 0; i < 5; ++i) {
    f.engine->send_confirmation_probe("bob", "test");
    f.clock->advance_secs(5);
  }
  EXPECT_EQ(f.sessions().probes_in_flight.size(), 2u);
  const platform::codec::Uuid superseded = f.sessions().superseded_probe_ids.at("bob");
  // Answered even though a newer probe has gone out and the report names no transport; the id is
  // then forgotten.
  EXPECT_TRUE(f.engine->handle_probe_send_failure(superseded, std::nullopt));
  EXPECT_FALSE(f.sessions().superseded_probe_ids.contains("bob"));
  // Removes the latest probe's id too, so nothing stays behind for this peer.
  f.engine->clear_confirmation_bookkeeping("bob");
  EXPECT_TRUE(f.sessions().probes_in_flight.empty());
}

// The automatic key exchange stays on in both variants, so the encryption flag alone decides
// whether re-pushes happen.
EngineConfig repush_config(bool encryption) {
  EngineConfig config = testing::valid_config();
  config.protocol.encryption.enabled = encryption;
  config.protocol.encryption.auto_key_exchange = true;
  return config;
}

TEST(KeyPackageRepush, IntervalDoublesFromThirtyToSixHundredSeconds) {
  // Without MLS the re-push itself fails: the count stays, the instant moves.
  for (const auto& [count, secs] : {std::pair{0u, 30u}, std::pair{1u, 60u}, std::pair{4u, 480u},
                                    std::pair{5u, 600u}, std::pair{9u, 600u}}) {
    SCOPED_TRACE(count);
    testing::OutboundFixture f(repush_config(true));
    f.engine->mls_state().key_package_pushes["bob"] =
        KeyPackagePush{.pushed_at = f.clock->now_monotonic(), .repush_count = count};
    platform::log::ScopedCapture logs;
    // One second short of the interval nothing is pushed; the next second reaches it exactly and
    // is enough.
    f.clock->advance_secs(secs - 1);
    f.engine->repush_key_package("bob");
    EXPECT_EQ(testing::count_logs(logs.sink(), "Key package produced no session, pushing it again"), 0u);
    f.clock->advance_secs(1);
    f.engine->repush_key_package("bob");
    EXPECT_EQ(testing::count_logs(logs.sink(), "Key package produced no session, pushing it again"), 1u);
    EXPECT_EQ(testing::count_logs(logs.sink(), "Key package re-push deferred"), 1u);
    EXPECT_EQ(f.engine->mls_state().key_package_pushes.at("bob").repush_count, count);
    // The next interval counts from this failed try, so repeated calls do not push again at once.
    EXPECT_EQ(f.engine->mls_state().key_package_pushes.at("bob").pushed_at, f.clock->now_monotonic());
  }
}

// A frame from the peer after a push it did not acknowledge: the re-push
// follows 10 s after the push at the latest.
TEST(KeyPackageRepush, AFrameFromThePeerAfterAPushItDidNotAcknowledgeCutsTheIntervalToTenSeconds) {
  // The three rounds are a frame at the very instant of the push, a later frame without an
  // acknowledgement, and a later frame after an acknowledged push. Only the second shortens the
  // interval.
  for (const auto& [heard_after, acknowledged] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
    SCOPED_TRACE(::testing::Message() << heard_after << acknowledged);
    testing::OutboundFixture f(repush_config(true));
    // Count 5 means a normal interval of 600 s, so a push at 10 s can come only from the shortened
    // one.
    f.engine->mls_state().key_package_pushes["bob"] = KeyPackagePush{
        .pushed_at = f.clock->now_monotonic(), .repush_count = 5, .frame_acknowledged = acknowledged};
    // Heard at the same instant as the push, which does not count as after it.
    if (!heard_after) f.engine->note_frame_from_peer("bob");
    f.clock->advance_secs(1);
    if (heard_after) f.engine->note_frame_from_peer("bob");
    platform::log::ScopedCapture logs;
    // 1 s and 8 s make 9 s since the push, still too early; the next second makes it 10 s.
    f.clock->advance_secs(8);
    f.engine->repush_key_package("bob");
    EXPECT_EQ(testing::count_logs(logs.sink(), "Key package produced no session, pushing it again"), 0u);
    f.clock->advance_secs(1);
    f.engine->repush_key_package("bob");
    EXPECT_EQ(testing::count_logs(logs.sink(), "Key package produced no session, pushing it again"),
              heard_after && !acknowledged ? 1u : 0u);
  }
}

TEST(KeyPackageRepush, DisabledEncryptionBlockedOrConfirmedPeersAreLeftAlone) {
  // Round 0 turns encryption off, round 1 blocks the peer and round 2 confirms the session.
  for (const int c : {0, 1, 2}) {
    testing::OutboundFixture f(repush_config(c != 0));
    const platform::time::Instant start = f.clock->now_monotonic();
    f.engine->mls_state().key_package_pushes["bob"] = KeyPackagePush{.pushed_at = start, .repush_count = 0};
    if (c == 1) {
      ASSERT_TRUE(f.engine->block_user("bob").has_value());
    }
    if (c == 2) f.engine->session_layer().confirmed_sessions.insert("bob");
    // With count 0 the re-push is due after 30 s, so 600 s leaves no doubt that it was held back
    // for another reason than time.
    f.clock->advance_secs(600);
    f.engine->repush_key_package("bob");
    // Even a failed re-push moves this instant, so an unchanged value proves that none was tried.
    EXPECT_EQ(f.engine->mls_state().key_package_pushes.at("bob").pushed_at, start) << c;
  }
}

}  // namespace
}  // namespace velkor::engine

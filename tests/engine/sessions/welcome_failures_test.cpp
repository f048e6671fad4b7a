// Welcome failures on a manual clock: jittered retries, waiting for a
// carrier, giving up, and the park backoff of unreachable verdicts.
#include <gtest/gtest.h>

#include "welcome_fixture.h"

namespace velkor::engine {
namespace {

using protocol::DeliveryFailureCode;
using protocol::WelcomeState;
using testing::kWelcomeSecNanos;
using testing::WelcomeEngine;

// Retry delays start at 10 s, double with each attempt and stop at 60 s. Tests vary only the
// attempt limit, so the expected base delay can be worked out from the attempt number.
EngineConfig welcome_retry_config(std::uint32_t max_retries) {
  EngineConfig config = testing::valid_config();
  config.protocol.retry.max_retries = max_retries;
  config.protocol.retry.initial_delay_ms = 10'000;
  config.protocol.retry.max_delay_ms = 60'000;
  config.protocol.retry.backoff_multiplier = 2.0F;
  return config;
}

// Reduces events to their names so that a test can check both which events came and in what order
// with one comparison.
std::vector<std::string_view> event_names(const std::vector<ProtocolEvent>& events) {
  std::vector<std::string_view> names;
  for (const auto& event : events) names.push_back(event_name(event.kind()));
  return names;
}

TEST(WelcomeSendFailure, ARetryableFailureSchedulesAJitteredRetry) {
  WelcomeEngine w(welcome_retry_config(5));
  w.walk({WelcomeState::SendAttempted});
  // Attempt 2 gives one doubling of the 10 s initial delay, hence the 20 s base checked below.
  w.in_memory("bob").attempt = 2;
  // Comparing the returned std::expected with false passes only for a success that holds false; an
  // error would compare unequal. The same form is used throughout these tests.
  ASSERT_EQ(w.engine.handle_welcome_send_failure("bob", DeliveryFailureCode::TransportUnavailable,
                                                 "transport_not_connected", false, "welcome_retry"),
            false);
  // A reference to the live record, so the checks see what the engine wrote. The attempt stays at
  // 2: a failure does not count a further attempt.
  const auto& record = w.in_memory("bob");
  EXPECT_EQ(record.state, WelcomeState::Failed);
  EXPECT_EQ(record.attempt, 2U);
  EXPECT_EQ(record.last_reason_code, DeliveryFailureCode::TransportUnavailable);
  const std::int64_t delay = *record.next_retry_at_ns - w.now();
  EXPECT_GE(delay, 16'000 * 1'000'000LL);  // 20 s base, factor in [0.8, 1.2)
  EXPECT_LT(delay, 24'000 * 1'000'000LL);
  // Every field must have reached storage, including the jittered retry time, which could not be
  // computed again after a reload.
  EXPECT_EQ(w.in_store("bob"), record);
  ASSERT_EQ(w.events().size(), 1U);
  const auto* failed = w.events()[0].get_if<ProtocolEvent::WelcomeSendFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->retryable);
  EXPECT_EQ(failed->transport_error, "transport_not_connected");
  // The event carries milliseconds while the record holds nanoseconds, so the retry time is
  // divided by 1,000,000 and the remainder dropped.
  EXPECT_EQ(failed->next_retry_at, *record.next_retry_at_ns / 1'000'000);

  // A second failure while Failed is stored without a move.
  ASSERT_TRUE(w.engine.handle_welcome_send_failure("bob", DeliveryFailureCode::InternalError, "odd text", false,
                                                   "welcome_retry"));
  EXPECT_EQ(w.in_memory("bob").state, WelcomeState::Failed);
  // The text "odd text" does not reach the event; it is replaced by the general code
  // "transport_send_failed".
  EXPECT_EQ(w.events().back().get_if<ProtocolEvent::WelcomeSendFailed>()->transport_error, "transport_send_failed");
}

// With the no-carrier flag set, the failure is not the Welcome's fault: the attempt goes from 1
// back to 0, and neither the limit of one nor the passed deadline expires it.
TEST(WelcomeSendFailure, NoCarrierGivesTheAttemptBackAndMovesTheDeadline) {
  WelcomeEngine w(welcome_retry_config(1));
  w.walk({WelcomeState::SendAttempted});
  w.in_memory("bob").attempt = 1;  // would be exhausted if it counted
  w.clock().advance_secs(400);     // past the first deadline too
  ASSERT_TRUE(w.engine.handle_welcome_send_failure("bob", DeliveryFailureCode::TransportUnavailable, std::nullopt,
                                                   true, "welcome_initial_send"));
  const auto& record = w.in_memory("bob");
  EXPECT_EQ(record.state, WelcomeState::Failed);
  EXPECT_EQ(record.attempt, 0U);
  // The deadline restarts from now. At 400 s after the start the old one had passed, so keeping it
  // would let the Welcome expire without having had a carrier.
  EXPECT_EQ(record.expires_at_ns, w.now() + 300 * kWelcomeSecNanos);
  // This wait is exactly 15 s with no jitter, unlike the retry delay of an ordinary failure.
  EXPECT_EQ(record.next_retry_at_ns, w.now() + 15 * kWelcomeSecNanos);
  EXPECT_FALSE(record.last_transport_error);
}

TEST(WelcomeSendFailure, SpentRetriesOrDeadlineGiveTheWelcomeUp) {
  // One way of running out per row: the attempt limit, or the time waited since the lifecycle was
  // created.
  struct Case {
    std::uint32_t max_retries;
    std::uint32_t attempt;
    std::uint64_t wait_secs;
  };
  // max_retries 0 counts as 1; a deadline at now is spent.
  for (const Case c : {Case{0, 1, 0}, Case{3, 3, 0}, Case{3, 1, 300}}) {
    WelcomeEngine w(welcome_retry_config(c.max_retries));
    w.walk({WelcomeState::SendAttempted});
    // The third row has used one of three attempts, so only its 300 s wait, equal to the deadline,
    // can expire it. The other two rows do not wait and expire on attempts alone.
    w.in_memory("bob").attempt = c.attempt;
    w.clock().advance_secs(c.wait_secs);
    ASSERT_EQ(w.engine.handle_welcome_send_failure("bob", DeliveryFailureCode::Timeout, "send_confirmation_timed_out",
                                                   false, "welcome_confirm_timeout"),
              false);
    const auto& record = w.in_memory("bob");
    EXPECT_EQ(record.state, WelcomeState::Expired) << c.max_retries << "/" << c.attempt;
    // The reason passed in was Timeout; giving up replaces it with RetryExhausted, which also
    // appears in the session failure text below.
    EXPECT_EQ(record.last_reason_code, DeliveryFailureCode::RetryExhausted);
    EXPECT_FALSE(record.next_retry_at_ns);
    EXPECT_EQ(w.in_store("bob"), record);
    // The order matters to listeners: the failed send first, then the expiry, then the failure of
    // the secure session that depended on this Welcome.
    EXPECT_EQ(event_names(w.events()),
              (std::vector<std::string_view>{"protocol.welcome.send_failed", "protocol.welcome.send_expired",
                                             "protocol.secure_session.failed"}));
    // The first event already says that no retry follows, so a listener need not wait for the
    // expiry event to know it.
    EXPECT_FALSE(w.events()[0].get_if<ProtocolEvent::WelcomeSendFailed>()->retryable);
    EXPECT_FALSE(w.events()[0].get_if<ProtocolEvent::WelcomeSendFailed>()->next_retry_at);
    EXPECT_EQ(w.events()[2].get_if<ProtocolEvent::SecureSessionFailed>()->reason,
              "Welcome delivery failed: RETRY_EXHAUSTED");
  }
}

// Covers the three answers that change nothing: an error without a lifecycle, true once Sent, and
// false once Expired.
TEST(WelcomeSendFailure, SentExpiredAndMissingLifecycles) {
  WelcomeEngine w;
  auto missing = w.engine.handle_welcome_send_failure("bob", DeliveryFailureCode::Timeout, std::nullopt, false, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), ProtocolError::internal("Missing welcome lifecycle for bob").display());
  w.walk({WelcomeState::SendAttempted, WelcomeState::Sent});
  EXPECT_EQ(w.engine.handle_welcome_send_failure("bob", DeliveryFailureCode::Timeout, std::nullopt, false, "x"), true);
  // Reaches Expired by way of Failed. The transitions themselves raise no events, which the empty
  // list at the end relies on.
  ASSERT_TRUE(w.engine.transition_welcome_lifecycle("bob", WelcomeState::Failed, "x"));
  ASSERT_TRUE(w.engine.transition_welcome_lifecycle("bob", WelcomeState::Expired, "x"));
  EXPECT_EQ(w.engine.handle_welcome_send_failure("bob", DeliveryFailureCode::Timeout, std::nullopt, false, "x"), false);
  EXPECT_TRUE(w.events().empty());
}

TEST(WelcomeSendFailure, AFailureOfANeverSentWelcomeIsRefusedAndChangesNothing) {
  // Both kinds of failure must be refused, since each takes a different way through the handler.
  for (const bool no_carrier : {false, true}) {
    WelcomeEngine w(welcome_retry_config(5));
    w.walk({});
    // A copy, not a reference: comparing the live record with itself would hide a change made
    // before the refusal, such as an attempt given back.
    const auto before = w.in_memory("bob");
    auto refused = w.engine.handle_welcome_send_failure("bob", DeliveryFailureCode::TransportUnavailable,
                                                        "transport_not_connected", no_carrier, "welcome_retry");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              ProtocolError::internal("Illegal welcome lifecycle transition for bob: Created -> Failed").display());
    EXPECT_EQ(w.in_memory("bob"), before);
    EXPECT_EQ(w.in_store("bob"), before);
    EXPECT_TRUE(w.events().empty());
  }
}

// Repeats the unreachable verdict on one Welcome. The first verdict moves SendAttempted to Failed;
// later ones find it Failed already and must still lengthen the park.
TEST(RecipientUnreachable, ParksDoubleFrom15To600SecondsAndTheLostSendIsNotCounted) {
  WelcomeEngine w;
  w.walk({WelcomeState::SendAttempted});
  w.in_memory("bob").attempt = 1;
  const std::vector<std::int64_t> parks = {15, 30, 60, 120, 240, 480, 600, 600};
  for (std::size_t i = 0; i < parks.size(); ++i) {
    ASSERT_TRUE(w.engine.handle_recipient_unreachable("bob", "recipient_unreachable"));
    const auto& record = w.in_memory("bob");
    EXPECT_EQ(record.state, WelcomeState::Failed);
    // The first verdict takes the attempt from 1 to 0. The later ones must leave it at 0, because
    // subtracting again would wrap the unsigned counter.
    EXPECT_EQ(record.attempt, 0U);
    EXPECT_EQ(record.unreachable_parks, i + 1);
    EXPECT_EQ(record.next_retry_at_ns, w.now() + parks[i] * kWelcomeSecNanos) << i;
    // The deadline is twice the park but at least 300 s, so it lies beyond the next retry: a 15 s
    // park gives 300 s, 240 s gives 480 s and 600 s gives 1200 s.
    EXPECT_EQ(record.expires_at_ns, w.now() + std::max<std::int64_t>(2 * parks[i], 300) * kWelcomeSecNanos);
    EXPECT_EQ(record.last_reason_code, DeliveryFailureCode::PeerUnreachable);
    EXPECT_EQ(w.in_store("bob"), record);
    const auto* failed = w.events().back().get_if<ProtocolEvent::WelcomeSendFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->retryable);
    EXPECT_EQ(failed->reason_code, DeliveryFailureCode::PeerUnreachable);
    // Moving the clock on shows that each park is measured from the current time and not from the
    // previous retry time.
    w.clock().advance_secs(1);
  }
}

TEST(RecipientUnreachable, ConfirmedOrExpiredPeersAreLeftAlone) {
  WelcomeEngine w;
  EXPECT_TRUE(w.engine.handle_recipient_unreachable("bob", std::nullopt));  // no lifecycle
  w.walk({WelcomeState::SendAttempted, WelcomeState::Sent});
  // The confirmation is inserted by hand, so a verdict arriving for a Sent Welcome meets a
  // confirmed session and must not reopen it.
  w.engine.session_layer().confirmed_sessions.insert("bob");
  ASSERT_TRUE(w.engine.handle_recipient_unreachable("bob", std::nullopt));
  EXPECT_EQ(w.in_memory("bob").state, WelcomeState::Sent);
  // Cleared so that in the second half the Expired state alone has to stop the parking.
  w.engine.session_layer().confirmed_sessions.clear();
  ASSERT_TRUE(w.engine.transition_welcome_lifecycle("bob", WelcomeState::Failed, "x"));
  ASSERT_TRUE(w.engine.transition_welcome_lifecycle("bob", WelcomeState::Expired, "x"));
  ASSERT_TRUE(w.engine.handle_recipient_unreachable("bob", std::nullopt));
  EXPECT_EQ(w.in_memory("bob").unreachable_parks, 0U);
  EXPECT_TRUE(w.events().empty());
}

// Same limits as a spent Welcome, one attempt of one, but with earlier parks on record. Those make
// the timeout count as another unreachable verdict instead of an expiry.
TEST(RecipientUnreachable, ATimedOutWelcomeOfAParkedPeerIsParkedAgain) {
  WelcomeEngine w(welcome_retry_config(1));
  w.walk({WelcomeState::SendAttempted});
  w.in_memory("bob").attempt = 1;
  w.in_memory("bob").unreachable_parks = 2;
  ASSERT_EQ(w.engine.handle_welcome_send_failure("bob", DeliveryFailureCode::Timeout, "send_confirmation_timed_out",
                                                 false, "welcome_confirm_timeout"),
            false);
  const auto& record = w.in_memory("bob");
  EXPECT_EQ(record.state, WelcomeState::Failed);  // not exhausted: handed to the park
  EXPECT_EQ(record.unreachable_parks, 3U);
  // The third park is 15 s doubled twice, so 60 s.
  EXPECT_EQ(record.next_retry_at_ns, w.now() + 60 * kWelcomeSecNanos);
}

TEST(ParkWelcome, KeepsStateAndCountsAndLogs) {
  WelcomeEngine w;
  // Must exist before park_welcome runs, or the log line checked at the end would be missed.
  platform::log::ScopedCapture logs;
  // A peer without a lifecycle yields false, not an error.
  EXPECT_EQ(w.engine.park_welcome("bob", DeliveryFailureCode::TransportUnavailable, std::nullopt, 15), false);
  w.walk({});
  ASSERT_EQ(w.engine.park_welcome("bob", DeliveryFailureCode::TransportUnavailable, "transport_not_connected", 200),
            false);
  const auto& record = w.in_memory("bob");
  // Parking on its own does not move the state, so it also works on a Welcome still in Created,
  // where a failure would be refused.
  EXPECT_EQ(record.state, WelcomeState::Created);
  EXPECT_EQ(record.next_retry_at_ns, w.now() + 200 * kWelcomeSecNanos);
  // Twice the 200 s park exceeds the 300 s minimum, so the deadline is 400 s away.
  EXPECT_EQ(record.expires_at_ns, w.now() + 400 * kWelcomeSecNanos);
  EXPECT_EQ(record.last_transport_error, "transport_not_connected");
  const auto lines = testing::logged(logs.sink(), "Welcome parked: no transport carrier, re-checking on slow interval");
  // Exactly one line: the earlier call without a lifecycle must not have logged a park.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(testing::field_of(lines[0], "state"), "Created");
  EXPECT_EQ(testing::field_of(lines[0], "retry_in_secs"), "200");
}

}  // namespace
}  // namespace velkor::engine

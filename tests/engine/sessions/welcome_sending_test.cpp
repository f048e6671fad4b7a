// Sending a session Welcome: the frame built once and resent unchanged, and
// what one attempt does by lifecycle state, deadline and link.
#include <gtest/gtest.h>

#include "../outbound_fixture.h"
#include "mls/manager/welcome_message.h"
#include "welcome_fixture.h"

namespace velkor::engine {
namespace {

using protocol::DeliveryFailureCode;
using protocol::WelcomeState;
using testing::kWelcomeSecNanos;
using protocol::TransportType;

struct WelcomeSend : testing::OutboundFixture {
  std::shared_ptr<testing::FakeLink> link;

  // The link is registered in the initializer list, before start() runs in the body. Its kind
  // decides the check time after a send.
  explicit WelcomeSend(TransportType kind = TransportType::Internet) : link(add_link(kind)) {
    clock->set_unix_nanos(testing::kWelcomeStartNanos);
    start();
  }
  std::int64_t now() const { return clock->now_unix_nanos(); }
  // Returns the live record, so tests can both read it and prepare it; at() throws when bob has
  // none.
  protocol::WelcomeLifecycleRecord& bob() { return engine->session_layer().welcome_lifecycles.at("bob"); }
  void create() { ASSERT_TRUE(engine->create_welcome_lifecycle("bob", "g1", testing::welcome_frame(), "test")); }
  // Counts by content prefix, so that other messages on the link, such as probes, are not taken
  // for Welcomes.
  std::size_t welcomes_sent() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        link->sent, [](const core::Message& m) { return m.content.starts_with("__MLS_WELCOME__"); }));
  }
};

// The bytes 0, 1 and 255 cover both ends of the byte range, and the absent group name shows up as
// null in the frame.
mls::WelcomeMessage session_welcome() {
  return mls::WelcomeMessage{.group_id = "session:alice:bob",
                             .welcome_data = Bytes{0, 1, 255},
                             .inviter_id = "alice",
                             .group_name = std::nullopt,
                             .timestamp_ms = 1'700'000'000'000};
}

TEST(WelcomeSending, FrameIsBuiltOnceAndEveryAttemptSendsItUnchanged) {
  WelcomeSend f;
  auto sent = f.engine->send_session_welcome("bob", session_welcome());
  ASSERT_TRUE(sent.has_value());
  // False means handed to the link but not yet confirmed. The tests here see true only for a
  // record that is already Sent.
  EXPECT_FALSE(*sent);
  // A reference into the record: the comparisons after the second attempt read the frame as it is
  // then.
  const core::Message& frame = f.bob().welcome_message;
  // The whole text is compared, so field order, the bytes as a number array and the explicit null
  // are all fixed here.
  EXPECT_EQ(frame.content,
            "__MLS_WELCOME__{\"group_id\":\"session:alice:bob\",\"welcome_data\":[0,1,255],\"inviter_id\":\"alice\","
            "\"group_name\":null,\"timestamp_ms\":1700000000000}");
  EXPECT_EQ(frame.priority, core::MessagePriority::High);
  EXPECT_EQ(frame.recipient, "bob");
  EXPECT_EQ(f.bob().group_id, "session:alice:bob");
  EXPECT_EQ(f.bob().state, WelcomeState::SendAttempted);
  EXPECT_EQ(f.bob().attempt, 1u);

  // A re-send before any confirmation counts and sends the same frame again.
  ASSERT_TRUE(f.engine->attempt_welcome_send("bob", "welcome_retry").has_value());
  EXPECT_EQ(f.bob().attempt, 2u);
  // An ASSERT, because the next lines index into the sent messages.
  ASSERT_EQ(f.welcomes_sent(), 2u);
  EXPECT_EQ(f.link->sent[0].id, frame.id);
  EXPECT_EQ(f.link->sent[1].id, frame.id);
  EXPECT_EQ(f.link->sent[1].content, frame.content);
  std::vector<std::pair<std::string, std::uint32_t>> attempted;
  for (const ProtocolEvent& e : *f.events) {
    if (const auto* a = e.get_if<ProtocolEvent::WelcomeSendAttempted>()) attempted.emplace_back(a->message_id, a->attempt);
  }
  // Both events carry the same message id and differ only in the attempt, 1 and then 2.
  EXPECT_EQ(attempted, (std::vector<std::pair<std::string, std::uint32_t>>{{frame.id.to_string(), 1},
                                                                          {frame.id.to_string(), 2}}));
}

TEST(WelcomeSending, AnActiveLifecycleRefusesASecondWelcomeAndNothingIsSent) {
  WelcomeSend f;
  f.create();
  auto again = f.engine->send_session_welcome("bob", session_welcome());
  ASSERT_FALSE(again.has_value());
  // Sending creates the lifecycle first, so it meets the same refusal as a direct creation, before
  // the link is involved.
  EXPECT_EQ(again.error().display().find("Refusing to overwrite active welcome lifecycle for bob in state Created") !=
                std::string::npos,
            true);
  EXPECT_EQ(f.welcomes_sent(), 0u);
}

TEST(WelcomeSending, SendCheckIsTenSecondsOnTheInternetAndFifteenElsewhere) {
  for (const auto& [kind, secs] : {std::pair{TransportType::Internet, 10}, std::pair{TransportType::Ble, 15},
                                   std::pair{TransportType::WifiDirect, 15}}) {
    WelcomeSend f(kind);
    f.create();
    auto sent = f.engine->attempt_welcome_send("bob", "welcome_initial_send");
    ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(*sent);
    EXPECT_EQ(f.bob().state, WelcomeState::SendAttempted);
    // The retry time doubles as the check time: while the record is in SendAttempted it says when
    // a missing confirmation counts as a time-out.
    EXPECT_EQ(f.bob().next_retry_at_ns, f.now() + secs * kWelcomeSecNanos) << static_cast<int>(kind);
    // Handing the frame to the link also makes the confirmation probe due at once.
    EXPECT_EQ(f.engine->session_layer().next_probe_at.at("bob"), f.now());
    EXPECT_EQ(f.count("protocol.welcome.send_attempted"), 1u);
  }
}

TEST(WelcomeSending, WithoutALinkAnAttemptOnlyParksEvenPastItsDeadline) {
  WelcomeSend f;
  f.create();
  f.link->set_status(transport::TransportStatus::Unavailable);
  // 400 s is past the 300 s deadline, yet the record is not given up: the link is checked before
  // the deadline. Parking sets the retry to 415 s and the deadline to 700 s after the start.
  f.clock->advance_secs(400);
  auto sent = f.engine->attempt_welcome_send("bob", "welcome_retry");
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);
  EXPECT_EQ(f.bob().state, WelcomeState::Created);
  // Nothing went out, so the attempt is not counted, and no event is emitted either.
  EXPECT_EQ(f.bob().attempt, 0u);
  EXPECT_EQ(f.bob().next_retry_at_ns, f.now() + 15 * kWelcomeSecNanos);
  EXPECT_EQ(f.bob().expires_at_ns, f.now() + 300 * kWelcomeSecNanos);
  EXPECT_EQ(f.bob().last_reason_code, DeliveryFailureCode::TransportUnavailable);
  EXPECT_TRUE(f.events->empty());
}

TEST(WelcomeSending, AnAttemptAtTheDeadlineGivesTheWelcomeUp) {
  WelcomeSend f;
  f.create();
  // Exactly 300 s: an attempt at the deadline already gives up, not only one after it.
  f.clock->advance_secs(300);
  auto sent = f.engine->attempt_welcome_send("bob", "welcome_retry");
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);
  EXPECT_EQ(f.bob().state, WelcomeState::Expired);
  EXPECT_EQ(f.welcomes_sent(), 0u);
  const auto* expired = f.first<ProtocolEvent::WelcomeSendExpired>();
  ASSERT_NE(expired, nullptr);
  // Giving up is not an attempt, so the event reports the count as it stood, here 0.
  EXPECT_EQ(expired->attempt, 0u);
  EXPECT_EQ(expired->reason_code, DeliveryFailureCode::RetryExhausted);
  // The host is told twice, once about the Welcome and once that the secure session failed.
  EXPECT_EQ(f.count("protocol.secure_session.failed"), 1u);
  EXPECT_EQ(f.count("protocol.welcome.send_attempted"), 0u);
}

TEST(WelcomeSending, SentAndExpiredAnswerAtOnceAndAnUnsentDeadlineMoveIsIllegal) {
  {
    WelcomeSend f;
    f.create();
    ASSERT_TRUE(f.engine->transition_welcome_lifecycle("bob", WelcomeState::SendAttempted, "t"));
    ASSERT_TRUE(f.engine->transition_welcome_lifecycle("bob", WelcomeState::Sent, "t"));
    // Comparing the result with a bool also checks for success: a result holding an error equals
    // neither true nor false.
    EXPECT_EQ(f.engine->attempt_welcome_send("bob", "welcome_retry"), true);
    // Allowed without clearing anything, because a Sent record may be replaced.
    ASSERT_TRUE(f.engine->create_welcome_lifecycle("bob", "g1", testing::welcome_frame(), "test"));
    ASSERT_TRUE(f.engine->transition_welcome_lifecycle("bob", WelcomeState::Expired, "t"));
    EXPECT_EQ(f.engine->attempt_welcome_send("bob", "welcome_retry"), false);
    EXPECT_EQ(f.welcomes_sent(), 0u);
    EXPECT_TRUE(f.events->empty());
  }
  {
    WelcomeSend f;
    f.create();
    ASSERT_TRUE(f.engine->attempt_welcome_send("bob", "welcome_initial_send").has_value());
    // Drops the first send's events, so the empty list below shows that the refused move reported
    // nothing.
    f.events->clear();
    f.clock->advance_secs(300);
    auto sent = f.engine->attempt_welcome_send("bob", "welcome_retry");
    ASSERT_FALSE(sent.has_value());
    // The deadline makes the attempt try Expired, but SendAttempted has no move there, so the
    // caller gets the error. A record in Failed could have expired.
    EXPECT_EQ(sent.error().display(), "Illegal welcome lifecycle transition for bob: SendAttempted -> Expired");
    EXPECT_TRUE(f.events->empty());
  }
  WelcomeSend f;
  auto missing = f.engine->attempt_welcome_send("carol", "welcome_retry");
  ASSERT_FALSE(missing.has_value());
  // The text differs from the one for a missing record in a transition: the attempt notices the
  // absence itself.
  EXPECT_EQ(missing.error().display(), "Missing welcome lifecycle for carol");
}

TEST(WelcomeSending, ARefusedSendGoesToTheFailurePolicy) {
  WelcomeSend f;
  f.create();
  f.link->refuse_sends = true;
  // A link that refuses the frame is not an error of the call. The attempt was made and counts,
  // the record becomes Failed and a retry is scheduled.
  auto sent = f.engine->attempt_welcome_send("bob", "welcome_initial_send");
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);
  EXPECT_EQ(f.bob().state, WelcomeState::Failed);
  EXPECT_EQ(f.bob().attempt, 1u);
  EXPECT_EQ(f.bob().last_reason_code, DeliveryFailureCode::TransportUnavailable);
  EXPECT_TRUE(f.bob().next_retry_at_ns.has_value());
  const auto* failed = f.first<ProtocolEvent::WelcomeSendFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->retryable);
  // No frame went out, so there is nothing to confirm and no probe is scheduled.
  EXPECT_FALSE(f.engine->session_layer().next_probe_at.contains("bob"));
}

TEST(WelcomeSending, AttemptNeverWraps) {
  WelcomeSend f;
  f.create();
  // Adding one to 4294967295 would wrap to 0 and make the Welcome look unsent; the counter stays
  // at its maximum instead.
  f.bob().attempt = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(f.engine->attempt_welcome_send("bob", "welcome_retry").has_value());
  EXPECT_EQ(f.bob().attempt, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace velkor::engine

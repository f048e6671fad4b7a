// The host's confirmation of a sent Welcome, and the probe schedule it
// starts: every state's answer, the single probe, spacing and backoff.
#include <gtest/gtest.h>

#include "delivery/outbox.h"
#include "../outbound_fixture.h"
#include "welcome_fixture.h"

namespace velkor::engine {
namespace {

using protocol::DeliveryFailureCode;
using protocol::WelcomeState;
using testing::kWelcomeSecNanos;
using protocol::TransportType;

// The probes_sent() counter compares message content with this text to tell probes apart from the
// Welcome and other frames on the fake link.
constexpr std::string_view kProbe = "__MLS_CONFIRM_PROBE__";

// Engine fixture with one fake Internet link that keeps what it was given to send. The member
// initialisers run before the constructor body, so the link is added before start(). The clock is
// set first as well, so the engine starts at the fixed test time, and every expected time below is
// an exact offset from it.
struct ConfirmSent : testing::OutboundFixture {
  std::shared_ptr<testing::FakeLink> internet = add_link(TransportType::Internet);
  core::Message welcome = welcome_with_id();

  ConfirmSent() {
    clock->set_unix_nanos(testing::kWelcomeStartNanos);
    start();
  }
  static core::Message welcome_with_id() {
    core::Message m = testing::welcome_frame();
    // A fixed id lets tests confirm this frame by name; id 8 is used below for a frame that
    // belongs to no lifecycle.
    m.id = testing::id_n(7);
    return m;
  }
  SessionLayerState& sessions() { return engine->session_layer(); }
  // Looks up with at(), which throws when bob has no lifecycle, so call it only after
  // create_welcome_lifecycle.
  protocol::WelcomeLifecycleRecord& bob() { return sessions().welcome_lifecycles.at("bob"); }
  std::size_t probes_sent() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        internet->sent, [](const core::Message& m) { return m.content == kProbe && m.recipient == "bob"; }));
  }
};

// Walks a lifecycle into each state, confirms its frame, and checks that the state move, the event
// and the probe happen together or not at all.
TEST(WelcomeConfirmSent, EachStateAnswersAsDocumented) {
  struct Case {
    std::string name;
    std::vector<WelcomeState> path;
    std::uint32_t parks;
    std::optional<DeliveryFailureCode> reason;
    bool becomes_sent;
    bool fails;
  };
  using enum WelcomeState;
  // A late confirmation can still rescue a Welcome that failed by timeout, but not one that was
  // parked or failed as unreachable. Sent and Expired accept the call and stay as they are.
  // Created, with its empty path, is the one case that returns an error.
  const std::vector<Case> cases = {
      {"SendAttempted, never parked", {SendAttempted}, 0, std::nullopt, true, false},
      {"SendAttempted, parked", {SendAttempted}, 1, std::nullopt, false, false},
      {"Failed by timeout", {SendAttempted, Failed}, 0, DeliveryFailureCode::Timeout, true, false},
      {"Failed as unreachable", {SendAttempted, Failed}, 0, DeliveryFailureCode::PeerUnreachable, false, false},
      {"Sent", {SendAttempted, Sent}, 0, std::nullopt, false, false},
      {"Expired", {Expired}, 0, std::nullopt, false, false},
      {"Created", {}, 0, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so the event and probe counts start at zero.
    ConfirmSent f;
    ASSERT_TRUE(f.engine->create_welcome_lifecycle("bob", "g1", f.welcome, "welcome_created"));
    for (auto state : c.path) ASSERT_TRUE(f.engine->transition_welcome_lifecycle("bob", state, "test"));
    // These fields are written straight into the live record after the transitions. The retry time
    // is planted so that the check further down proves a successful confirmation clears it.
    f.bob().attempt = 1;
    f.bob().unreachable_parks = c.parks;
    f.bob().last_reason_code = c.reason;
    f.bob().next_retry_at_ns = testing::kWelcomeStartNanos + 10 * kWelcomeSecNanos;
    const WelcomeState before = f.bob().state;
    auto confirmed = f.engine->handle_confirm_sent(f.welcome.id.to_string());
    EXPECT_EQ(confirmed.has_value(), !c.fails) << c.name;
    EXPECT_EQ(f.bob().state, c.becomes_sent ? Sent : before) << c.name;
    EXPECT_EQ(f.count("protocol.welcome.send_succeeded"), c.becomes_sent ? 1U : 0U) << c.name;
    EXPECT_EQ(f.probes_sent(), c.becomes_sent ? 1U : 0U) << c.name;
    if (c.becomes_sent) {
      EXPECT_FALSE(f.bob().next_retry_at_ns || f.bob().last_reason_code || f.bob().last_transport_error) << c.name;
      const auto* succeeded = f.first<ProtocolEvent::WelcomeSendSucceeded>();
      EXPECT_EQ(succeeded->message_id, f.welcome.id.to_string());
      EXPECT_EQ(succeeded->attempt, 1U);
      // The clock does not move during a case, so now is still the moment of confirmation and the
      // probe's next slot is exactly 5 s after it.
      EXPECT_EQ(f.sessions().next_probe_at.at("bob"), f.clock->now_unix_nanos() + 5 * kWelcomeSecNanos);
    }
    if (c.fails) {
      EXPECT_EQ(confirmed.error().display(),
                ProtocolError::internal("Illegal welcome lifecycle transition for bob: Created -> Sent").display());
    }
  }
}

TEST(WelcomeConfirmSent, AFrameThatCarriesNoWelcomeChangesNothing) {
  ConfirmSent f;
  ASSERT_TRUE(f.engine->create_welcome_lifecycle("bob", "g1", f.welcome, "welcome_created"));
  // An unknown frame id is a success without effect, not an error.
  EXPECT_TRUE(f.engine->handle_confirm_sent(testing::id_n(8).to_string()));
  EXPECT_EQ(f.engine->welcome_peer_for_frame(f.welcome.id.to_string()), "bob");
  EXPECT_EQ(f.engine->welcome_peer_for_frame(testing::id_n(8).to_string()), std::nullopt);
  EXPECT_EQ(f.probes_sent(), 0U);
}

// Follows two probes in a row: the first leaves the outbox when the second is sent, and its id
// moves from last_probe_ids to superseded_probe_ids.
TEST(ConfirmationProbes, ANewProbeSettlesTheOldOneAndNeverShortensTheSchedule) {
  ConfirmSent f;
  f.engine->send_confirmation_probe("bob", "process_tick");
  const platform::codec::Uuid first = f.sessions().last_probe_ids.at("bob");
  EXPECT_NE(f.engine->outbox().find(first), nullptr);
  EXPECT_EQ(f.sessions().next_probe_at.at("bob"), f.clock->now_unix_nanos() + 5 * kWelcomeSecNanos);

  f.sessions().next_probe_at["bob"] = f.clock->now_unix_nanos() + 600 * kWelcomeSecNanos;  // a backoff
  f.engine->send_confirmation_probe("bob", "transport_confirmed");
  EXPECT_EQ(f.sessions().superseded_probe_ids.at("bob"), first);
  EXPECT_EQ(f.engine->outbox().find(first), nullptr);
  // The second probe would ask for now + 5 s, but the planted now + 600 s is later and stays.
  // Without this, an extra probe would cancel a backoff that is still running.
  EXPECT_EQ(f.sessions().next_probe_at.at("bob"), f.clock->now_unix_nanos() + 600 * kWelcomeSecNanos);
  EXPECT_EQ(f.probes_sent(), 2U);

  const platform::codec::Uuid second = f.sessions().last_probe_ids.at("bob");
  // Clearing must remove the outstanding probe from the outbox along with the three map entries,
  // or a probe would remain queued with no bookkeeping pointing to it.
  f.engine->clear_confirmation_bookkeeping("bob");
  EXPECT_EQ(f.engine->outbox().find(second), nullptr);
  EXPECT_FALSE(f.sessions().next_probe_at.contains("bob") || f.sessions().last_probe_ids.contains("bob") ||
               f.sessions().superseded_probe_ids.contains("bob"));
}

// Backoff applies only to a peer that already has a probe schedule; the first call, before any
// probe, leaves no failure count behind.
TEST(ConfirmationProbes, BackoffAfterFailedProbeSendsDoublesTo600Seconds) {
  ConfirmSent f;
  f.engine->schedule_peer_backoff("bob");  // no probe schedule: nothing
  EXPECT_FALSE(f.sessions().probe_failures.contains("bob"));
  f.engine->send_confirmation_probe("bob", "process_tick");
  // Doubling from 15 s reaches 480 s at the sixth failure; the seventh would give 960 s and is
  // held at 600 s. The clock stands still, so each delay is measured from the same now.
  for (std::int64_t delay : {15, 30, 60, 120, 240, 480, 600, 600}) {
    f.engine->schedule_peer_backoff("bob");
    EXPECT_EQ(f.sessions().next_probe_at.at("bob"), f.clock->now_unix_nanos() + delay * kWelcomeSecNanos) << delay;
  }
  // The failure count goes on rising after the delay has hit its ceiling.
  EXPECT_EQ(f.sessions().probe_failures.at("bob"), 8U);
}

}  // namespace
}  // namespace velkor::engine

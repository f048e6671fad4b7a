/*
 * Drives the transport manager's send paths over scripted links and checks which link took a
 * message, which error came back, what was emitted and recorded, and what the router counted as a
 * failure. A test adds links to a ManagerFixture, queues refusals in send_results, sends, and then
 * reads the fixture's events and records, the links' sent lists and the router. A queued refusal
 * is used up by one send, and a link with nothing queued accepts. The fallback tests share the
 * event names below, while escalation to Wi-Fi Direct has helpers of its own because it depends on
 * earlier sends and on the clock.
 */
#include <gtest/gtest.h>

#include "transport/manager_fixture.h"

namespace velkor::transport {

using protocol::TransportType;

namespace {

using protocol::DorsReasonCode;
using protocol::EscalationPhase;
using protocol::EscalationReason;
using protocol::ProtocolError;
using protocol::ProtocolEvent;
using testing::ble_metrics;
using testing::field_of;
using testing::ManagerFixture;
using testing::message_to;
using testing::records_with;
using testing::slow_wifi_metrics;

// The tests compare the whole sequence of these names, so an extra, missing or reordered event
// fails as surely as a wrong one.
const std::string kScored = "protocol.dors.score_updated";
const std::string kSelected = "protocol.dors.transport_selected";
const std::string kSwitched = "protocol.dors.transport_switched";
const std::string kEscalation = "protocol.dors.escalation_triggered";

// With no current link, the first send reports scores, a selection and a switch. The second send
// stays on the same link, so the switch event drops out and the selection reason moves from
// InitialSelection to PrimarySelected.
TEST(SendWithFallback, PrimarySuccessOnTheOnlyLink) {
  ManagerFixture f;
  f.add(TransportType::Internet);
  ASSERT_TRUE(f.manager.send_with_fallback(message_to("bob")));
  EXPECT_EQ(f.event_names(), (std::vector{kScored, kSelected, kSwitched}));
  const auto* scores = f.events[0].get_if<ProtocolEvent::DorsScoreUpdated>();
  ASSERT_EQ(scores->scores.size(), 1U);
  EXPECT_EQ(scores->scores[0].link, "internet");
  EXPECT_FLOAT_EQ(scores->scores[0].score, 84.0F);  // demoted total reported lifted
  const auto* selected = f.events[1].get_if<ProtocolEvent::DorsTransportSelected>();
  // No link was current before this send, so there is nothing to name as the origin. The second
  // send below has "internet" here.
  EXPECT_EQ(selected->from, std::nullopt);
  EXPECT_EQ(selected->transport, "internet");
  EXPECT_EQ(selected->reason_code, DorsReasonCode::InitialSelection);
  EXPECT_FLOAT_EQ(selected->score, 84.0F);
  const auto* switched = f.events[2].get_if<ProtocolEvent::DorsTransportSwitched>();
  EXPECT_EQ(switched->from, std::nullopt);
  EXPECT_EQ(switched->to, "internet");
  EXPECT_EQ(switched->reason_code, DorsReasonCode::PrimarySuccess);
  EXPECT_EQ(switched->reason_detail, std::nullopt);
  EXPECT_EQ(f.manager.current(), TransportType::Internet);

  // Clearing drops the events that scores, selected and switched point into, which is why selected
  // is fetched again before it is read.
  f.events.clear();
  ASSERT_TRUE(f.manager.send_with_fallback(message_to("bob")));
  EXPECT_EQ(f.event_names(), (std::vector{kScored, kSelected}));
  selected = f.events[1].get_if<ProtocolEvent::DorsTransportSelected>();
  EXPECT_EQ(selected->from, "internet");
  EXPECT_EQ(selected->reason_code, DorsReasonCode::PrimarySelected);
}

// No link at all and a link that is registered but Disconnected end the same way: the send stops
// before scoring, so not even a score event is emitted.
TEST(SendWithFallback, NoLinkOrNothingRegistered) {
  ManagerFixture f;
  const auto none = f.manager.send_with_fallback(message_to("bob"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Transport error: Transport not available: No available transport");
  EXPECT_EQ(none.error().transport_code(), "TRANSPORT_NOT_AVAILABLE");
  f.add(TransportType::Ble)->set_status(TransportStatus::Disconnected);
  // Compares the whole error, so a caller sees no difference between an unusable link and a
  // missing one.
  EXPECT_EQ(f.manager.send_with_fallback(message_to("bob")).error(), none.error());
  EXPECT_TRUE(f.events.empty());
}

// A successful send makes BLE the current link, and only then is it lost. The switch to Internet
// must name that loss as its reason, although Internet was itself the primary choice and worked at
// once.
TEST(SendWithFallback, SwitchAwayFromALostLinkIsCurrentUnavailable) {
  ManagerFixture f;
  auto ble = f.add(TransportType::Ble);
  ASSERT_TRUE(f.manager.send_with_fallback(message_to("bob")));
  ble->set_status(TransportStatus::Unavailable);
  f.add(TransportType::Internet);
  // Drops the events of the preparing send, so the indexes below count from the send under test.
  f.events.clear();
  ASSERT_TRUE(f.manager.send_with_fallback(message_to("bob")));
  ASSERT_EQ(f.event_names(), (std::vector{kScored, kSelected, kSwitched}));
  const auto* switched = f.events[2].get_if<ProtocolEvent::DorsTransportSwitched>();
  EXPECT_EQ(switched->from, "ble");
  EXPECT_EQ(switched->to, "internet");
  EXPECT_EQ(switched->reason_code, DorsReasonCode::CurrentUnavailable);
}

// Wi-Fi Direct taking over from a failed BLE send counts as an escalation, so an Applied event
// follows the switch. No Triggered event precedes it here; the next test adds a low TTL to get
// one.
TEST(SendWithFallback, BleFailsWifiTakesOverAsEscalation) {
  platform::log::ScopedCapture capture;
  ManagerFixture f;
  // True asks for the score breakdowns in the scored record. With false the decisions are still
  // recorded, but their scores stay empty.
  f.record_decisions(true);
  auto ble = f.add(TransportType::Ble);
  auto wifi = f.add(TransportType::WifiDirect);
  // These two sets of metrics rank BLE above Wi-Fi Direct. Without that order the refusal queued
  // on BLE would not be met first and no fallback would happen.
  ble->metrics_ = ble_metrics();
  wifi->metrics_ = slow_wifi_metrics();
  ble->send_results.push_back(std::unexpected(TransportError::send_failed("radio")));

  ASSERT_TRUE(f.manager.send_with_fallback(message_to("bob")));
  ASSERT_EQ(f.event_names(), (std::vector{kScored, kSelected, kSwitched, kEscalation}));
  const auto* switched = f.events[2].get_if<ProtocolEvent::DorsTransportSwitched>();
  EXPECT_EQ(switched->to, "wifiDirect");
  EXPECT_EQ(switched->reason_code, DorsReasonCode::EscalationApplied);
  EXPECT_EQ(switched->reason_detail, "primary send failed, fallback succeeded");
  const auto* applied = f.events[3].get_if<ProtocolEvent::DorsEscalationTriggered>();
  EXPECT_EQ(applied->phase, EscalationPhase::Applied);
  EXPECT_EQ(applied->from, "ble");
  EXPECT_EQ(applied->to, "wifiDirect");
  EXPECT_EQ(applied->reason_code, EscalationReason::FallbackSuccess);
  EXPECT_EQ(applied->reason_detail, "primary BLE send failed, fallback to WiFi succeeded");

  const auto warned = records_with(capture.sink(), "Primary transport send failed, trying fallback");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(field_of(warned[0], "transport"), "ble");
  EXPECT_EQ(field_of(warned[0], "error"), "Send failed: radio");
  // A send_failed counts against the link. A peer_not_reachable in its place would leave the count
  // at 0, as the next test shows.
  EXPECT_EQ(f.manager.router().consecutive_failures(TransportType::Ble), 1U);
  // The manager and its router each report a current link, and both must have moved to the link
  // that really took the message, not stayed with the one selected first.
  EXPECT_EQ(f.manager.current(), TransportType::WifiDirect);
  EXPECT_EQ(f.manager.router().current(), TransportType::WifiDirect);

  // Telemetry: scored (with breakdowns), selected, switched, applied.
  ASSERT_EQ(f.records.size(), 4U);
  EXPECT_EQ(f.records[0].phase, DorsDecisionRecord::kScored);
  ASSERT_EQ(f.records[0].scores.size(), 2U);
  EXPECT_EQ(f.records[0].scores[0].kind, TransportType::Ble);
  // Scoring comes before the choice, so this record has no target link yet.
  EXPECT_EQ(f.records[0].to, std::nullopt);
  EXPECT_EQ(f.records[1].phase, DorsDecisionRecord::kSelected);
  EXPECT_FLOAT_EQ(*f.records[1].score, 91.75F);
  // Records carry the reason as a bare number, where the events carry an enum value. A change in
  // the numbering would therefore show up here and not in the event checks above.
  EXPECT_EQ(f.records[1].reason, 0);
  EXPECT_EQ(f.records[2].phase, DorsDecisionRecord::kSwitched);
  EXPECT_EQ(f.records[2].score, std::nullopt);
  EXPECT_EQ(f.records[2].reason, 4);
  EXPECT_EQ(f.records[3].phase, DorsDecisionRecord::kEscalation);
  EXPECT_EQ(f.records[3].reason, 3);
  EXPECT_EQ(f.records[3].scores.size(), 2U);
  // The clock is not advanced during the send, so the records all bear the time it still shows.
  for (const auto& r : f.records) EXPECT_EQ(r.at_ms, f.clock->now_unix_millis_u64());
}

// A low TTL is a reason to escalate that is known before BLE has refused. The Triggered event
// therefore sits between the selection and the switch, and a second escalation event closes the
// sequence once Wi-Fi Direct has the message.
TEST(SendWithFallback, EscalationReasonIsAnnouncedBeforeTheWifiAttempt) {
  ManagerFixture f;
  f.record_decisions(false);
  auto ble = f.add(TransportType::Ble);
  auto wifi = f.add(TransportType::WifiDirect);
  ble->metrics_ = ble_metrics();
  wifi->metrics_ = slow_wifi_metrics();
  ble->send_results.push_back(std::unexpected(TransportError::peer_not_reachable("gone")));
  core::Message urgent = message_to("bob");
  urgent.ttl = 1;  // low TTL while BLE is available

  ASSERT_TRUE(f.manager.send_with_fallback(urgent));
  ASSERT_EQ(f.event_names(), (std::vector{kScored, kSelected, kEscalation, kSwitched, kEscalation}));
  // Index 2 is the first of the two escalation events, the one that precedes the switch.
  const auto* triggered = f.events[2].get_if<ProtocolEvent::DorsEscalationTriggered>();
  EXPECT_EQ(triggered->phase, EscalationPhase::Triggered);
  EXPECT_EQ(triggered->reason_code, EscalationReason::LowTtl);
  EXPECT_EQ(triggered->reason_detail, std::nullopt);
  // A peer that BLE cannot reach says nothing about the health of BLE itself, so the router counts
  // no failure.
  EXPECT_EQ(f.manager.router().consecutive_failures(TransportType::Ble), 0U);
  // One record for each of the five events, in the same order.
  ASSERT_EQ(f.records.size(), 5U);
  EXPECT_EQ(f.records[0].scores.size(), 0U);  // no breakdowns asked for
  EXPECT_EQ(f.records[2].phase, DorsDecisionRecord::kEscalation);
  EXPECT_EQ(f.records[2].reason, 9);  // 5 + LOW_TTL
  EXPECT_EQ(f.records[2].from, TransportType::Ble);
}

// BLE is the primary (the current Wi-Fi Direct link keeps failing) and
// refuses; Wi-Fi Direct takes the message.
void send_over_failing_ble(ManagerFixture& f, TransportError ble_error) {
  // The cast is unchecked and holds because the fixture's links are ScriptedLink objects. BLE must
  // have been added to the fixture before this helper is called.
  auto ble = std::static_pointer_cast<testing::ScriptedLink>(f.manager.get_transport(TransportType::Ble));
  ble->send_results.push_back(std::unexpected(std::move(ble_error)));
  // After a first call Wi-Fi Direct is the current link, having taken that message. Two noted
  // failures keep the router from staying with it, so the next call starts from BLE again and uses
  // up the refusal just queued.
  f.manager.router().record_failure(TransportType::WifiDirect);
  f.manager.router().record_failure(TransportType::WifiDirect);
  core::Message urgent = message_to("bob");
  urgent.ttl = 1;
  // A fatal assertion leaves only this helper, and the calling test runs on. Such assertions also
  // need the function to return void.
  ASSERT_TRUE(f.manager.send_with_fallback(urgent));
}

// Gathers the reasons in the order of the events. Applied escalations are left out, so the length
// of the result tells how many were announced ahead of a switch.
std::vector<EscalationReason> triggered_reasons(const ManagerFixture& f) {
  std::vector<EscalationReason> reasons;
  for (const auto& e : f.events) {
    // get_if gives null for an event of another kind, hence the check of esc before its phase is
    // read.
    const auto* esc = e.get_if<ProtocolEvent::DorsEscalationTriggered>();
    if (esc && esc->phase == EscalationPhase::Triggered) reasons.push_back(esc->reason_code);
  }
  return reasons;
}

// The same reason is announced again only once thirty seconds have passed. With a gap of 10 two
// sends give one LowTtl, and with a gap of 30 they give two, so the window is already over at
// exactly thirty seconds. The last part shows that a different reason is not held back.
TEST(SendWithFallback, RepeatedEscalationsWithinThirtySeconds) {
  for (std::uint64_t gap : {10U, 30U}) {
    // A new fixture for each gap, because the manager remembers the last announcement and the
    // router its failures.
    ManagerFixture f;
    f.add(TransportType::Ble)->metrics_ = ble_metrics();
    f.add(TransportType::WifiDirect)->metrics_ = slow_wifi_metrics();
    send_over_failing_ble(f, TransportError::peer_not_reachable("gone"));
    f.clock->advance_secs(gap);
    send_over_failing_ble(f, TransportError::peer_not_reachable("gone"));
    const std::vector<EscalationReason> expected =
        gap < 30 ? std::vector{EscalationReason::LowTtl}
                 : std::vector{EscalationReason::LowTtl, EscalationReason::LowTtl};
    EXPECT_EQ(triggered_reasons(f), expected) << gap;
  }

  ManagerFixture g;
  g.add(TransportType::Ble)->metrics_ = ble_metrics();
  g.add(TransportType::WifiDirect)->metrics_ = slow_wifi_metrics();
  send_over_failing_ble(g, TransportError::peer_not_reachable("gone"));
  g.clock->advance_secs(10);
  // The gap is the same 10 seconds that silenced the repeat above, but two BLE failures turn the
  // reason into RetryThreshold, which is announced at once. The message still has a TTL of 1, so
  // this also shows that RetryThreshold goes ahead of LowTtl when both apply.
  g.manager.router().record_failure(TransportType::Ble);
  g.manager.router().record_failure(TransportType::Ble);
  send_over_failing_ble(g, TransportError::peer_not_reachable("gone"));
  EXPECT_EQ(triggered_reasons(g), (std::vector{EscalationReason::LowTtl, EscalationReason::RetryThreshold}));
}

// With no other link to try, the primary's own error comes back with its text intact, and is not
// replaced by the "All transports failed" summary that other errors get. An unreachable peer is
// treated as an ordinary outcome: it is not counted and not logged as a warning.
TEST(SendWithFallback, UnreachablePeerOnTheOnlyLink) {
  platform::log::ScopedCapture capture;
  ManagerFixture f;
  auto ble = f.add(TransportType::Ble);
  ble->send_results.push_back(std::unexpected(TransportError::peer_not_reachable("BLE: no connected peer for recipient bob")));
  const auto result = f.manager.send_with_fallback(message_to("bob"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().transport_code(), "PEER_NOT_REACHABLE");
  EXPECT_EQ(result.error().display(), "Transport error: Peer not reachable: BLE: no connected peer for recipient bob");
  EXPECT_EQ(f.manager.router().consecutive_failures(TransportType::Ble), 0U);
  // Looks at all captured records, so a warning with any wording fails the test. The next check
  // pins the message that is logged in its place.
  for (const auto& r : capture.sink().records()) EXPECT_NE(r.level, platform::log::Level::Warn) << r.message;
  EXPECT_EQ(records_with(capture.sink(), "Peer not reachable via primary transport, trying fallback").size(), 1U);
  EXPECT_EQ(f.manager.current(), std::nullopt);
}

// Two ways to run out of links. A sole link that fails gives a summary listing what was tried,
// whereas after a failed fallback the fallback's own error is returned.
TEST(SendWithFallback, EveryLinkFailed) {
  ManagerFixture f;
  auto internet = f.add(TransportType::Internet);
  internet->send_results.push_back(std::unexpected(TransportError::not_available("Internet transport is not available")));
  const auto result = f.manager.send_with_fallback(message_to("bob"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Transport error: Send failed: All transports failed (tried [Internet])");
  // not_available counts against the link just as send_failed does.
  EXPECT_EQ(f.manager.router().consecutive_failures(TransportType::Internet), 1U);

  // BLE is tried first and fails with "a", then Wi-Fi Direct with "b". Only "b" reaches the
  // caller.
  ManagerFixture g;
  auto ble = g.add(TransportType::Ble);
  auto wifi = g.add(TransportType::WifiDirect);
  ble->metrics_ = ble_metrics();
  wifi->metrics_ = slow_wifi_metrics();
  ble->send_results.push_back(std::unexpected(TransportError::send_failed("a")));
  wifi->send_results.push_back(std::unexpected(TransportError::send_failed("b")));
  EXPECT_EQ(g.manager.send_with_fallback(message_to("bob")).error().display(), "Transport error: Send failed: b");
}

// The fallback's failure takes the place of the primary's "Peer not reachable", and only the
// fallback is charged with a failure.
TEST(SendWithFallback, FallbackErrorAfterAnUnreachablePrimary) {
  platform::log::ScopedCapture capture;
  ManagerFixture f;
  f.add(TransportType::Ble)->metrics_ = ble_metrics();
  auto reticulum = f.add(TransportType::Reticulum);
  std::static_pointer_cast<testing::ScriptedLink>(f.manager.get_transport(TransportType::Ble))
      ->send_results.push_back(std::unexpected(TransportError::peer_not_reachable("gone")));
  reticulum->send_results.push_back(std::unexpected(TransportError::send_failed("gateway")));
  const auto result = f.manager.send_with_fallback(message_to("bob"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Transport error: Send failed: gateway");
  // The warning is logged even though Reticulum was the last link left to try.
  const auto warned = records_with(capture.sink(), "Fallback transport send failed, trying next");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(field_of(warned[0], "transport"), "reticulum");
  EXPECT_EQ(f.manager.router().consecutive_failures(TransportType::Reticulum), 1U);
  EXPECT_EQ(f.manager.router().consecutive_failures(TransportType::Ble), 0U);
  // A plain message and no Wi-Fi Direct link: nothing is announced as an escalation.
  EXPECT_TRUE(triggered_reasons(f).empty());
}

// A mesh link's refusal for the size is the answer unless another link
// refused for a reason other than not reaching the peer: then a later send
// may still go, and that other refusal is the answer. A relay's refusal for
// the size leaves a peer out of mesh range to come back within it.
TEST(SendWithFallback, ASizeRefusalIsTheAnswerWhenTheOtherLinksCannotReachThePeer) {
  // The ways a scripted link can refuse, each turned into a TransportError by refusal below.
  enum class Answer { TooLarge, NotReachable, Failed };
  // Unreachable and failed refusals carry the link's own name, so the expected text shows whose
  // error was returned. Size refusals use the same two numbers for each link, so those rows prove
  // the kind of answer and not its origin.
  const auto refusal = [](Answer answer, TransportType kind) {
    const std::string text(transport_text(kind));
    switch (answer) {
      case Answer::TooLarge:
        return TransportError::too_large(108'513, 71'168);
      case Answer::NotReachable:
        return TransportError::peer_not_reachable(text);
      case Answer::Failed:
        break;
    }
    return TransportError::send_failed(text);
  };
  // Must agree with the two numbers that refusal passes to too_large.
  const std::string too_large = "Transport error: Message too large: 108513 bytes exceeds limit of 71168 bytes";
  constexpr TransportType kBle = TransportType::Ble;
  constexpr TransportType kWifi = TransportType::WifiDirect;
  constexpr TransportType kNostr = TransportType::Nostr;
  // The router chooses BLE over Wi-Fi Direct, or over Nostr.
  const struct {
    // The kind of this link decides how its size refusal is weighed. When BLE cannot reach the
    // peer and the other link finds the message too large, Wi-Fi Direct yields the size error,
    // while Nostr yields BLE's "Peer not reachable: ble".
    TransportType other;
    Answer ble;
    Answer answer;  // of the other link
    std::string expected;
  } cases[] = {
      {kWifi, Answer::TooLarge, Answer::NotReachable, too_large},
      {kWifi, Answer::NotReachable, Answer::TooLarge, too_large},
      {kWifi, Answer::TooLarge, Answer::TooLarge, too_large},
      {kWifi, Answer::TooLarge, Answer::Failed, "Transport error: Send failed: wifiDirect"},
      // A failed choice's error is dropped, as ever.
      {kWifi, Answer::Failed, Answer::TooLarge,
       "Transport error: Send failed: All transports failed (tried [BLE, WiFiDirect])"},
      {kWifi, Answer::NotReachable, Answer::NotReachable, "Transport error: Peer not reachable: wifiDirect"},
      {kNostr, Answer::TooLarge, Answer::NotReachable, too_large},
      {kNostr, Answer::NotReachable, Answer::TooLarge, "Transport error: Peer not reachable: ble"},
      {kNostr, Answer::TooLarge, Answer::TooLarge, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << transport_text(c.other) << ": " << c.expected);
    ManagerFixture f;
    auto ble = f.add(kBle);
    auto other = f.add(c.other);
    ble->metrics_ = ble_metrics();
    // Wi-Fi Direct gets the slow metrics so that it ranks below BLE. Nostr ranks below BLE without
    // any change to its metrics.
    if (c.other == kWifi) other->metrics_ = slow_wifi_metrics();
    ble->send_results.push_back(std::unexpected(refusal(c.ble, kBle)));
    other->send_results.push_back(std::unexpected(refusal(c.answer, c.other)));
    const auto result = f.manager.send_with_fallback(message_to("bob"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.expected);
    // A link lists refused messages in sent too, so this proves that each link was asked exactly
    // once. A size refusal from BLE does not end the search.
    EXPECT_EQ(ble->sent.size(), 1U);
    EXPECT_EQ(other->sent.size(), 1U);
    EXPECT_EQ(f.manager.current(), std::nullopt);
    // Neither the size nor the reach counts against a link.
    EXPECT_EQ(f.manager.router().consecutive_failures(kBle), c.ble == Answer::Failed ? 1U : 0U);
    EXPECT_EQ(f.manager.router().consecutive_failures(c.other), c.answer == Answer::Failed ? 1U : 0U);
  }
}

// Reticulum taking over from BLE is a plain FallbackSuccess with no escalation event, unlike Wi-Fi
// Direct in the same place. The test also follows the wire form for a marked peer through both
// attempts.
TEST(SendWithFallback, PlainFallbackSuccessAndWireUpgrade) {
  ManagerFixture f;
  auto ble = f.add(TransportType::Ble);
  auto reticulum = f.add(TransportType::Reticulum);
  ble->metrics_ = ble_metrics();
  ble->send_results.push_back(std::unexpected(TransportError::send_failed("x")));
  f.manager.set_wire_v1_peer("bob", true);
  const core::Message m = message_to("bob");
  ASSERT_TRUE(f.manager.send_with_fallback(m));
  ASSERT_EQ(reticulum->sent.size(), 1U);
  EXPECT_TRUE(reticulum->sent[0].use_wire_v1);
  // The attempt that BLE refused was upgraded as well, so the form does not depend on which link
  // is tried.
  EXPECT_TRUE(ble->sent[0].use_wire_v1);
  // The flag is set on what the links receive, and the caller's message keeps its own value.
  EXPECT_FALSE(m.use_wire_v1);
  ASSERT_EQ(f.event_names(), (std::vector{kScored, kSelected, kSwitched}));
  const auto* switched = f.events[2].get_if<ProtocolEvent::DorsTransportSwitched>();
  EXPECT_EQ(switched->to, "reticulum");
  EXPECT_EQ(switched->reason_code, DorsReasonCode::FallbackSuccess);
  EXPECT_EQ(switched->reason_detail, "primary send failed, fallback succeeded");
}

// A missing link and one that is not ready give internal errors made by the manager, while a
// refusal from the link itself passes through with its own code.
TEST(SendVia, NamedLink) {
  ManagerFixture f;
  EXPECT_EQ(f.manager.send_via(message_to("bob"), TransportType::Ble).error(),
            ProtocolError::internal("Transport BLE not found"));
  auto wifi = f.add(TransportType::WifiDirect);
  // Being registered is not enough: a link that is still Connecting is turned down just like one
  // that is down.
  wifi->set_status(TransportStatus::Connecting);
  EXPECT_EQ(f.manager.send_via(message_to("bob"), TransportType::WifiDirect).error(),
            ProtocolError::internal("Transport WiFiDirect is not available"));
  wifi->set_status(TransportStatus::Available);
  wifi->send_results.push_back(std::unexpected(TransportError::peer_not_reachable("x")));
  EXPECT_EQ(f.manager.send_via(message_to("bob"), TransportType::WifiDirect).error().transport_code(),
            "PEER_NOT_REACHABLE");
  EXPECT_EQ(f.manager.current(), std::nullopt);
  f.manager.set_wire_v1_peer("bob", true);
  // The queued refusal was used up by the send before, so the link accepts this message and
  // becomes current.
  ASSERT_TRUE(f.manager.send_via(message_to("bob"), TransportType::WifiDirect));
  EXPECT_EQ(f.manager.current(), TransportType::WifiDirect);
  EXPECT_TRUE(wifi->sent.back().use_wire_v1);
  // This path is silent. Even the send that changed the current link emitted nothing, where
  // send_with_fallback would have reported a switch.
  EXPECT_TRUE(f.events.empty());
}

// On success the result names the link that took the message. On failure the error depends on
// whether a link was asked at all: two unavailable links give the bare text, and a link that was
// asked has its refusal quoted in brackets.
TEST(SendToMeshNeighbor, FirstDirectLinkThatTakesIt) {
  ManagerFixture f;
  auto wifi = f.add(TransportType::WifiDirect);
  auto ble = f.add(TransportType::Ble);
  wifi->set_status(TransportStatus::Unavailable);
  ble->set_status(TransportStatus::Unavailable);
  auto none = f.manager.send_to_mesh_neighbor("p1", message_to("bob"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Transport error: Peer not reachable: no mesh transport holds a link to p1");

  wifi->set_status(TransportStatus::Available);
  // Unlike the queued results, this refusal stays in force until it is reset. It turns away the
  // next send as well, which is how BLE gets its turn.
  wifi->peer_refusal = TransportError::peer_not_reachable("Wi-Fi Direct: p1 is not a connected peer");
  auto refused = f.manager.send_to_mesh_neighbor("p1", message_to("bob"));
  EXPECT_EQ(refused.error().display(),
            "Transport error: Peer not reachable: no mesh transport holds a link to p1 (Peer not reachable: Wi-Fi "
            "Direct: p1 is not a connected peer)");

  ble->set_status(TransportStatus::Available);
  core::Message flagged = message_to("bob");
  // The flag is set by hand to show that the neighbour's mark decides and not the caller's value:
  // p1 is unmarked, so the copy it receives has the flag cleared.
  flagged.use_wire_v1 = true;
  EXPECT_EQ(f.manager.send_to_mesh_neighbor("p1", flagged), TransportType::Ble);
  ASSERT_EQ(ble->sent_to_peer.size(), 1U);
  EXPECT_EQ(ble->sent_to_peer[0].first, "p1");
  EXPECT_FALSE(ble->sent_to_peer[0].second.use_wire_v1);  // p1 never advertised the binary form
  EXPECT_TRUE(flagged.use_wire_v1);

  // The mark belongs to the neighbour p1. The message below is for carol, who is unmarked, and is
  // still upgraded, because the next hop has to read it.
  f.manager.set_wire_v1_peer("p1", true);
  wifi->peer_refusal.reset();
  // Both links could take the message now, and Wi-Fi Direct is preferred to BLE.
  EXPECT_EQ(f.manager.send_to_mesh_neighbor("p1", message_to("carol")), TransportType::WifiDirect);
  EXPECT_TRUE(wifi->sent_to_peer[0].second.use_wire_v1);
  // Handing messages to a neighbour leaves the manager's current link unset, even after two
  // successes.
  EXPECT_EQ(f.manager.current(), std::nullopt);
}

}  // namespace
}  // namespace velkor::transport

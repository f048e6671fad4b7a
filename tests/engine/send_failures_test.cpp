/*
 * Checks what the engine does when the host reports that a message could not be delivered. Each
 * test starts with a message to bob already in flight, feeds the engine one or more reports, then
 * reads the outbox, the acknowledgement wait, the retry queue, the park count per recipient and
 * the events. The reason code, the kind of message and its age decide the outcome. Time comes from
 * the fixture's clock, which tests move by hand, so intervals compare exactly. Reading a retry
 * empties the queue, so the order of reads and reports matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "delivery/sent_connection_requests.h"
#include "outbound_fixture.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::OutboundFixture;
using protocol::TransportType;
using E = ProtocolEvent;

constexpr std::int64_t kSecNanos = 1'000'000'000;

// A started engine on one Internet link with a direct message to bob in
// flight (outbox entry, acknowledgement wait).
struct FailureFixture : OutboundFixture {
  // The events of the setup are cleared last, so an event a test finds comes from its own steps. A
  // different config has to be passed in here, because the base takes it before the link is added
  // and the engine starts.
  explicit FailureFixture(EngineConfig config = testing::valid_config()) : OutboundFixture(std::move(config)) {
    add_link(TransportType::Internet);
    start();
    dm = *engine->send_internal_message("bob", "__PRESENCE__{}", std::nullopt);
    events->clear();
  }

  // Leaving out the transport names the Internet link; an explicit std::nullopt reports a failure
  // without naming a link.
  std::expected<void, ProtocolError> report(std::optional<std::string_view> reason,
                                            std::optional<TransportType> transport = TransportType::Internet) {
    return engine->handle_host_send_failure(dm.to_string(), reason, transport);
  }

  // The seconds until the queued retry of the message, none when none is
  // queued; the queue is left empty.
  std::optional<std::int64_t> retry_in_secs() {
    // Draining means a second call without a new report in between returns none, and that the next
    // park is again the only entry.
    std::vector<reliability::RetryEntry> queued = engine->retry_queue().drain_all();
    if (queued.empty()) return std::nullopt;
    EXPECT_EQ(queued.size(), 1U);
    EXPECT_EQ(queued[0].message.id, dm);
    // The wait is measured from the clock's present time and cut to whole seconds, so read it
    // before advancing the clock: a 15 s retry read half a second later would give 14.
    return static_cast<std::int64_t>(queued[0].next_retry_at.nanos_since(clock->now_monotonic())) / kSecNanos;
  }

  // A recipient that was never parked and one that was forgotten both read as 0.
  std::uint32_t parks(std::string_view peer) const {
    const auto it = engine->parked_peers().find(peer);
    return it == engine->parked_peers().end() ? 0 : it->second;
  }

  platform::codec::Uuid dm;
};

TEST(HostSendFailures, RelayPushedParksWithAGrowingInterval) {
  FailureFixture f;
  // The interval starts at 15 s and doubles with each park up to 480 s; the next step would be 960
  // s, so it is held at 600 s from the seventh park on.
  const std::int64_t expected[] = {15, 30, 60, 120, 240, 480, 600, 600};
  for (std::size_t n = 0; n < std::size(expected); ++n) {
    ASSERT_TRUE(f.report("relay_pushed").has_value());
    EXPECT_EQ(f.retry_in_secs(), expected[n]) << "park " << n + 1;
    f.clock->advance_secs(1);
  }
  EXPECT_EQ(f.parks("bob"), 8U);
  const delivery::OutboxEntry* entry = f.engine->outbox().find(f.dm);
  ASSERT_NE(entry, nullptr) << "a parked message keeps its outbox entry";
  EXPECT_TRUE(entry->relay_pushed);
  // Parking ends the acknowledgement wait; from here the queued retry is what brings the message
  // back.
  EXPECT_FALSE(f.engine->ack_manager().is_pending(f.dm));
  EXPECT_TRUE(f.events->empty());
  EXPECT_FALSE(f.engine->may_reach_recipient("bob")) << "the failure is recorded on the named link";
}

// One report per fresh engine: what it raises, whether it parks, and the
// retry it leaves.
TEST(HostSendFailures, EachReasonHasItsOwnEffect) {
  struct Case {
    std::optional<std::string_view> reason;
    bool undeliverable;
    bool parked;
    std::optional<std::int64_t> retry_in_secs;
  };
  // Three outcomes vary on their own: a row can park without an event, or park without queuing a
  // retry. In the last three rows the report has none of these effects.
  const Case cases[] = {
      {"recipient_unreachable", true, true, 15},
      {"relay_pushed_stored", false, true, std::nullopt},
      {"relay_stored", true, true, std::nullopt},
      {std::nullopt, false, false, std::nullopt},
      {"Internet transport send failed", false, false, std::nullopt},
      {"recipient_unreachable: no route", false, false, std::nullopt},  // codes compare exactly
  };
  for (const Case& c : cases) {
    const std::string label(c.reason.value_or("no reason"));
    // The engine must be new for each row, since a second park of bob would wait 30 s instead of
    // 15 s and raise his count to 2.
    FailureFixture f;
    ASSERT_TRUE(f.report(c.reason).has_value()) << label;
    EXPECT_EQ(f.count("protocol.message.undeliverable"), c.undeliverable ? 1U : 0U) << label;
    EXPECT_EQ(f.parks("bob"), c.parked ? 1U : 0U) << label;
    // A message that is not parked goes on waiting for its acknowledgement, so the two states are
    // exact opposites here.
    EXPECT_EQ(f.engine->ack_manager().is_pending(f.dm), !c.parked) << label;
    EXPECT_EQ(f.retry_in_secs(), c.retry_in_secs) << label;
    EXPECT_NE(f.engine->outbox().find(f.dm), nullptr) << label;
    if (!c.undeliverable) continue;
    const auto* event = f.first<E::MessageUndeliverable>();
    EXPECT_EQ(event->message_id, f.dm.to_string());
    EXPECT_EQ(event->recipient, "bob");
    // The event carries this one code for both rows that raise it, so the app does not see
    // "relay_stored".
    EXPECT_EQ(event->reason, "recipient_unreachable");
    EXPECT_EQ(event->file_id, std::nullopt);
  }
}

TEST(HostSendFailures, TheRetryBudgetHoldsEveryParkAfterTheFirst) {
  EngineConfig config = testing::valid_config();
  config.protocol.retry.budget_enabled = true;
  FailureFixture f(std::move(config));
  ASSERT_TRUE(f.report("recipient_unreachable").has_value());
  EXPECT_EQ(f.retry_in_secs(), 15);
  ASSERT_TRUE(f.report("recipient_unreachable").has_value());
  // The second park is still counted, but the budget leaves no retry in the queue; without it the
  // wait would have grown to 30 s.
  EXPECT_EQ(f.retry_in_secs(), std::nullopt);
  EXPECT_EQ(f.parks("bob"), 2U);
}

TEST(HostSendFailures, ARelayPushedMessageIsReParkedSilently) {
  // Declared before the fixture, the capture also covers the setup and is destroyed after the
  // engine.
  platform::log::ScopedCapture capture;
  FailureFixture f;
  ASSERT_TRUE(f.report("relay_pushed").has_value());
  // The first report marked the outbox entry as relay-pushed, and that mark keeps this one from
  // raising the undeliverable event it would raise for an unmarked message.
  ASSERT_TRUE(f.report("recipient_unreachable", std::nullopt).has_value());
  EXPECT_TRUE(f.events->empty());
  EXPECT_EQ(f.parks("bob"), 2U);
  // The first retry was not drained, yet just one entry is found: the second park replaces the 15
  // s retry with its own 30 s one.
  EXPECT_EQ(f.retry_in_secs(), 30);
  EXPECT_EQ(count_logs(capture.sink(),
                       "Recipient unreachable for a relay-pushed DM: re-parking without notifying the app"),
            1U);
}

TEST(HostSendFailures, UnknownOrMalformedIdsEndQuietly) {
  platform::log::ScopedCapture capture;
  FailureFixture f;
  const std::string unknown = platform::codec::Uuid::v4().to_string();
  // Two reasons with two ids each make four reports, all of which succeed although no message
  // matches.
  for (std::string_view reason : {"recipient_unreachable", "relay_pushed"}) {
    EXPECT_TRUE(f.engine->handle_send_failure_any_transport(unknown, reason).has_value());
    EXPECT_TRUE(f.engine->handle_send_failure_any_transport("not-a-uuid", reason).has_value());
  }
  EXPECT_EQ(count_logs(capture.sink(), "Unreachable verdict for message without outbox entry, dropping"), 1U);
  // The report is logged before the id matters, so the malformed ones count too: 2 x 2 = 4.
  EXPECT_EQ(count_logs(capture.sink(), "Platform reported a send failure"), 4U);
  EXPECT_TRUE(f.events->empty());
  EXPECT_TRUE(f.engine->parked_peers().empty());
  // The fixture's own message is untouched by reports about other ids.
  EXPECT_TRUE(f.engine->ack_manager().is_pending(f.dm));
}

TEST(HostSendFailures, TheLoggedReasonIsCutAt256Characters) {
  platform::log::ScopedCapture capture;
  FailureFixture f;
  std::string reason;
  // Each of these characters takes two bytes in UTF-8, so the reason is 600 bytes long and tells a
  // limit in characters from one in bytes.
  for (int i = 0; i < 300; ++i) reason += "é";
  ASSERT_TRUE(f.report(reason).has_value());
  const auto records = capture.sink().records();
  const auto logged = std::find_if(records.begin(), records.end(), [](const platform::log::Record& r) {
    return r.message == "Platform reported a send failure";
  });
  ASSERT_NE(logged, records.end());
  ASSERT_EQ(logged->fields.size(), 2U);
  // substr counts bytes: 256 characters of two bytes are 512 bytes. A cut at 256 bytes would keep
  // only 128 characters.
  EXPECT_EQ(logged->fields[1].value, reason.substr(0, 512));
}

// A request younger than 1800 s is reported as undeliverable; an older one
// loses its record and is then handled like any other message.
TEST(HostSendFailures, ConnectionRequestsReportedUnreachable) {
  struct Case {
    std::uint64_t age_secs;
    bool request_event;
  };
  // The limit itself still counts as young: at exactly 1800 s the request event is raised, at 1860
  // s it is not.
  for (const Case c : {Case{600, true}, Case{1800, true}, Case{1860, false}}) {
    FailureFixture f;
    const platform::codec::Uuid request = *f.engine->send_connection_request("carol", "Alice", std::nullopt, std::nullopt);
    f.events->clear();
    // process() is not called after this, so the age takes effect in the report alone.
    f.clock->advance_secs(c.age_secs);
    ASSERT_TRUE(f.engine->handle_host_send_failure(request.to_string(), "recipient_unreachable", std::nullopt));
    // The record is gone in both cases, whichever event is raised.
    EXPECT_EQ(f.engine->sent_connection_requests().size(), 0U) << c.age_secs;
    EXPECT_EQ(f.count("protocol.connection.request_undeliverable"), c.request_event ? 1U : 0U) << c.age_secs;
    EXPECT_EQ(f.count("protocol.message.undeliverable"), c.request_event ? 0U : 1U) << c.age_secs;
    // A young request is reported but not parked; an old one parks carol once, as a direct message
    // would.
    EXPECT_EQ(f.parks("carol"), c.request_event ? 0U : 1U) << c.age_secs;
    if (!c.request_event) continue;
    const auto* event = f.first<E::ConnectionRequestUndeliverable>();
    EXPECT_EQ(event->recipient, "carol");
    EXPECT_EQ(event->message_id, request.to_string());
    EXPECT_EQ(event->reason, "recipient_unreachable");
  }
}

TEST(HostSendFailures, OtherReportsLeaveAYoungRequestRegistered) {
  FailureFixture f;
  const platform::codec::Uuid request = *f.engine->send_connection_request("carol", "Alice", std::nullopt, std::nullopt);
  for (std::optional<std::string_view> reason :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"transport_send_failed"},
        std::optional<std::string_view>{"relay_pushed"}}) {
    // All three reports go to the same request, so none of them may remove the record that the
    // next one relies on.
    ASSERT_TRUE(f.engine->handle_host_send_failure(request.to_string(), reason, TransportType::Internet));
  }
  EXPECT_NE(f.engine->sent_connection_requests().find(request.to_string()), nullptr);
  EXPECT_FALSE(f.engine->outbox().find(request)->relay_pushed) << "a request is never parked as a relay-pushed DM";
  EXPECT_TRUE(f.engine->parked_peers().empty());
}

TEST(HostSendFailures, AnUnreachableChunkIsHandedToNeighborsNotParked) {
  platform::log::ScopedCapture capture;
  FailureFixture f;
  auto ble = f.add_link(TransportType::Ble, {"dave"});
  core::Message chunk = *f.engine->build_control_message("bob", "chunk", std::nullopt, std::nullopt, std::nullopt);
  chunk.content_type = core::ContentType::FileChunk;
  // The chunk is put straight into the outbox, with one attempt on the Internet link, so that the
  // report finds an entry without a real file transfer.
  f.engine->outbox_upsert(chunk, TransportType::Internet, 1);
  ASSERT_TRUE(f.engine->handle_host_send_failure(chunk.id.to_string(), "recipient_unreachable", std::nullopt));
  ASSERT_EQ(f.count("protocol.message.undeliverable"), 1U);
  EXPECT_EQ(f.first<E::MessageUndeliverable>()->file_id, std::nullopt);
  EXPECT_NE(f.engine->outbox().find_chunk(chunk.id), nullptr);
  EXPECT_TRUE(f.engine->parked_peers().empty());
  // Dave is the only neighbor on the BLE link, hence a single copy.
  ASSERT_EQ(ble->sent_to_peer.size(), 1U);
  EXPECT_EQ(ble->sent_to_peer[0].second.id, chunk.id);
  EXPECT_EQ(count_logs(capture.sink(), "Relay cannot reach this chunk's recipient; handed it to neighbors"), 1U);
}

TEST(HostSendFailures, MaintenanceForgetsRecipientsWithoutOutboxEntries) {
  FailureFixture f;
  const platform::codec::Uuid other = *f.engine->send_internal_message("carol", "__PRESENCE__{}", std::nullopt);
  ASSERT_TRUE(f.report("recipient_unreachable").has_value());
  ASSERT_TRUE(f.engine->handle_send_failure_any_transport(other.to_string(), "recipient_unreachable"));
  ASSERT_EQ(f.engine->parked_peers().size(), 2U);
  // Only bob's message is settled. The park count stays until process() runs, and carol keeps hers
  // because her message is still outstanding.
  f.engine->settle_message(f.dm);
  ASSERT_TRUE(f.engine->process().has_value());
  EXPECT_EQ(f.parks("bob"), 0U);
  EXPECT_EQ(f.parks("carol"), 1U);
}

}  // namespace
}  // namespace velkor::engine

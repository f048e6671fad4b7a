/*
 * Drives the Internet relay and Reticulum bridges of VelkorApi through the calls a host makes:
 * status reports, pulling frames, confirming or failing them, handing in received bytes and
 * reporting presence. A fixture starts an engine with both links enabled but not yet reported up,
 * on a manual clock and with a callback that records events. A message sent while its link is down
 * waits in the retry queue; once the link is up, the host pulls it as a frame and reports its
 * outcome by message id. The tests judge the result by the recorded events, the queue size and the
 * link's loss rate.
 */
#include <gtest/gtest.h>

#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "transport/transport_error.h"

namespace velkor::ffi {
namespace {

using testing::frame_from;
using testing::RecordingEventCallback;
using testing::valid_config;
using protocol::TransportType;

// These texts are compared whole, so key order and wording matter. Coming up has a JSON null in
// "from", while going down has the string "None" in "to".
constexpr const char* kRelayUp =
    R"({"type":"transport_switched","from":null,"to":"Internet","reason":"Connected to relay server"})";
constexpr const char* kRelayDown =
    R"({"type":"transport_switched","from":"Internet","to":"None","reason":"Disconnected from relay server"})";
constexpr const char* kGatewayUp =
    R"({"type":"transport_switched","from":null,"to":"Reticulum","reason":"Connected to Reticulum daemon"})";
constexpr const char* kGatewayDown =
    R"({"type":"transport_switched","from":"Reticulum","to":"None","reason":"Disconnected from Reticulum daemon"})";

struct RelayHost {
  std::shared_ptr<VelkorApi> api;
  std::shared_ptr<RecordingEventCallback> events = std::make_shared<RecordingEventCallback>();
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();

  std::size_t count(std::string_view json) const {
    const auto all = events->events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), json));
  }
  // The link is forced for this one send and freed again straight after, so a message that has to
  // wait may later leave by another link. A failed send is recorded as a test failure and gives an
  // empty id.
  std::string send(TransportType link, std::string_view to, std::string content) {
    EXPECT_TRUE(api->force_transport(link).has_value());
    auto id = api->send_message(to, std::move(content), core::MessagePriority::Medium, std::nullopt);
    api->release_transport_lock();
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
    return id.value_or("");
  }
  // The link's recorded failures over all its reported outcomes.
  float loss_rate(TransportType link) const { return api->get_transport_metrics(link)->loss_rate; }
};

RelayHost relay_host() {
  RelayHost host;
  VelkorConfig config = valid_config();
  // With BLE off, messages are left to the two links under test.
  config.ble_enabled = false;
  config.internet_enabled = true;
  config.reticulum_enabled = true;
  auto api = VelkorApi::create(std::move(config), host.clock);
  EXPECT_TRUE(api.has_value());
  host.api = std::move(*api);
  // Set before start, so that events raised while starting are recorded too.
  host.api->set_event_callback(host.events);
  EXPECT_TRUE(host.api->start().has_value());
  return host;
}

// ---- Internet bridge ----

TEST(InternetBridgeTest, StatusEdgesFlushOnceAndRaiseOneEventEach) {
  RelayHost host = relay_host();
  ASSERT_TRUE(host.api->internet_status_changed(false).has_value());  // no edge
  EXPECT_TRUE(host.events->of_type("transport_switched").empty());

  // A send the links refused waits in the retry queue for the next flush.
  host.send(TransportType::Internet, "bob", "waiting");
  ASSERT_EQ(host.api->get_retry_queue_size(), 1U);
  EXPECT_FALSE(host.api->internet_get_next_message().has_value());

  ASSERT_TRUE(host.api->internet_status_changed(true).has_value());
  EXPECT_EQ(host.api->get_retry_queue_size(), 0U);
  const auto flushed = host.api->internet_get_next_message();
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(flushed->recipient, "bob");

  // A repeated report flushes nothing.
  host.send(TransportType::Reticulum, "carol", "also waiting");
  ASSERT_EQ(host.api->get_retry_queue_size(), 1U);
  ASSERT_TRUE(host.api->internet_status_changed(true).has_value());
  EXPECT_EQ(host.api->get_retry_queue_size(), 1U);

  ASSERT_TRUE(host.api->internet_status_changed(false).has_value());
  ASSERT_TRUE(host.api->internet_status_changed(false).has_value());
  // Five status reports, down, up, up, down, down, make two edges and so two events.
  EXPECT_EQ(host.events->of_type("transport_switched"), (std::vector<std::string>{kRelayUp, kRelayDown}));
}

TEST(InternetBridgeTest, FramesWaitInTheLinkWhileTheRelayIsReportedDown) {
  RelayHost host = relay_host();
  ASSERT_TRUE(host.api->internet_status_changed(true).has_value());
  // Sent while the relay is up, so the frame is already with the link when the relay goes down.
  // Pulling then gives nothing, but the frame is kept and comes out once the relay is back.
  host.send(TransportType::Internet, "bob", "queued");
  ASSERT_TRUE(host.api->internet_status_changed(false).has_value());
  EXPECT_FALSE(host.api->internet_get_next_message().has_value());
  ASSERT_TRUE(host.api->internet_status_changed(true).has_value());
  EXPECT_TRUE(host.api->internet_get_next_message().has_value());
}

TEST(InternetBridgeTest, PulledFrameCarriesItsRoutingFields) {
  RelayHost host = relay_host();
  ASSERT_TRUE(host.api->internet_status_changed(true).has_value());
  EXPECT_FALSE(host.api->internet_get_next_message().has_value());
  const std::string reply_to = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(host.api->force_transport(TransportType::Internet).has_value());
  // The id goes in wrapped in braces and is expected back on the frame without them, so it is not
  // passed through as raw text.
  const auto id = host.api->send_message("bob", "re", core::MessagePriority::High, "{" + reply_to + "}");
  ASSERT_TRUE(id.has_value());
  const auto frame = host.api->internet_get_next_message();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->message_id, *id);
  EXPECT_EQ(frame->recipient, "bob");
  EXPECT_EQ(frame->reply_to_msg, reply_to);
  EXPECT_FALSE(frame->relay_operation.has_value());
  EXPECT_FALSE(frame->relay_payload.has_value());
  const auto decoded = core::message_from_bytes(frame->data);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->content, "re");
}

TEST(InternetBridgeTest, OnlyDeliveryFailuresAreToldToTheLink) {
  // What the host gives as the reason, whether it uses the call that takes none, and the loss rate
  // expected after that single report. The two relay_pushed reasons record no failure, leaving 0;
  // a timeout or a missing reason records one failure in one outcome, 1.0.
  struct Case {
    std::optional<std::string_view> reason;
    bool plain_form;
    float loss;
  };
  const Case cases[] = {
      {"relay_pushed", false, 0.0F}, {"relay_pushed_stored", false, 0.0F}, {"timeout", false, 1.0F},
      {std::nullopt, false, 1.0F},   {std::nullopt, true, 1.0F},
  };
  for (const Case& c : cases) {
    // A new host for each case, since outcomes add up in a link's metrics and would carry over
    // into the next rate.
    RelayHost host = relay_host();
    ASSERT_TRUE(host.api->internet_status_changed(true).has_value());
    host.send(TransportType::Internet, "bob", "hi");
    const auto frame = host.api->internet_get_next_message();
    ASSERT_TRUE(frame.has_value());
    if (c.plain_form) {
      host.api->internet_send_failed(frame->message_id);
    } else {
      host.api->internet_send_failed_with_reason(frame->message_id, c.reason);
    }
    EXPECT_EQ(host.loss_rate(TransportType::Internet), c.loss) << c.reason.value_or("(none)");
    // A pushed-on frame is still pending at the link: its confirmation counts.
    host.api->internet_confirm_sent(frame->message_id);
    // Once a failure is recorded, a late confirmation of the same frame changes nothing: a counted
    // success would make it one failure in two outcomes, 0.5, but the rate stays at 1.0.
    EXPECT_EQ(host.loss_rate(TransportType::Internet), c.loss == 0.0F ? 0.0F : 1.0F);
  }
}

TEST(InternetBridgeTest, IngressWithoutPeerDrainsAndReportsNoNeighbour) {
  RelayHost host = relay_host();
  // With no peer named, the message inside is still delivered to the host, but there is nobody to
  // announce as a neighbour. The same kind of frame with "bob" named raises that event.
  ASSERT_TRUE(host.api->internet_message_received("", frame_from("bob", "via relay")).has_value());
  EXPECT_EQ(host.events->of_type("message_received").size(), 1U);
  EXPECT_TRUE(host.events->of_type("neighbor_discovered").empty());

  ASSERT_TRUE(host.api->internet_message_received("bob", frame_from("bob", "again")).has_value());
  EXPECT_EQ(
      host.events->of_type("neighbor_discovered"),
      std::vector<std::string>{R"({"type":"neighbor_discovered","peer_id":"bob","transport":"Internet","rssi":null})"});

  // One byte more than the limit. The check covers the error kind and the prefix of its detail,
  // not the cause that follows the prefix.
  const auto refused = host.api->internet_message_received("bob", Bytes(transport::MAX_INGRESS_BYTES + 1, ' '));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VelkorError::Kind::Transport);
  EXPECT_TRUE(refused.error().detail().starts_with("Failed to process internet message: "));
}

TEST(InternetBridgeTest, PresenceReportsBecomeHostEvents) {
  RelayHost host = relay_host();
  ASSERT_TRUE(host.api->block_user("mallory").has_value());
  // Clears what came before, so the empty list below speaks for the three ignored reports alone.
  host.events->clear();
  for (const char* ignored : {"", "alice", "mallory"}) host.api->internet_peer_presence(ignored, true, std::nullopt);
  EXPECT_TRUE(host.events->events().empty());

  // The event's timestamp is taken from this clock, while last_seen_ms is the value the host
  // passed in. Without one the key is left out, not written as null.
  host.clock->set_unix_millis(1'700'000'123'456);
  host.api->internet_peer_presence("bob", true, 1'699'999'000'000);
  host.api->internet_peer_presence("bob", false, std::nullopt);
  EXPECT_EQ(
      host.events->of_type("presence_updated"),
      (std::vector<std::string>{
          R"({"type":"presence_updated","peer_id":"bob","status":"online","timestamp":1700000123456,"last_seen_ms":1699999000000,"source":"internet"})",
          R"({"type":"presence_updated","peer_id":"bob","status":"offline","timestamp":1700000123456,"source":"internet"})"}));
}

TEST(InternetBridgeTest, OnlinePresenceOffersWaitingMessagesOverTheRelay) {
  RelayHost host = relay_host();
  // The relay must come up before the send, because that edge flushes the retry queue and could
  // move the message before any presence report.
  ASSERT_TRUE(host.api->internet_status_changed(true).has_value());
  host.send(TransportType::Reticulum, "bob", "waiting");  // the gateway is down: deferred
  ASSERT_EQ(host.api->get_retry_queue_size(), 1U);
  EXPECT_FALSE(host.api->internet_get_next_message().has_value());
  // The relay was already up and the message still waited; it is the news that its recipient is
  // online that offers it to this link.
  host.api->internet_peer_presence("bob", true, std::nullopt);
  const auto sent = host.api->internet_get_next_message();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->recipient, "bob");
}

// ---- Reticulum bridge ----

TEST(ReticulumBridgeTest, StatusEdgesRaiseOneEventEach) {
  RelayHost host = relay_host();
  ASSERT_TRUE(host.api->reticulum_status_changed(false).has_value());
  EXPECT_TRUE(host.events->of_type("transport_switched").empty());
  ASSERT_TRUE(host.api->reticulum_status_changed(true).has_value());
  ASSERT_TRUE(host.api->reticulum_status_changed(true).has_value());
  ASSERT_TRUE(host.api->reticulum_status_changed(false).has_value());
  ASSERT_TRUE(host.api->reticulum_status_changed(false).has_value());
  // As on the Internet bridge, five reports with two edges among them raise two events.
  EXPECT_EQ(host.events->of_type("transport_switched"), (std::vector<std::string>{kGatewayUp, kGatewayDown}));
}

TEST(ReticulumBridgeTest, EveryFailureIsToldToTheLink) {
  // The relay_pushed reason, which spares a frame on the Internet bridge, counts as a failure
  // here, just as a missing reason does: one failure in one outcome gives 1.0.
  for (const std::optional<std::string_view> reason :
       {std::optional<std::string_view>{"relay_pushed"}, std::optional<std::string_view>{}}) {
    RelayHost host = relay_host();
    ASSERT_TRUE(host.api->reticulum_status_changed(true).has_value());
    EXPECT_FALSE(host.api->internet_get_next_message().has_value());  // the other relay link is still down
    host.send(TransportType::Reticulum, "bob", "hi");
    const auto frame = host.api->reticulum_get_next_message();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->recipient, "bob");
    EXPECT_FALSE(frame->reply_to_msg.has_value());
    if (reason) {
      host.api->reticulum_send_failed_with_reason(frame->message_id, reason);
    } else {
      host.api->reticulum_send_failed(frame->message_id);
    }
    EXPECT_EQ(host.loss_rate(TransportType::Reticulum), 1.0F);
  }
}

TEST(ReticulumBridgeTest, ConfirmedFramesCountAsSuccesses) {
  RelayHost host = relay_host();
  EXPECT_FALSE(host.api->reticulum_get_next_message().has_value());
  ASSERT_TRUE(host.api->reticulum_status_changed(true).has_value());
  host.send(TransportType::Reticulum, "bob", "hi");
  const auto frame = host.api->reticulum_get_next_message();
  ASSERT_TRUE(frame.has_value());
  host.api->reticulum_confirm_sent(frame->message_id);
  EXPECT_EQ(host.loss_rate(TransportType::Reticulum), 0.0F);
  // A missing success rate is read as 1.0, so this check fails only when a lower rate is actually
  // present.
  EXPECT_EQ(host.api->get_transport_metrics(TransportType::Reticulum)->success_rate.value_or(1.0F), 1.0F);
}

TEST(ReticulumBridgeTest, IngressAndPresence) {
  RelayHost host = relay_host();
  // Received bytes are accepted although the gateway has not been reported up on this host.
  ASSERT_TRUE(host.api->reticulum_message_received("bob", frame_from("bob", "over the gateway")).has_value());
  EXPECT_EQ(host.events->of_type("message_received").size(), 1U);
  EXPECT_EQ(host.events->of_type("neighbor_discovered"),
            std::vector<std::string>{
                R"({"type":"neighbor_discovered","peer_id":"bob","transport":"Reticulum","rssi":null})"});

  host.clock->set_unix_millis(1'700'000'000'500);
  // The empty peer raises no event, so the list below holds carol's alone.
  host.api->reticulum_peer_presence("", true, std::nullopt);
  host.api->reticulum_peer_presence("carol", true, std::nullopt);
  EXPECT_EQ(
      host.events->of_type("presence_updated"),
      std::vector<std::string>{
          R"({"type":"presence_updated","peer_id":"carol","status":"online","timestamp":1700000000500,"source":"reticulum"})"});
}

}  // namespace
}  // namespace velkor::ffi

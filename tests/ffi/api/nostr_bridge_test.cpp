// The Nostr bridge driven as a host drives it: status reports, pulls and
// their outcomes, received events and relay queries, on engines whose
// Nostr link a small relay stand-in connects (it checks every event's id
// and signature, stores them and answers "REQ" filters by "#p", "kinds",
// "since" and "limit").
#include <gtest/gtest.h>

#include <algorithm>

#include "core/message_json.h"
#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "mls/storage/test_backend.h"
#include "platform/codec/base64.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/log/log.h"
#include "platform/time/clock.h"
#include "protocol/storage/memory_state_storage.h"
#include "transport/nostr/nostr_event.h"

namespace velkor::ffi {
namespace {

namespace json = platform::json;
using testing::RecordingEventCallback;

constexpr const char* kRelaysUp =
    R"({"type":"transport_switched","from":null,"to":"Nostr","reason":"Connected to Nostr relays"})";
constexpr const char* kRelaysDown =
    R"({"type":"transport_switched","from":"Nostr","to":"None","reason":"Disconnected from Nostr relays"})";

std::int64_t integer_member(const json::Value& object, std::string_view name) {
  return *json::read_i64(*object.find(name));
}

bool has_tag(const json::Value& event, std::string_view name, std::string_view value) {
  for (const json::Value& tag : event.find("tags")->as_array()) {
    const auto& items = tag.as_array();
    if (items.size() >= 2 && items[0].as_string() == name && items[1].as_string() == value) return true;
  }
  return false;
}

// Stores what it accepts, newest per "d" for the replaceable kinds.
struct RelayStandIn {
  std::vector<json::Value> events;
  bool refuse_next = false;

  // The relay's "OK" verdict.
  bool publish(const std::string& relay_message) {
    json::Value message = *json::parse(relay_message);
    json::Value event = message.as_array()[1];
    if (std::exchange(refuse_next, false) || !transport::nostr::verify_event(event)) return false;
    events.push_back(std::move(event));
    return true;
  }

  std::vector<json::Value> matching(const std::string& request) const {
    const json::Value req = *json::parse(request);
    const json::Value& filter = req.as_array()[2];
    const std::string tag = filter.find("#p")->as_array()[0].as_string();
    std::vector<std::int64_t> kinds;
    for (const json::Value& kind : filter.find("kinds")->as_array()) kinds.push_back(*json::read_i64(kind));
    const std::int64_t since = filter.find("since") ? integer_member(filter, "since") : 0;
    std::vector<json::Value> found;
    for (const json::Value& event : events) {
      if (std::ranges::find(kinds, integer_member(event, "kind")) == kinds.end()) continue;
      if (!has_tag(event, "p", tag) || integer_member(event, "created_at") < since) continue;
      found.push_back(event);
    }
    return found;
  }
};

struct NostrHost {
  std::shared_ptr<VelkorApi> api;
  std::shared_ptr<RecordingEventCallback> events = std::make_shared<RecordingEventCallback>();
  std::string address;
  std::size_t delivered = 0;  // events of the subscription handed in so far
  std::vector<std::string> queries;

  std::size_t count(std::string_view json) const {
    const auto all = events->events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), json));
  }

  // Publishes everything the link has, reporting each verdict.
  std::size_t publish(RelayStandIn& relay) {
    std::size_t n = 0;
    while (auto event = api->nostr_get_next_message()) {
      ++n;
      if (relay.publish(event->relay_message)) {
        api->nostr_confirm_sent(event->message_id);
      } else {
        api->nostr_send_failed_with_reason(event->message_id, "blocked: relay refused it");
      }
    }
    return n;
  }

  // Hands in the subscription's events not handed in yet.
  void receive(const RelayStandIn& relay) {
    const auto subscription = api->nostr_get_subscription_filter("sub");
    ASSERT_TRUE(subscription);
    const auto found = relay.matching(*subscription);
    for (; delivered < found.size(); ++delivered) {
      const json::Value& event = found[delivered];
      const Bytes payload = *platform::codec::base64_decode(event.find("content")->as_string());
      ASSERT_TRUE(api->nostr_message_received_at(event.find("pubkey")->as_string(), payload,
                                                 static_cast<std::uint64_t>(integer_member(event, "created_at"))));
    }
  }

  // Runs every waiting query against the relay.
  void run_queries(const RelayStandIn& relay) {
    while (auto query = api->nostr_get_next_query()) {
      queries.push_back(query->filter_json);
      for (const json::Value& event : relay.matching(query->filter_json)) {
        ASSERT_TRUE(api->nostr_query_event_received(query->query_id, event.to_json()));
      }
      api->nostr_query_completed(query->query_id);
    }
  }
};

std::shared_ptr<platform::time::ManualClock> shared_clock() {
  static auto clock = std::make_shared<platform::time::ManualClock>();
  return clock;
}

NostrHost nostr_host(const std::string& user_id, bool initialise = true, bool discovery = false) {
  NostrHost host;
  VelkorConfig config = testing::valid_config();
  config.user_id = user_id;
  config.ble_enabled = false;
  config.nostr_enabled = true;
  config.nostr_send_option = true;
  config.nostr_cold_contact_enabled = true;
  config.nostr_username_discovery_enabled = discovery;
  auto api = VelkorApi::create(std::move(config), shared_clock());
  EXPECT_TRUE(api.has_value());
  host.api = std::move(*api);
  host.api->set_event_callback(host.events);
  if (initialise) {
    EXPECT_TRUE(host.api
                    ->initialize_mls(std::make_shared<mls::testing::TestBackend>(),
                                     std::make_shared<protocol::testing::MemoryStateStorage>())
                    .has_value());
    host.address = host.api->local_address().value_or("");
    EXPECT_TRUE(host.api->start().has_value());
  }
  return host;
}

TEST(NostrBridgeTest, BeforeMlsInitialisationThereIsNoLink) {
  NostrHost host = nostr_host("alice", false);
  EXPECT_FALSE(host.api->nostr_get_public_key());
  EXPECT_FALSE(host.api->nostr_get_subscription_filter("sub"));
  EXPECT_FALSE(host.api->nostr_get_next_query());
  ASSERT_TRUE(host.api->nostr_status_changed(true));
  EXPECT_EQ(host.count(kRelaysUp), 1U);
  EXPECT_FALSE(host.api->nostr_get_next_message());
  host.api->nostr_confirm_sent("x");
  host.api->nostr_send_failed("x");
  host.api->nostr_query_completed("x");
  EXPECT_TRUE(host.api->nostr_query_event_received("x", "{}"));
  EXPECT_TRUE(host.api->nostr_message_received_at("ab", Bytes{'{'}, 5));
}

TEST(NostrBridgeTest, AfterInitialisationTheLinkAnswers) {
  NostrHost host = nostr_host("alice");
  const auto key = host.api->nostr_get_public_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64U);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto filter = host.api->nostr_get_subscription_filter("a");
  ASSERT_TRUE(filter);
  const std::int64_t since = static_cast<std::int64_t>(shared_clock()->now_unix_secs()) - 86400;
  EXPECT_TRUE(filter->starts_with(R"(["REQ","a",{"#p":[")"));
  EXPECT_TRUE(filter->ends_with(R"("],"kinds":[4,1059],"limit":500,"since":)" + std::to_string(since) + "}]"));
}

TEST(NostrBridgeTest, StatusReportsRaiseAnEventEachAndFlushOnce) {
  NostrHost host = nostr_host("alice");
  NostrHost peer = nostr_host("bob");
  // Queued while the host says the relays are down: nothing is pulled.
  ASSERT_TRUE(host.api->send_message(peer.address, "early", core::MessagePriority::Medium, std::nullopt));
  EXPECT_FALSE(host.api->nostr_get_next_message());
  ASSERT_TRUE(host.api->nostr_status_changed(true));
  ASSERT_TRUE(host.api->nostr_status_changed(true));
  EXPECT_EQ(host.count(kRelaysUp), 2U);
  RelayStandIn relay;
  EXPECT_EQ(host.publish(relay), 1U);  // flushed once: one frame
  ASSERT_TRUE(host.api->nostr_status_changed(false));
  ASSERT_TRUE(host.api->nostr_status_changed(false));
  EXPECT_EQ(host.count(kRelaysDown), 2U);
}

TEST(NostrBridgeTest, TwoEnginesExchangeThroughTheRelay) {
  NostrHost alice = nostr_host("alice");
  NostrHost bob = nostr_host("bob");
  ASSERT_TRUE(alice.api->nostr_status_changed(true));
  ASSERT_TRUE(bob.api->nostr_status_changed(true));
  RelayStandIn relay;

  ASSERT_TRUE(alice.api->send_message(bob.address, "hello bob", core::MessagePriority::Medium, std::nullopt));
  EXPECT_GE(alice.publish(relay), 1U);
  for (const json::Value& event : relay.events) EXPECT_EQ(integer_member(event, "kind"), 1059);
  // The frame went out on the bootstrap leg, with one key-package look-up.
  alice.run_queries(relay);
  ASSERT_EQ(alice.queries.size(), 1U);
  EXPECT_NE(alice.queries[0].find(R"("kinds":[30443],"limit":5)"), std::string::npos);

  platform::log::ScopedCapture logs;
  bob.receive(relay);
  EXPECT_FALSE(bob.events->of_type("message_received").empty());
  std::size_t bootstrap = 0;
  for (const auto& r : logs.sink().records()) bootstrap += r.message == "Unsealed a bootstrap-leg Nostr frame";
  EXPECT_EQ(bootstrap, 1U);
  // The unsigned frame named its sender but proved nothing: no neighbour.
  EXPECT_TRUE(bob.events->of_type("neighbor_discovered").empty());

  // Bob's watermark now starts his subscription an hour before the event.
  const auto filter = bob.api->nostr_get_subscription_filter("sub");
  const std::int64_t created = integer_member(relay.events.front(), "created_at");
  EXPECT_TRUE(filter->ends_with("\"since\":" + std::to_string(created - 3900) + "}]"));
}

TEST(NostrBridgeTest, RefusedAndLostPublicationsSettleTheCounts) {
  NostrHost alice = nostr_host("alice");
  NostrHost bob = nostr_host("bob");
  ASSERT_TRUE(alice.api->nostr_status_changed(true));
  RelayStandIn relay;
  auto success_rate = [&] {
    return alice.api->get_transport_metrics(protocol::TransportType::Nostr)->success_rate.value_or(-1.0F);
  };
  ASSERT_TRUE(alice.api->send_message(bob.address, "one", core::MessagePriority::Medium, std::nullopt));
  EXPECT_EQ(alice.publish(relay), 1U);
  EXPECT_FLOAT_EQ(success_rate(), 1.0F);
  relay.refuse_next = true;
  ASSERT_TRUE(alice.api->send_message(bob.address, "two", core::MessagePriority::Medium, std::nullopt));
  EXPECT_EQ(alice.publish(relay), 1U);
  EXPECT_FLOAT_EQ(success_rate(), 0.5F);

  // Pulled, then the connection drops before the relay answers.
  ASSERT_TRUE(alice.api->send_message(bob.address, "three", core::MessagePriority::Medium, std::nullopt));
  ASSERT_TRUE(alice.api->nostr_get_next_message());
  ASSERT_TRUE(alice.api->nostr_status_changed(false));
  EXPECT_NEAR(success_rate(), 1.0F / 3.0F, 1e-6);
}

TEST(NostrBridgeTest, ADirectoryLookupFindsTheClaimThroughTheRelay) {
  NostrHost bob = nostr_host("bob", true, true);
  NostrHost alice = nostr_host("alice", true, true);
  ASSERT_TRUE(bob.api->nostr_status_changed(true));
  ASSERT_TRUE(alice.api->nostr_status_changed(true));
  RelayStandIn relay;
  ASSERT_TRUE(bob.api->process());
  EXPECT_EQ(bob.publish(relay), 6U);  // five key-package slots and the claim

  const auto refused = alice.api->resolve_username("vel1qysluvwl5922yctzd0u9gpr06gn3k7ldfvs0xn4g");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VelkorError::Kind::InvalidArgument);
  ASSERT_EQ(alice.api->resolve_username("Bob"), true);
  ASSERT_EQ(alice.api->resolve_username("bob"), false);
  alice.run_queries(relay);
  const auto answers = alice.events->of_type("username_resolved");
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_NE(answers[0].find(R"("username":"bob","claims":[{"address":")" + bob.address + "\""), std::string::npos)
      << answers[0];
  EXPECT_TRUE(answers[0].ends_with(R"("rejected":0,"truncated":0})")) << answers[0];
}

TEST(NostrBridgeTest, TheInboundRoad) {
  NostrHost host = nostr_host("alice");
  const std::int64_t now = static_cast<std::int64_t>(shared_clock()->now_unix_secs());
  platform::log::ScopedCapture logs;
  // Undecodable: processed, watermark unchanged, the warning.
  ASSERT_TRUE(host.api->nostr_message_received_at(std::string(64, 'a'), Bytes{'x'}, static_cast<std::uint64_t>(now)));
  std::size_t warned = 0;
  for (const auto& r : logs.sink().records()) warned += r.message == "Undecodable Nostr frame; skipping neighbor discovery";
  EXPECT_EQ(warned, 1U);
  EXPECT_TRUE(host.api->nostr_get_subscription_filter("s")->ends_with(std::to_string(now - 86400) + "}]"));
  // A created_at past the signed 64-bit range never moves the mark.
  core::Message message;
  message.id.bytes[6] = 0x40;
  message.id.bytes[8] = 0x80;
  message.sender = "bob";
  message.recipient = host.address;
  message.app_id = "chat";
  message.content = "hi";
  const Bytes frame = *core::message_to_json(message);
  ASSERT_TRUE(host.api->nostr_message_received_at(std::string(64, 'a'), frame, std::uint64_t{1} << 63));
  EXPECT_TRUE(host.api->nostr_get_subscription_filter("s")->ends_with(std::to_string(now - 86400) + "}]"));
  // The same frame with its time moves it.
  message.id.bytes[0] = 1;
  ASSERT_TRUE(host.api->nostr_message_received_at(std::string(64, 'a'), *core::message_to_json(message),
                                                  static_cast<std::uint64_t>(now)));
  EXPECT_TRUE(host.api->nostr_get_subscription_filter("s")->ends_with(std::to_string(now - 3900) + "}]"));
}

}  // namespace
}  // namespace velkor::ffi

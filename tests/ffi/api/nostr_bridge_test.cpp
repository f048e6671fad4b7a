// The Nostr bridge driven as a host drives it: status reports, pulls and
// their outcomes, received events and relay queries, on engines whose
// Nostr link a small relay stand-in connects.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/message_json.h"
#include "ffi/api/velkor_api.h"
#include "nostr_relay_stand_in.h"
#include "platform/codec/base64.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/log/log.h"
#include "platform/time/clock.h"

namespace velkor::ffi {
namespace {

namespace json = platform::json;
using testing::integer_member;
using testing::nostr_host;
using testing::NostrHost;
using testing::RelayStandIn;

constexpr const char* kRelaysUp =
    R"({"type":"transport_switched","from":null,"to":"Nostr","reason":"Connected to Nostr relays"})";
constexpr const char* kRelaysDown =
    R"({"type":"transport_switched","from":"Nostr","to":"None","reason":"Disconnected from Nostr relays"})";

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
  const std::int64_t since = static_cast<std::int64_t>(testing::nostr_host_clock()->now_unix_secs()) - 86400;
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
  for (const json::Value& event : relay.events()) EXPECT_EQ(integer_member(event, "kind"), 1059);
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
  const std::int64_t created = integer_member(relay.events().front(), "created_at");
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

// A text whose relay message would exceed the relay limit is refused at the
// send when Nostr is the only link. A plain frame is dated at the pull, so
// one just over the limit passes the send: it fails at once at the pull with
// message_failed, and the frame behind it still goes out and arrives.
TEST(NostrBridgeTest, ATextOverTheRelayLimitIsRefusedOrFailsAtOnceAndHoldsUpNothing) {
  NostrHost bob = nostr_host("bob");
  ASSERT_TRUE(bob.api->nostr_status_changed(true));
  RelayStandIn relay;
  {
    NostrHost alice = nostr_host("alice");
    ASSERT_TRUE(alice.api->nostr_status_changed(true));
    auto refused = alice.api->send_message(bob.address, std::string(50'000, 'x'), core::MessagePriority::Medium,
                                           std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("exceeds limit of 65536 bytes"), std::string::npos)
        << refused.error().display();
    EXPECT_TRUE(alice.events->of_type("message_deferred").empty());
  }

  VelkorConfig plain = testing::nostr_config("carol");
  plain.nostr_send_option = false;
  plain.nostr_cold_contact_enabled = false;
  NostrHost carol = nostr_host(std::move(plain));
  ASSERT_TRUE(carol.api->nostr_status_changed(true));
  // A one-byte text shows the frame's fixed part; base64 of m bytes takes
  // 4 * ceil(m / 3) characters.
  ASSERT_TRUE(carol.api->send_message(bob.address, "p", core::MessagePriority::Medium, std::nullopt));
  const auto probe = carol.api->nostr_get_next_message();
  ASSERT_TRUE(probe);
  ASSERT_TRUE(relay.publish(probe->relay_message));
  carol.api->nostr_confirm_sent(probe->message_id);
  const std::string content = json::parse(probe->relay_message)->as_array()[1].find("content")->as_string();
  const std::size_t fixed = probe->relay_message.size() - content.size();
  const std::size_t payload = platform::codec::base64_decode(content)->size();
  const std::size_t quads = (65536 - fixed) / 4 + 1;  // the fewest over the limit
  const std::string big(3 * quads - 2 - (payload - 1), 'x');

  const auto big_id = carol.api->send_message(bob.address, big, core::MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(big_id) << big_id.error().display();
  const auto small_id = carol.api->send_message(bob.address, "behind it", core::MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(small_id);
  EXPECT_EQ(carol.publish(relay), 1U);
  const auto failed = carol.events->of_type("message_failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_NE(failed[0].find(*big_id), std::string::npos);
  EXPECT_NE(failed[0].find("Message too large: " + std::to_string(fixed + 4 * quads) +
                           " bytes exceeds limit of 65536 bytes"),
            std::string::npos)
      << failed[0];
  bob.receive(relay);
  const auto received = bob.events->of_type("message_received");
  EXPECT_EQ(std::ranges::count_if(received, [](const std::string& e) { return e.contains("behind it"); }), 1);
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
  const std::int64_t now = static_cast<std::int64_t>(testing::nostr_host_clock()->now_unix_secs());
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

#include <gtest/gtest.h>

#include <algorithm>

#include "host_mesh.h"

namespace velkor::ffi {
namespace {

using testing::HostMesh;
using testing::HostNode;
using testing::kBleOnly;
using testing::mentions;
using protocol::TransportType;

std::size_t count_of(const std::vector<std::string>& types, std::string_view type) {
  return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
}

// The contents of the messages the host received, in order of arrival.
std::vector<std::string> received_contents(const HostNode& node) {
  constexpr std::string_view kContentKey = R"("content":")";
  std::vector<std::string> contents;
  for (const std::string& event : node.events_of("message_received")) {
    const std::size_t start = event.find(kContentKey) + kContentKey.size();
    contents.push_back(event.substr(start, event.find('"', start) - start));
  }
  return contents;
}

std::string send_text(HostNode& from, std::string_view to, std::string content) {
  auto id = from.api->send_message(to, std::move(content), core::MessagePriority::Medium, std::nullopt);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
  return id.value_or("");
}

// Sends over the one link the host forces.
std::string send_over(HostNode& from, TransportType link, std::string_view to, std::string content) {
  EXPECT_TRUE(from.api->force_transport(link).has_value());
  auto id = from.api->send_message(to, std::move(content), core::MessagePriority::Medium, std::nullopt);
  from.api->release_transport_lock();
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
  return id.value_or("");
}

TEST(HostMeshTest, ThreeEnginesExchangeMessagesOverEveryHostDrivenLink) {
  HostMesh mesh;
  HostNode& alice = mesh.add_node("alice");
  HostNode& bob = mesh.add_node("bob");
  HostNode& carol = mesh.add_node("carol");
  mesh.link_ble("alice", "bob", -55);
  mesh.link_wifi("bob", "carol");

  const std::string long_text(900, 'x');  // several fragments at the default MTU
  const std::string over_ble = send_over(alice, TransportType::Ble, "bob", long_text);
  const std::string over_wifi = send_over(bob, TransportType::WifiDirect, "carol", "hello carol");
  const std::string over_relay = send_over(carol, TransportType::Internet, "alice", "hello alice");
  mesh.settle();

  EXPECT_GE(mesh.ble_fragments_moved(), 5U);
  EXPECT_GE(mesh.wifi_messages_moved(), 1U);
  EXPECT_GE(mesh.relay_frames_moved(), 1U);

  // Each message arrives once, and each sender learns it was delivered.
  const std::vector<std::pair<HostNode*, std::string>> received = {
      {&bob, over_ble}, {&carol, over_wifi}, {&alice, over_relay}};
  for (const auto& [receiver, id] : received) {
    const auto arrivals = receiver->events_of("message_received");
    EXPECT_EQ(std::count_if(arrivals.begin(), arrivals.end(),
                            [&](const std::string& e) { return e.find(id) != std::string::npos; }),
              1)
        << receiver->user_id;
  }
  const std::vector<std::pair<HostNode*, std::string>> sent = {
      {&alice, over_ble}, {&bob, over_wifi}, {&carol, over_relay}};
  for (const auto& [sender, id] : sent) {
    EXPECT_TRUE(mentions(sender->events_of("message_delivered"), id)) << sender->user_id;
  }
  EXPECT_TRUE(mentions(bob.events_of("message_received"), long_text));
  EXPECT_TRUE(mentions(alice.events_of("message_received"), "hello alice"));

  // What each host saw of its neighbours and links.
  EXPECT_TRUE(mentions(alice.events_of("neighbor_discovered"), R"("peer_id":"bob","transport":"BLE","rssi":-55)"));
  EXPECT_TRUE(mentions(carol.events_of("neighbor_discovered"), R"("peer_id":"bob","transport":"WiFiDirect")"));
  EXPECT_TRUE(mentions(alice.events_of("neighbor_discovered"), R"("peer_id":"carol","transport":"Internet")"));
  for (HostNode* host : {&alice, &bob, &carol}) {
    const auto switches = host->events_of("transport_switched");
    EXPECT_EQ(
        count_of(switches,
                 R"({"type":"transport_switched","from":null,"to":"Internet","reason":"Connected to relay server"})"),
        1U);
    const std::size_t wifi_up = count_of(
        switches,
        R"({"type":"transport_switched","from":null,"to":"WiFiDirect","reason":"Connected to a Wi-Fi Direct peer"})");
    EXPECT_EQ(wifi_up, host == &alice ? 0U : 1U) << host->user_id;
  }
  EXPECT_TRUE(alice.events_of("neighbor_lost").empty());
}

// BLE cuts a message into at most 512 frames: a text that needs more at
// the peer's frame size fails at once with its reason and never holds up
// the messages queued behind it; a send no link can carry is refused.
TEST(HostMeshTest, ATextBeyondTheBleFrameBudgetFailsAtOnceAndHoldsUpNothing) {
  HostMesh mesh;
  HostNode& alice = mesh.add_node("alice");
  HostNode& bob = mesh.add_node("bob");
  mesh.link_ble("alice", "bob");
  const std::string big(100'000, 'x');  // fits 512-byte frames (238,592 bytes), not 185-byte ones (71,168)

  // Queued while bob's frames were large; bob then falls back to 185.
  ASSERT_TRUE(alice.api->ble_set_peer_mtu("bob", 512).has_value());
  const std::string big_id = send_over(alice, TransportType::Ble, "bob", big);
  ASSERT_TRUE(alice.api->ble_clear_peer_mtu("bob").has_value());
  const std::string small_id = send_over(alice, TransportType::Ble, "bob", "behind it");
  mesh.settle();
  const auto failed = alice.events_of("message_failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(mentions(failed, big_id));
  EXPECT_TRUE(mentions(failed, "Message would require too many BLE fragments"));
  EXPECT_TRUE(mentions(bob.events_of("message_received"), "behind it"));
  EXPECT_TRUE(mentions(alice.events_of("message_delivered"), small_id));
  EXPECT_FALSE(mentions(alice.events_of("message_delivered"), big_id));

  // Sent now, with 185-byte frames: refused when BLE is the only link it
  // may take, carried by the relay otherwise.
  ASSERT_TRUE(alice.api->force_transport(TransportType::Ble).has_value());
  auto forced = alice.api->send_message("bob", big, core::MessagePriority::Medium, std::nullopt);
  alice.api->release_transport_lock();
  ASSERT_FALSE(forced.has_value());
  EXPECT_NE(forced.error().display().find("Message too large: 100"), std::string::npos) << forced.error().display();
  EXPECT_NE(forced.error().display().find("exceeds limit of 71168 bytes"), std::string::npos);
  ASSERT_TRUE(alice.api->wifi_direct_status_changed(false).has_value());
  ASSERT_TRUE(alice.api->internet_status_changed(false).has_value());
  EXPECT_FALSE(alice.api->send_message("bob", big, core::MessagePriority::Medium, std::nullopt).has_value());
  EXPECT_TRUE(alice.events_of("message_deferred").empty());
  ASSERT_TRUE(alice.api->internet_status_changed(true).has_value());
  auto carried = alice.api->send_message("bob", big, core::MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(carried.has_value()) << carried.error().display();
  mesh.settle();
  EXPECT_TRUE(mentions(alice.events_of("message_delivered"), *carried));
  EXPECT_EQ(alice.events_of("message_failed").size(), 1U);
}

// BLE is alice's only link and bob is away. A text beyond what even
// 512-byte frames carry is refused at send. Texts that need larger frames
// than bob's wait, and fail at once when bob comes back with 185-byte
// frames: the 20 the flush on his return offers, and the one past those
// when the retry pass comes to it; the text sent behind them arrives.
TEST(HostMeshTest, TextsTooLargeForTheOnlyLinkToAnAbsentPeerFailAtOnceWhenItComesBack) {
  HostMesh mesh;
  HostNode& alice = mesh.add_node("alice", kBleOnly);
  HostNode& bob = mesh.add_node("bob");

  auto refused = alice.api->send_message("bob", std::string(250'000, 'x'), core::MessagePriority::Medium, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("Message too large: 250"), std::string::npos) << refused.error().display();
  EXPECT_NE(refused.error().display().find("exceeds limit of 238592 bytes"), std::string::npos);
  EXPECT_TRUE(alice.events_of("message_deferred").empty());

  constexpr std::size_t kTooLarge = 21;
  std::vector<std::string> too_large;
  for (std::size_t i = 0; i < kTooLarge; ++i) too_large.push_back(send_text(alice, "bob", std::string(100'000, 'x')));
  const std::string behind = send_text(alice, "bob", "behind them");
  EXPECT_EQ(alice.events_of("message_deferred").size(), kTooLarge + 1);

  mesh.link_ble("alice", "bob");
  mesh.settle();
  EXPECT_EQ(alice.events_of("message_failed").size(), 20U);
  mesh.clock().advance_millis(1'000);
  ASSERT_TRUE(alice.api->process().has_value());
  mesh.settle();
  const auto failed = alice.events_of("message_failed");
  ASSERT_EQ(failed.size(), kTooLarge);
  for (const std::string& id : too_large) EXPECT_TRUE(mentions(failed, id)) << id;
  EXPECT_TRUE(mentions(failed, "exceeds limit of 71168 bytes"));
  EXPECT_TRUE(alice.events_of("message_retrying").empty());
  EXPECT_EQ(received_contents(bob), std::vector<std::string>{"behind them"});
  EXPECT_TRUE(mentions(alice.events_of("message_delivered"), behind));
}

// Texts queued while their peer is away go out in the order they were
// sent when it comes back, also when the sender restarted meanwhile; more
// than a flush sends at once, so the retry pass sends the rest after them.
TEST(HostMeshTest, TextsQueuedWhileThePeerIsAwayArriveInTheOrderTheyWereSent) {
  for (const bool restart : {false, true}) {
    HostMesh mesh;
    HostNode& alice = mesh.add_stored_node(kBleOnly);
    HostNode& bob = mesh.add_node("bob");
    std::vector<std::string> sent;
    for (int i = 0; i < 25; ++i) {
      sent.push_back("text " + std::to_string(i));
      send_text(alice, "bob", sent.back());
    }
    EXPECT_EQ(alice.events_of("message_deferred").size(), sent.size());
    if (restart) mesh.restart(alice.user_id);
    mesh.link_ble(alice.user_id, "bob");
    mesh.settle();
    // Those past the 20 the flush on bob's return sent wait for their retry.
    mesh.clock().advance_secs(1);
    ASSERT_TRUE(alice.api->process().has_value());
    mesh.settle();
    EXPECT_EQ(received_contents(bob), sent) << (restart ? "after a restart" : "");
  }
}

// Texts sent over minutes while the peer is away wait with back-offs that
// grow with their age; when it comes back they all reach it within seconds,
// one batch per tick, in the order they were sent.
TEST(HostMeshTest, TextsSentOverMinutesReachAReturningPeerWithinSecondsInOrder) {
  HostMesh mesh;
  HostNode& alice = mesh.add_node("alice", kBleOnly);
  HostNode& bob = mesh.add_node("bob");
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("text " + std::to_string(i));
    send_text(alice, "bob", sent.back());
    mesh.clock().advance_secs(5);
    ASSERT_TRUE(alice.api->process().has_value());
  }
  mesh.link_ble("alice", "bob");
  mesh.settle();
  for (int tick = 0; tick < 3; ++tick) {
    mesh.clock().advance_secs(1);
    ASSERT_TRUE(alice.api->process().has_value());
    mesh.settle();
  }
  EXPECT_EQ(received_contents(bob), sent);
}

TEST(HostMeshTest, EventsOfOneHostComeInTheOrderTheyHappened) {
  HostMesh mesh;
  HostNode& alice = mesh.add_node("alice");
  mesh.add_node("bob");
  mesh.link_ble("alice", "bob");
  const std::string id = send_over(alice, TransportType::Ble, "bob", "ping");
  mesh.settle();
  std::vector<std::string> types = alice.event_types();
  // Only the kinds this exchange is about, in order.
  std::erase_if(types, [](const std::string& t) {
    return t != "transport_switched" && t != "neighbor_discovered" && t != "message_sent" && t != "message_delivered";
  });
  // The relay coming up, bob in range, the engine's first choice of a link,
  // the send and its acknowledgement.
  EXPECT_EQ(types, (std::vector<std::string>{"transport_switched", "neighbor_discovered", "transport_switched",
                                             "message_sent", "message_delivered"}));
  EXPECT_TRUE(mentions(alice.events_of("message_delivered"), id));
}

}  // namespace
}  // namespace velkor::ffi

/*
 * Plays the host's radio layer against a started engine: it reports peers, radio states, fragments
 * and whole messages for BLE and Wi-Fi Direct, then checks the JSON events and counters that
 * result. The two radios share one notion of a neighbour, so a peer that drops off one is
 * announced lost only if the other does not reach it either. That is why many cases set up both
 * before taking one away. Events pile up in the recorder in the order raised, so a test either
 * clears it before the step it judges or counts on from a running total.
 */
#include <gtest/gtest.h>

#include "ffi/api/velkor_api.h"
#include "fixtures.h"
#include "transport/transport_error.h"

namespace velkor::ffi {
namespace {

using testing::frame_from;
using testing::logged;
using testing::RecordingEventCallback;
using testing::valid_config;
using protocol::TransportType;

// Pairs an engine with the recorder its events go to. Both are held by shared pointer, so
// returning the struct by value leaves the engine and the test looking at the same recorder.
struct MeshHost {
  std::shared_ptr<VelkorApi> api;
  std::shared_ptr<RecordingEventCallback> events = std::make_shared<RecordingEventCallback>();

  std::size_t count(std::string_view type) const { return events->of_type(type).size(); }
};

// Builds and starts an engine with the chosen links switched on. The manual clock is handed over
// without keeping a handle, so no test here can advance it, and what a test sees follows from its
// calls rather than from time passing.
MeshHost mesh_host(bool ble = true, bool wifi_direct = true) {
  VelkorConfig config = valid_config();
  config.ble_enabled = ble;
  config.wifi_direct_enabled = wifi_direct;
  auto api = VelkorApi::create(std::move(config), std::make_shared<platform::time::ManualClock>());
  EXPECT_TRUE(api.has_value());
  MeshHost host{.api = std::move(*api)};
  // Set before the start, so that anything raised while starting is recorded too. Tests that
  // compare the whole event list clear it first for that reason.
  host.api->set_event_callback(host.events);
  EXPECT_TRUE(host.api->start().has_value());
  return host;
}

// ---- Neighbour step ----

TEST(NeighbourReportTest, BlockedAndEmptyPeersRaiseNothing) {
  MeshHost host = mesh_host();
  ASSERT_TRUE(host.api->block_user("mallory").has_value());
  // A blocked or an empty peer id is ignored with success, not an error, so the missing event is
  // the only sign the caller gets.
  ASSERT_TRUE(host.api->report_neighbor("mallory", "Internet", std::nullopt).has_value());
  ASSERT_TRUE(host.api->report_neighbor("", "BLE", -40).has_value());
  EXPECT_EQ(host.count("neighbor_discovered"), 0U);

  // The control case: an ordinary peer does raise the event, and an absent signal strength is
  // written as null.
  ASSERT_TRUE(host.api->report_neighbor("bob", "Reticulum", std::nullopt).has_value());
  EXPECT_EQ(host.events->of_type("neighbor_discovered"),
            std::vector<std::string>{
                R"({"type":"neighbor_discovered","peer_id":"bob","transport":"Reticulum","rssi":null})"});
}

// ---- BLE bridge ----

TEST(BleBridgeTest, RepeatedDiscoveryKeepsOnePeerWithTheLatestSignal) {
  MeshHost host = mesh_host();
  ASSERT_TRUE(host.api->ble_peer_discovered("bob", -70).has_value());
  ASSERT_TRUE(host.api->ble_peer_discovered("bob", -42).has_value());
  // Two reports of one id count as one peer, yet each report raises its own event, which is how
  // the host hears the change from -70 to -42.
  EXPECT_EQ(host.api->ble_get_peer_count(), 1U);
  const auto discovered = host.events->of_type("neighbor_discovered");
  ASSERT_EQ(discovered.size(), 2U);
  EXPECT_EQ(discovered[1], R"({"type":"neighbor_discovered","peer_id":"bob","transport":"BLE","rssi":-42})");
}

// One host runs all the rows in order, so each row depends on the ones before it: bob's second row
// raises nothing because his first already removed him.
TEST(BleBridgeTest, LostReportsRaiseNeighbourLostOnlyForKnownPeersNotOnWifiDirect) {
  MeshHost host = mesh_host();
  ASSERT_TRUE(host.api->wifi_direct_status_changed(true).has_value());
  ASSERT_TRUE(host.api->ble_peer_discovered("bob", -50).has_value());
  ASSERT_TRUE(host.api->ble_peer_discovered("carol", -50).has_value());
  ASSERT_TRUE(host.api->wifi_direct_peer_connected("carol").has_value());

  struct Case {
    const char* peer;
    std::size_t lost_events;
  };
  const Case cases[] = {
      {"dave", 0},   // never reported
      {"carol", 0},  // still a Wi-Fi Direct neighbour
      {"bob", 1},
      {"bob", 0},  // a second report
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(host.api->ble_peer_lost(c.peer).has_value());
    // A running total, since the recorder is not cleared between rows: it goes 0, 0, 1, 1.
    expected += c.lost_events;
    EXPECT_EQ(host.count("neighbor_lost"), expected) << c.peer;
  }
  // Carol is gone from the BLE peers as well, although her loss raised no event: being reachable
  // over Wi-Fi Direct holds back the event, not the removal.
  EXPECT_EQ(host.api->ble_get_peer_count(), 0U);
}

TEST(BleBridgeTest, RadioOffLosesEveryPeerNotReachedOverWifiDirect) {
  MeshHost host = mesh_host();
  ASSERT_TRUE(host.api->wifi_direct_status_changed(true).has_value());
  for (const char* peer : {"bob", "carol", "dave"}) ASSERT_TRUE(host.api->ble_peer_discovered(peer, -60).has_value());
  ASSERT_TRUE(host.api->wifi_direct_peer_connected("carol").has_value());
  ASSERT_EQ(host.api->ble_get_peer_count(), 3U);

  ASSERT_TRUE(host.api->ble_status_changed(false).has_value());
  // Carol is missing because Wi-Fi Direct still reaches her. The comparison also fixes the order,
  // bob before dave.
  EXPECT_EQ(host.events->of_type("neighbor_lost"),
            (std::vector<std::string>{R"({"type":"neighbor_lost","peer_id":"bob"})",
                                      R"({"type":"neighbor_lost","peer_id":"dave"})"}));
  EXPECT_EQ(host.api->ble_get_peer_count(), 0U);

  host.events->clear();
  // Switching the radio on again brings no peer back; each has to be discovered anew.
  ASSERT_TRUE(host.api->ble_status_changed(true).has_value());
  EXPECT_TRUE(host.events->events().empty());
  EXPECT_EQ(host.api->ble_get_peer_count(), 0U);
}

TEST(BleBridgeTest, WithoutABleLinkEveryMethodDoesWhatItCan) {
  MeshHost host = mesh_host(/*ble=*/false);
  // Opened after the host has started, so the counts below cover only lines logged from here on.
  platform::log::ScopedCapture capture;
  EXPECT_TRUE(host.api->ble_set_peer_mtu("bob", 300).has_value());
  EXPECT_TRUE(host.api->ble_clear_peer_mtu("bob").has_value());
  EXPECT_EQ(logged(capture.sink(), "ble_set_peer_mtu: BLE transport not registered; ignoring"), 1U);
  EXPECT_EQ(logged(capture.sink(), "ble_clear_peer_mtu: BLE transport not registered; ignoring"), 1U);
  EXPECT_TRUE(host.api->ble_fragment_received("bob", Bytes{1, 2, 3}).has_value());
  EXPECT_FALSE(host.api->ble_get_next_fragment().has_value());
  EXPECT_EQ(host.api->ble_undersized_mtu_reports(), 0U);
  EXPECT_EQ(host.api->ble_fragment_fallback_count(), 0U);
  EXPECT_EQ(host.api->ble_recipient_not_among_peers_count(), 0U);
  // Peer tracking and the neighbour event do not need the link, so discovery works here as usual.
  ASSERT_TRUE(host.api->ble_peer_discovered("bob", -30).has_value());
  EXPECT_EQ(host.api->ble_get_peer_count(), 1U);
  EXPECT_EQ(host.count("neighbor_discovered"), 1U);
}

TEST(BleBridgeTest, AFragmentThatCompletesNothingStillSucceeds) {
  MeshHost host = mesh_host();
  EXPECT_TRUE(host.api->ble_fragment_received("bob", Bytes{0xFF}).has_value());
  EXPECT_TRUE(host.api->ble_fragment_received("", Bytes{}).has_value());
  EXPECT_EQ(host.count("message_received"), 0U);
}

TEST(BleBridgeTest, PullingFragmentsMarksTheRadioWorking) {
  MeshHost host = mesh_host(/*ble=*/true, /*wifi_direct=*/false);
  ASSERT_TRUE(host.api->ble_status_changed(false).has_value());
  // Discovering a peer does not make the radio available again, as the refused send below shows.
  ASSERT_TRUE(host.api->ble_peer_discovered("bob", -50).has_value());
  // The unavailable radio refuses the send: it waits for a retry.
  ASSERT_TRUE(host.api->force_transport(TransportType::Ble).has_value());
  // The send succeeds although the radio refuses it: success means the text was taken, and the
  // retry queue shows it is still waiting.
  ASSERT_TRUE(host.api->send_message("bob", "hi", core::MessagePriority::Medium, std::nullopt).has_value());
  EXPECT_EQ(host.api->get_retry_queue_size(), 1U);
  // A pull, even of nothing, makes the link available again.
  EXPECT_FALSE(host.api->ble_get_next_fragment().has_value());
  ASSERT_TRUE(host.api->send_message("bob", "again", core::MessagePriority::Medium, std::nullopt).has_value());
  const auto fragment = host.api->ble_get_next_fragment();
  ASSERT_TRUE(fragment.has_value());
  EXPECT_EQ(fragment->peer, "bob");
}

TEST(BleBridgeTest, ReturningAFragmentDoesNothing) {
  MeshHost host = mesh_host();
  host.events->clear();
  host.api->ble_return_fragment();
  EXPECT_TRUE(host.events->events().empty());
}

// ---- Wi-Fi Direct bridge ----

TEST(WifiDirectBridgeTest, PeerChangesRaiseTransitionsAndNeighbourEvents) {
  MeshHost host = mesh_host();
  ASSERT_TRUE(host.api->wifi_direct_status_changed(true).has_value());
  ASSERT_TRUE(host.api->wifi_direct_peer_connected("bob").has_value());
  ASSERT_TRUE(host.api->wifi_direct_peer_connected("carol").has_value());
  // Two connections give one transition, raised when the first peer connects; the second adds only
  // a neighbour event.
  EXPECT_EQ(
      host.events->of_type("transport_switched"),
      std::vector<std::string>{
          R"({"type":"transport_switched","from":null,"to":"WiFiDirect","reason":"Connected to a Wi-Fi Direct peer"})"});
  EXPECT_EQ(host.events->of_type("neighbor_discovered"),
            (std::vector<std::string>{
                R"({"type":"neighbor_discovered","peer_id":"bob","transport":"WiFiDirect","rssi":null})",
                R"({"type":"neighbor_discovered","peer_id":"carol","transport":"WiFiDirect","rssi":null})"}));

  host.events->clear();
  ASSERT_TRUE(host.api->wifi_direct_peer_disconnected("dave").has_value());  // never connected
  ASSERT_TRUE(host.api->wifi_direct_peer_disconnected("bob").has_value());
  ASSERT_TRUE(host.api->ble_peer_discovered("carol", -50).has_value());
  // Drops whatever the steps above raised, so that only carol's disconnect is judged.
  host.events->clear();
  ASSERT_TRUE(host.api->wifi_direct_peer_disconnected("carol").has_value());  // last peer, still on BLE
  // Comparing every event, not one type, also proves that no neighbor_lost was raised for carol,
  // whom BLE still reaches.
  EXPECT_EQ(
      host.events->events(),
      std::vector<std::string>{
          R"({"type":"transport_switched","from":"WiFiDirect","to":"None","reason":"No Wi-Fi Direct peer is connected"})"});
}

TEST(WifiDirectBridgeTest, GoingUnavailableLosesPeersThatBleDoesNotReach) {
  MeshHost host = mesh_host();
  ASSERT_TRUE(host.api->wifi_direct_status_changed(true).has_value());
  ASSERT_TRUE(host.api->wifi_direct_peer_connected("bob").has_value());
  ASSERT_TRUE(host.api->wifi_direct_peer_connected("carol").has_value());
  ASSERT_TRUE(host.api->ble_peer_discovered("carol", -50).has_value());
  host.events->clear();

  ASSERT_TRUE(host.api->wifi_direct_status_changed(false).has_value());
  // The transition comes before the losses, and the order is part of the check.
  EXPECT_EQ(
      host.events->events(),
      (std::vector<std::string>{
          R"({"type":"transport_switched","from":"WiFiDirect","to":"None","reason":"No Wi-Fi Direct peer is connected"})",
          R"({"type":"neighbor_lost","peer_id":"bob"})"}));

  // The link forgot its peers when it left Available: nothing to report.
  host.events->clear();
  ASSERT_TRUE(host.api->wifi_direct_status_changed(true).has_value());
  EXPECT_TRUE(host.events->events().empty());
}

TEST(WifiDirectBridgeTest, IngressDrainsAndReportsTheSenderEvenWithoutALink) {
  MeshHost without = mesh_host(/*ble=*/true, /*wifi_direct=*/false);
  // With no link to decode it the message goes nowhere, but the call succeeds and bob is still
  // reported as a neighbour.
  ASSERT_TRUE(without.api->wifi_direct_message_received("bob", frame_from("bob", "lost")).has_value());
  EXPECT_EQ(without.count("neighbor_discovered"), 1U);
  EXPECT_EQ(without.count("message_received"), 0U);

  MeshHost with = mesh_host();
  ASSERT_TRUE(with.api->wifi_direct_message_received("bob", frame_from("bob", "hello")).has_value());
  EXPECT_EQ(with.count("message_received"), 1U);
  EXPECT_EQ(with.count("neighbor_discovered"), 1U);

  // Undecodable data is dropped by the link; the sender still counts as seen.
  ASSERT_TRUE(with.api->wifi_direct_message_received("bob", Bytes{'{'}).has_value());
  EXPECT_EQ(with.count("neighbor_discovered"), 2U);
  // One byte over the limit is refused with an error, unlike the undecodable data above. The
  // neighbour count therefore goes 1, 2 and stays at 2.
  const auto refused = with.api->wifi_direct_message_received("bob", Bytes(transport::MAX_INGRESS_BYTES + 1, ' '));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VelkorError::Kind::Transport);
  EXPECT_TRUE(refused.error().detail().starts_with("Failed to process WiFi Direct message: "));
  EXPECT_EQ(with.count("neighbor_discovered"), 2U);  // no neighbour step after a refusal
}

}  // namespace
}  // namespace velkor::ffi

/*
 * Covers the manager's bookkeeping around its links rather than its choice between them. Scripted
 * links are registered by kind, and the manager builds its views from them: available metrics,
 * mesh neighbours and peers that take the wire form. Delivery outcomes reported to the manager
 * gather in per-link statistics, which are merged into a link's metrics where the link has no
 * figures of its own. Receiving, starting and stopping go through the registered links, and the
 * tests pin what one failing link does to the rest.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transport/manager_fixture.h"

namespace velkor::transport {

using protocol::TransportType;

namespace {

using testing::field_of;
using testing::ManagerFixture;
using testing::message_to;
using testing::records_with;

TEST(TransportManagerRegistry, RegisterReplaceAndRemove) {
  ManagerFixture f;
  auto first = f.add(TransportType::Ble);
  auto second = f.add(TransportType::Ble);
  f.add(TransportType::Internet);
  EXPECT_EQ(f.manager.get_transport(TransportType::Ble), second);
  // The order is fixed by kind and not by registration: BLE was added first but is listed second.
  EXPECT_EQ(f.manager.registered_types(), (std::vector{TransportType::Internet, TransportType::Ble}));
  EXPECT_EQ(f.manager.get_transport(TransportType::Nostr), nullptr);

  ASSERT_TRUE(f.manager.send_via(message_to("bob"), TransportType::Ble));
  // Creates statistics for BLE, so the null link_stats after removal shows that they were dropped
  // along with the link. send_via has likewise made BLE current, which removal must clear.
  f.manager.record_delivery_failure(TransportType::Ble);
  EXPECT_EQ(f.manager.current(), TransportType::Ble);
  f.manager.remove_transport(TransportType::Reticulum);  // unknown: ignored
  EXPECT_EQ(f.manager.current(), TransportType::Ble);
  f.manager.remove_transport(TransportType::Ble);
  EXPECT_EQ(f.manager.current(), std::nullopt);
  EXPECT_EQ(f.manager.link_stats(TransportType::Ble), nullptr);
  EXPECT_EQ(f.manager.registered_types(), std::vector{TransportType::Internet});
  // With BLE gone, Internet is the one link left, and a successful send makes it current.
  ASSERT_TRUE(f.manager.send_with_fallback(message_to("bob")));
  EXPECT_EQ(f.manager.current(), TransportType::Internet);
}

TEST(TransportManagerRegistry, AvailableSetSkipsAndLogsOtherLinks) {
  platform::log::ScopedCapture capture;
  ManagerFixture f;
  f.add(TransportType::Internet);
  for (TransportType kind : {TransportType::Ble, TransportType::WifiDirect, TransportType::Reticulum}) {
    f.add(kind)->set_status(TransportStatus::Unavailable);
  }
  const router::MetricsTable table = f.manager.available_transports();
  ASSERT_EQ(table.size(), 1U);
  EXPECT_TRUE(table.contains(TransportType::Internet));
  const auto excluded = records_with(capture.sink(), "Transport excluded from available set");
  // One record for each skipped link, from a single available_transports call. The records are
  // read before the snapshot and available_types are requested, so those calls cannot affect the
  // count.
  ASSERT_EQ(excluded.size(), 3U);
  EXPECT_EQ(excluded[0].level, platform::log::Level::Debug);
  EXPECT_EQ(field_of(excluded[0], "transport"), "ble");
  EXPECT_EQ(field_of(excluded[0], "status"), "Unavailable");

  const TransportSnapshot snapshot = f.manager.transport_snapshot();
  // The snapshot reports the status of all four links but metrics just for the one that is
  // available.
  EXPECT_EQ(snapshot.statuses.size(), 4U);
  EXPECT_EQ(snapshot.statuses.at(TransportType::Reticulum), TransportStatus::Unavailable);
  EXPECT_EQ(snapshot.metrics.size(), 1U);
  EXPECT_EQ(f.manager.available_types(), std::vector{TransportType::Internet});
}

TEST(TransportManagerRegistry, NeighboursAndDirectLinks) {
  ManagerFixture f;
  auto wifi = f.add(TransportType::WifiDirect);
  auto ble = f.add(TransportType::Ble);
  f.add(TransportType::Internet);
  wifi->peers = {{"both", std::nullopt}, {"w", std::nullopt}};
  ble->peers = {{"b", -40}, {"both", -70}};
  // Wi-Fi Direct peers come first, and a peer seen on both links is listed once under Wi-Fi
  // Direct. Its entry is kept as that link gave it, so the -70 reported by BLE does not appear.
  EXPECT_EQ(f.manager.mesh_neighbors(), (std::vector<MeshNeighbor>{{"both", std::nullopt, TransportType::WifiDirect},
                                                                  {"w", std::nullopt, TransportType::WifiDirect},
                                                                  {"b", -40, TransportType::Ble}}));
  EXPECT_EQ(f.manager.direct_link_transport("both"), TransportType::WifiDirect);
  EXPECT_EQ(f.manager.direct_link_transport("b"), TransportType::Ble);
  EXPECT_EQ(f.manager.direct_link_transport("nobody"), std::nullopt);
  // Internet is taken to reach anyone although it lists no peers, but that never counts as a
  // direct link. Code that needs a real neighbour has to ask has_direct_link.
  EXPECT_TRUE(f.manager.transport_lists_peer(TransportType::Internet, "anyone"));
  EXPECT_FALSE(f.manager.has_direct_link(TransportType::Internet, "anyone"));
  EXPECT_TRUE(f.manager.has_direct_link(TransportType::Ble, "b"));
  EXPECT_FALSE(f.manager.transport_lists_peer(TransportType::Ble, "w"));

  wifi->set_status(TransportStatus::Connecting);
  // Once Wi-Fi Direct is not available it lists nobody, so the shared peer falls back to its BLE
  // link.
  EXPECT_EQ(f.manager.direct_link_transport("both"), TransportType::Ble);
  EXPECT_FALSE(f.manager.transport_lists_peer(TransportType::WifiDirect, "w"));
  EXPECT_FALSE(f.manager.transport_lists_peer(TransportType::Reticulum, "anyone"));
}

// The count admission uses must agree with the list forwarding uses.
TEST(TransportManagerRegistry, NeighbourCountMatchesTheList) {
  struct Case {
    const char* name;
    std::optional<std::vector<ConnectedPeer>> wifi;  // nullopt: not registered
    std::optional<std::vector<ConnectedPeer>> ble;
    bool wifi_available;
    std::size_t expected;
  };
  const std::vector<ConnectedPeer> two{{"both", std::nullopt}, {"w", std::nullopt}};
  const std::vector<ConnectedPeer> other_two{{"b", -40}, {"both", -70}};
  const std::vector<Case> cases{
      {"no mesh link", std::nullopt, std::nullopt, true, 0},
      {"BLE alone", std::nullopt, other_two, true, 2},
      {"Wi-Fi Direct alone", two, std::nullopt, true, 2},
      {"both, one peer on each", two, other_two, true, 3},
      {"both, Wi-Fi Direct empty", std::vector<ConnectedPeer>{}, other_two, true, 2},
      {"both, Wi-Fi Direct not available", two, other_two, false, 2},
      {"both, the same peers", two, two, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    // Present in every case to show that a link outside the mesh adds nothing to the count.
    f.add(TransportType::Internet);
    if (c.wifi) {
      auto wifi = f.add(TransportType::WifiDirect);
      wifi->peers = *c.wifi;
      if (!c.wifi_available) wifi->set_status(TransportStatus::Connecting);
    }
    if (c.ble) f.add(TransportType::Ble)->peers = *c.ble;
    EXPECT_EQ(f.manager.mesh_neighbor_count(), c.expected);
    EXPECT_EQ(f.manager.mesh_neighbor_count(), f.manager.mesh_neighbors().size());
  }
}

TEST(TransportManagerRegistry, MergedMetrics) {
  ManagerFixture f;
  auto reticulum = f.add(TransportType::Reticulum);
  auto internet = f.add(TransportType::Internet);
  // Internet reports its own counts and battery, while Reticulum reports none. The same manager
  // calls therefore fill in the figures for Reticulum and leave those of Internet as they are.
  internet->metrics_.success_count = 9;
  internet->metrics_.failure_count = 1;
  internet->metrics_.battery_level = 80;
  internet->metrics_.is_charging = true;
  for (int i = 0; i < 3; ++i) f.manager.record_delivery_success(TransportType::Reticulum, 5, 1);
  f.manager.record_delivery_failure(TransportType::Reticulum);
  f.manager.record_delivery_failure(TransportType::Internet);
  // Levels above 100 are clamped, so Reticulum shows 100 below.
  f.manager.set_battery(140, false);

  router::MetricsTable table = f.manager.available_transports();
  const TransportMetrics& r = table.at(TransportType::Reticulum);
  EXPECT_EQ(r.success_count, 3U);
  EXPECT_EQ(r.failure_count, 1U);
  // Three successes and one failure make 3/4 and 1/4.
  EXPECT_FLOAT_EQ(*r.success_rate, 0.75F);
  EXPECT_FLOAT_EQ(*r.failure_rate, 0.25F);
  EXPECT_EQ(r.latency_ms, 5U);
  EXPECT_FLOAT_EQ(*r.avg_hop_count, 1.0F);
  EXPECT_EQ(r.battery_level, 100);
  EXPECT_FALSE(r.is_charging);
  const TransportMetrics& i = table.at(TransportType::Internet);
  EXPECT_EQ(i.success_count, 9U);  // the link's own counts stay
  // The merge is not done field by field here: as the link has its own counts, its missing success
  // rate stays missing instead of being filled from the manager's statistics.
  EXPECT_EQ(i.success_rate, std::nullopt);
  EXPECT_EQ(i.battery_level, 80);
  EXPECT_TRUE(i.is_charging);

  // Latency averages round half away from zero: 0.3 x 30 + 0.7 x 5 = 12.5,
  // 0.3 x 32 + 0.7 x 4 = 12.4.
  for (auto [a, b, expected] : {std::tuple{5U, 30U, 13U}, std::tuple{4U, 32U, 12U}}) {
    // A fresh manager for each pair, because the first sample is taken as the average and only the
    // second is weighted.
    ManagerFixture g;
    g.add(TransportType::Reticulum);
    g.manager.record_delivery_success(TransportType::Reticulum, a, 1);
    g.manager.record_delivery_success(TransportType::Reticulum, b, 1);
    EXPECT_EQ(g.manager.available_transports().at(TransportType::Reticulum).latency_ms, expected);
  }
}

TEST(TransportManagerRegistry, BatteryReachesLinksWithoutTheirOwn) {
  ManagerFixture f;
  f.add(TransportType::Ble);
  // Without a level from the link or from set_battery the field stays empty; no default is made
  // up.
  EXPECT_EQ(f.manager.available_transports().at(TransportType::Ble).battery_level, std::nullopt);
  f.manager.set_battery(40, false);
  const TransportMetrics m = f.manager.available_transports().at(TransportType::Ble);
  EXPECT_EQ(m.battery_level, 40);
  EXPECT_FALSE(m.is_charging);
}

TEST(TransportManagerRegistry, WireV1PeerSetIsCapped) {
  ManagerFixture f;
  for (std::size_t i = 0; i < WIRE_V1_PEERS_CAP; ++i) f.manager.set_wire_v1_peer("p" + std::to_string(i), true);
  EXPECT_EQ(f.manager.wire_v1_peers().size(), WIRE_V1_PEERS_CAP);
  f.manager.set_wire_v1_peer("p7", true);  // already present
  EXPECT_EQ(f.manager.wire_v1_peers().size(), WIRE_V1_PEERS_CAP);
  // A new peer arriving at a full set clears it and is then the sole entry, which bounds memory
  // without tracking age. Peers dropped this way have to be reported again before their messages
  // are upgraded. Setting a peer already present does not trigger the clearing.
  f.manager.set_wire_v1_peer("newcomer", true);
  EXPECT_EQ(f.manager.wire_v1_peers(), std::unordered_set<std::string>{"newcomer"});
  f.manager.set_wire_v1_peer("newcomer", false);
  EXPECT_TRUE(f.manager.wire_v1_peers().empty());

  f.manager.set_wire_v1_peer("bob", true);
  const auto upgraded = f.manager.upgrade_wire_format(message_to("bob"));
  ASSERT_TRUE(upgraded);
  EXPECT_TRUE(upgraded->use_wire_v1);
  // An empty result means there is nothing to change, either because the message already has the
  // flag or because its recipient is not a known wire-form peer. Callers then go on with the
  // message they hold.
  EXPECT_EQ(f.manager.upgrade_wire_format(*upgraded), std::nullopt);
  EXPECT_EQ(f.manager.upgrade_wire_format(message_to("carol")), std::nullopt);
}

TEST(TransportManagerRegistry, ReceivePollsOneMessageAtATime) {
  platform::log::ScopedCapture capture;
  ManagerFixture f;
  auto internet = f.add(TransportType::Internet);
  auto ble = f.add(TransportType::Ble);
  // The error comes before a good message on the same link, to show that it neither ends the poll
  // nor disables the link. The first call logs it and goes on to BLE; the second returns the
  // Internet message that was waiting behind it.
  internet->inbound.push_back(std::unexpected(TransportError::receive_failed("down")));
  internet->inbound.push_back(message_to("me", 1));
  ble->inbound.push_back(message_to("me", 2));

  auto first = f.manager.receive_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, TransportType::Ble);
  const auto errors = records_with(capture.sink(), "Transport receive error");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(field_of(errors[0], "error"), "Receive failed: down");
  auto second = f.manager.receive_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, TransportType::Internet);
  EXPECT_EQ(second->second.id, message_to("me", 1).id);
  EXPECT_EQ(f.manager.receive_next(), std::nullopt);
  const auto found = records_with(capture.sink(), "TransportManager found message");
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(field_of(found[0], "sender"), "alice");
}

TEST(TransportManagerRegistry, StartAndStopStopAtTheFirstFailure) {
  ManagerFixture f;
  auto internet = f.add(TransportType::Internet);
  auto ble = f.add(TransportType::Ble);
  auto wifi = f.add(TransportType::WifiDirect);
  // A single scripted failure, used up by the first start_all, so the later start_all succeeds.
  // The same goes for the stop result below.
  ble->start_results.push_back(std::unexpected(TransportError::configuration("radio off")));
  const auto started = f.manager.start_all();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            protocol::ProtocolError::internal("Failed to start transport BLE: Configuration error: radio off"));
  // The failed BLE attempt counts as one start, so a sum of 2 means one link was started before it
  // and the third was never reached.
  EXPECT_EQ(internet->starts + ble->starts + wifi->starts, 2);

  wifi->stop_results.push_back(std::unexpected(TransportError::other("stuck")));
  EXPECT_EQ(f.manager.stop_all().error(), protocol::ProtocolError::internal("Failed to stop transport WiFiDirect: stuck"));
  EXPECT_TRUE(f.manager.start_all());
  EXPECT_TRUE(f.manager.stop_all());
}

TEST(TransportManagerRegistry, LinkStatsAverages) {
  LinkStats stats;
  stats.record_success(100, 2);
  stats.record_success(200, 4);
  // Each new sample is blended with the running average, with different weights: latency is 0.3 x
  // 200 + 0.7 x 100 = 130, and hops are 0.2 x 4 + 0.8 x 2 = 2.4.
  EXPECT_FLOAT_EQ(*stats.latency_avg, 130.0F);
  EXPECT_FLOAT_EQ(*stats.hop_avg, 2.4F);
  EXPECT_EQ(stats.acked, 2U);

  LinkStats window;
  // Fills the window to exactly 10 000 outcomes, which is still allowed without scaling.
  for (int i = 0; i < 5000; ++i) window.record_failure();
  for (int i = 0; i < 5000; ++i) window.record_success(1, 1);
  EXPECT_EQ(window.acked + window.failed, 10'000U);
  window.record_success(1, 1);  // the 10001st outcome
  // The extra success makes 5001 acked and 5000 failed; both are then halved with integer division
  // to 2500. The ratio is roughly kept, and later outcomes weigh more than the old ones.
  EXPECT_EQ(window.acked, 2500U);
  EXPECT_EQ(window.failed, 2500U);
}

}  // namespace
}  // namespace velkor::transport

// Message statistics and the topology snapshot.
#include "protocol/topology.h"

#include <gtest/gtest.h>

#include "platform/time/clock.h"
#include "protocol/config_enums.h"

namespace velkor::protocol {
namespace {

// Delivery and latency are set apart from each other, so a test can give an undelivered record a
// latency. The id comes from the hop count: records with equal hops share one.
MessageRecord record(std::uint8_t hops, bool delivered, std::optional<std::uint64_t> latency = std::nullopt) {
  MessageRecord r;
  r.hop_count = hops;
  if (delivered) r.delivered_at_ms = 1000;
  r.latency_ms = latency;
  r.message_id = "m" + std::to_string(hops);
  return r;
}

TopologyNode node(std::string id, bool relay = false) {
  TopologyNode n;
  n.id = std::move(id);
  n.is_relay = relay ? 1 : 0;
  return n;
}

void add(TopologyView& view, TopologyNode n) {
  // The key is copied out first, so it does not depend on when n is moved from inside emplace.
  std::string id = n.id;
  view.nodes.emplace(std::move(id), std::move(n));
}

TopologyLink link(std::string from, std::string to, float weight = 1.0F) {
  TopologyLink l;
  l.from = std::move(from);
  l.to = std::move(to);
  l.weight = weight;
  return l;
}

TEST(MessageStats, EmptyView) {
  TopologyView view;
  EXPECT_EQ(median_hop_count(view), std::nullopt);
  EXPECT_EQ(median_latency_ms(view), std::nullopt);
  // With no messages the medians have no value, but the rate is a plain 0 instead of a division by
  // zero.
  EXPECT_EQ(delivery_success_rate(view), 0.0F);
  EXPECT_TRUE(message_stats(view).empty());
}

TEST(MessageStats, MediansTakeTheUpperMiddleOfDeliveredRecords) {
  TopologyView view;
  view.messages = {record(3, true, 40), record(1, true, 10), record(9, false, 20), record(2, true),
                   record(4, true, 30)};
  // Delivered hops 3, 1, 2, 4 sort to 1, 2, 3, 4: index 2.
  EXPECT_EQ(median_hop_count(view), 3);
  // Latencies 40, 10, 20, 30 (the undelivered one has a latency too): 30.
  EXPECT_EQ(median_latency_ms(view), 30U);
  // Four of the five records were delivered.
  EXPECT_FLOAT_EQ(delivery_success_rate(view), 0.8F);
  auto stats = message_stats(view);
  ASSERT_EQ(stats.size(), 5U);
  EXPECT_EQ(stats[2], view.messages[2]);

  view.messages = {record(7, false), record(5, true, 1)};
  // The undelivered record with 7 hops is left out, so the single delivered one is the median.
  EXPECT_EQ(median_hop_count(view), 5);
  EXPECT_EQ(median_latency_ms(view), 1U);
  EXPECT_FLOAT_EQ(delivery_success_rate(view), 0.5F);
}

TEST(TopologySnapshot, DiameterCountsAndMeanWeight) {
  platform::time::ManualClock clock(1'700'000'000'123'000'000);
  TopologyView view;
  view.local_node_id = "me";
  // No nodes means no diameter at all, whereas a single node has diameter 0.
  EXPECT_EQ(topology_snapshot(view, clock).diameter, std::nullopt);

  add(view, node("A", true));
  EXPECT_EQ(topology_snapshot(view, clock).diameter, 0);
  add(view, node("B"));
  add(view, node("C", true));
  // No links: mean weight 0 and every pair unreachable but the diagonal.
  Topology bare = topology_snapshot(view, clock);
  EXPECT_EQ(bare.diameter, 0);
  EXPECT_EQ(bare.mean_link_weight, 0.0F);

  view.links = {link("A", "B", 0.5F), link("B", "C", 1.0F)};
  Topology t = topology_snapshot(view, clock);
  // A to C takes two links. Weights play no part in the distance; they only enter the mean, (0.5 +
  // 1.0) / 2 = 0.75.
  EXPECT_EQ(t.diameter, 2);
  EXPECT_EQ(t.node_count, 3U);
  EXPECT_EQ(t.relay_count, 2U);
  EXPECT_EQ(t.link_count, 2U);
  EXPECT_FLOAT_EQ(t.mean_link_weight, 0.75F);
  EXPECT_EQ(t.local_node_id, "me");
  // The clock stands 123 ms past the full second, and the fraction is cut off.
  EXPECT_EQ(t.timestamp_secs, 1'700'000'000U);
  EXPECT_EQ(t.links, view.links);
  EXPECT_EQ(t.nodes.size(), 3U);

  add(view, node("D"));
  // D has no links yet, and an unreachable pair is skipped instead of making the diameter unknown.
  EXPECT_EQ(topology_snapshot(view, clock).diameter, 2);
  view.links.push_back(link("C", "X"));
  // X is not among the nodes, so the link to it adds no hop; otherwise A to X would already give
  // 3.
  EXPECT_EQ(topology_snapshot(view, clock).diameter, 2);
  view.links.push_back(link("C", "D"));
  // Now the chain A, B, C, D is connected, three hops from end to end.
  EXPECT_EQ(topology_snapshot(view, clock).diameter, 3);

  clock.set_unix_nanos(-5);
  // A time before the epoch becomes 0; the field is compared as unsigned, where a wrapped negative
  // would be huge.
  EXPECT_EQ(topology_snapshot(view, clock).timestamp_secs, 0U);
}

TEST(TopologySnapshot, PathsOf255HopsOrMoreStayUnreachable) {
  platform::time::ManualClock clock;
  TopologyView view;
  // A chain of 257 nodes: the longest shortest path, 256 hops, is out of range.
  for (int i = 0; i < 257; ++i) add(view, node("n" + std::to_string(i)));
  for (int i = 0; i + 1 < 257; ++i) view.links.push_back(link("n" + std::to_string(i), "n" + std::to_string(i + 1)));
  // Pairs 255 and 256 hops apart count as unreachable, which leaves 254 as the longest distance
  // that is still measured.
  EXPECT_EQ(topology_snapshot(view, clock).diameter, 254);
}

TEST(ConfigEnums, OverflowPolicyNames) {
  EXPECT_EQ(variant_name(OverflowPolicy::DropOldest), "DropOldest");
  EXPECT_EQ(variant_name(OverflowPolicy::DropNewest), "DropNewest");
}

}  // namespace
}  // namespace velkor::protocol

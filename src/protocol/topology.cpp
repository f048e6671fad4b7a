/*
 * Computes the diagnostic figures of a mesh view without changing it. The two medians filter the
 * message records and share one selection helper, while the snapshot walks the nodes once, copies
 * nodes and links, and passes the collected ids with the links to the diameter computation. That
 * step builds an n by n table of hop counts, so its time grows with the cube of the node count.
 */
#include "protocol/topology.h"

#include <algorithm>

#include "platform/time/clock.h"

namespace velkor::protocol {

namespace {

// Doubles as the cap for path sums, which leaves 254 as the longest distance that can be told
// apart from no path.
constexpr std::uint8_t kUnreachable = 255;

template <typename T>
std::optional<T> upper_median(std::vector<T> values) {
  if (values.empty()) return std::nullopt;
  // For 5, 1, 3, 2 the index is 2 and the result 3, the upper of the two middle values.
  // nth_element places just that element correctly, which is cheaper than a full sort.
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
  return values[middle];
}

std::optional<std::uint8_t> diameter_of(const std::vector<std::string>& ids, const std::vector<TopologyLink>& links) {
  const std::size_t n = ids.size();
  if (n == 0) return std::nullopt;
  std::vector<std::uint8_t> hops(n * n, kUnreachable);
  for (std::size_t i = 0; i < n; ++i) hops[i * n + i] = 0;

  auto index_of = [&ids](const std::string& id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) return i;
    }
    return std::nullopt;
  };
  for (const TopologyLink& link : links) {
    auto from = index_of(link.from);
    auto to = index_of(link.to);
    // A link naming an id outside the node map adds no path, though the snapshot still counts it
    // and its weight.
    if (!from || !to) continue;
    // Both directions are set, so a link reported from one end only still joins the two nodes.
    hops[*from * n + *to] = 1;
    hops[*to * n + *from] = 1;
  }

  // The intermediate node k has to be the outermost loop: each round relies on the best paths
  // through all earlier k being final.
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t ik = hops[i * n + k];
      if (ik == kUnreachable) continue;
      for (std::size_t j = 0; j < n; ++j) {
        const std::uint8_t kj = hops[k * n + j];
        if (kj == kUnreachable) continue;
        // Summed as unsigned and capped: 200 + 100 becomes 255, unreachable, where a byte would
        // wrap to 44 and look like a short path.
        const unsigned sum = std::min<unsigned>(unsigned{ik} + kj, kUnreachable);
        hops[i * n + j] = static_cast<std::uint8_t>(std::min<unsigned>(hops[i * n + j], sum));
      }
    }
  }

  // Unreachable pairs are left out, so a mesh split into two linked pairs has diameter 1, and a
  // lone node without links has 0.
  std::optional<std::uint8_t> largest;
  for (std::uint8_t h : hops) {
    if (h != kUnreachable && (!largest || h > *largest)) largest = h;
  }
  return largest;
}

}  // namespace

std::optional<std::uint8_t> median_hop_count(const TopologyView& view) {
  std::vector<std::uint8_t> hops;
  for (const MessageRecord& m : view.messages) {
    if (m.delivered_at_ms) hops.push_back(m.hop_count);
  }
  return upper_median(std::move(hops));
}

std::optional<std::uint64_t> median_latency_ms(const TopologyView& view) {
  std::vector<std::uint64_t> latencies;
  for (const MessageRecord& m : view.messages) {
    if (m.latency_ms) latencies.push_back(*m.latency_ms);
  }
  return upper_median(std::move(latencies));
}

float delivery_success_rate(const TopologyView& view) {
  if (view.messages.empty()) return 0.0F;
  const auto delivered = std::count_if(view.messages.begin(), view.messages.end(),
                                       [](const MessageRecord& m) { return m.delivered_at_ms.has_value(); });
  return static_cast<float>(delivered) / static_cast<float>(view.messages.size());
}

std::vector<MessageRecord> message_stats(const TopologyView& view) { return view.messages; }

Topology topology_snapshot(const TopologyView& view, const platform::time::Clock& clock) {
  Topology t;
  t.local_node_id = view.local_node_id;
  std::vector<std::string> ids;
  ids.reserve(view.nodes.size());
  t.nodes.reserve(view.nodes.size());
  for (const auto& [id, node] : view.nodes) {
    ids.push_back(id);
    t.nodes.push_back(node);
    if (node.is_relay != 0) ++t.relay_count;
  }
  t.links = view.links;
  t.node_count = t.nodes.size();
  t.link_count = t.links.size();
  if (!t.links.empty()) {
    float sum = 0.0F;
    for (const TopologyLink& link : t.links) sum += link.weight;
    t.mean_link_weight = sum / static_cast<float>(t.links.size());
  }
  t.diameter = diameter_of(ids, t.links);
  t.timestamp_secs = clock.now_unix_secs();
  return t;
}

}  // namespace velkor::protocol

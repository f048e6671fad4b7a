// MetricsSnapshot: what the per-tick sampling hands the telemetry sink once
// per sample interval: the mesh's load, the available links' metrics and
// the relay role. Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"
#include "transport/transport_metrics.h"
#include "protocol/transport_type.h"

namespace velkor::telemetry {

struct MetricsSnapshot {
  reliability::DeduplicatorStats dedup{};
  // Every available link, by link rank (internet, wifi direct, ble, reticulum, nostr).
  std::vector<std::pair<protocol::TransportType, transport::TransportMetrics>> links{};
  std::int64_t ts_ms = 0;
  reliability::RetryQueueStats retry{};
  std::uint64_t ack_pending = 0;
  std::uint64_t neighbor_count = 0;
  bool is_relay = false;
  std::optional<protocol::TransportType> current_link;
};

}  // namespace velkor::telemetry

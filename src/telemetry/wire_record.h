// WireRecord: the record a telemetry pipe queues, one of fourteen kinds,
// and its "data" object for the wire (members in name order, absent members
// left out). Value types; pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/value.h"

namespace velkor::telemetry {

// Transport kinds on the wire: 0 "ble", 1 "wifi_direct", 2 "internet",
// 3 "reticulum", 4 "nostr". Records keep the raw number; anything else is
// written as absent.
inline constexpr std::uint8_t kWireBle = 0;
inline constexpr std::uint8_t kWireWifiDirect = 1;
inline constexpr std::uint8_t kWireInternet = 2;
inline constexpr std::uint8_t kWireReticulum = 3;
inline constexpr std::uint8_t kWireNostr = 4;

// Rollup transports: 0 "ble", 1 "wifi_direct", 2 "internet", 3 "none".
inline constexpr std::uint8_t kRollupNone = 3;

// Routing phases: 0 "score_updated", 1 "selected", 2 "switched", 3 "escalated".
inline constexpr std::uint8_t kPhaseSwitched = 2;
inline constexpr std::uint8_t kPhaseEscalated = 3;

struct DeliveredRecord {
  std::int32_t latency_ms = 0;
  std::uint16_t hop_count = 0;
  std::optional<std::uint8_t> transport;
};
struct FailedRecord {
  std::string reason;
  std::uint16_t retry_count = 0;
};
struct DeferredRecord {
  std::string reason;
  std::uint16_t retry_count = 0;
};
struct RelayedRecord {
  std::uint16_t hop_count = 0;
  std::uint16_t remaining_ttl = 0;
};
struct PromotedRecord {
  std::optional<std::uint16_t> battery_level;
  std::uint32_t connection_count = 0;
};
struct DemotedRecord {
  std::string reason;
};
struct DemotedBatteryRecord {
  std::uint16_t battery_level = 0;
  std::uint16_t min_required = 0;
};
struct ScoredCandidate {
  std::uint8_t transport = 0;
  float score = 0.0F;
};
struct RoutingDecisionRecord {
  std::optional<float> winning_score;
  std::optional<std::vector<ScoredCandidate>> candidates;  // counted in the size estimate only
  std::uint8_t phase = 0;
  std::optional<std::uint8_t> from;
  std::optional<std::uint8_t> to;
  std::optional<std::uint8_t> reason_code;
};
struct TransportStateRecord {
  std::uint8_t transport = 0;
  std::uint8_t previous = 0;  // link states: 0 "available" ... 4 "error"
  std::uint8_t current = 0;
};
struct CapabilityRecord {
  std::optional<std::uint8_t> battery_level;
  bool is_charging = false;
  bool is_relay = false;
  std::uint8_t changed_fields = 0;
};
struct DecryptionFailedRecord {
  std::uint8_t context = 0;       // MLS contexts: 0 "send" ... 4 "welcome"
  std::uint8_t failure_kind = 0;  // 0 "session_not_found" ... 5 "unknown"
};
struct SessionMissingRecord {
  std::uint8_t context = 0;
};

// One minute of per-tick samples, folded (built by the record intake).
struct MetricsRollup {
  std::int64_t start_ms = 0;
  std::int64_t duration_s = 0;
  double neighbor_count_avg = 0.0;
  std::int64_t neighbor_count_max = 0;
  std::int64_t neighbor_count_p50 = 0;
  double ack_pending_avg = 0.0;
  std::int64_t ack_pending_max = 0;
  double retry_queue_total_avg = 0.0;
  std::int64_t retry_queue_total_max = 0;
  std::int64_t retry_queue_critical_max = 0;
  std::array<std::int64_t, 4> transport_ms{};  // by rollup transport
  std::int64_t relay_s = 0;
  std::int64_t sends_attempted = 0;
  std::int64_t sends_succeeded = 0;
  std::int64_t sends_failed = 0;
  std::uint8_t transport = kRollupNone;
};

// Escalation counters by reason, in this order.
enum EscalationReason : std::uint8_t {
  kPoorSignal = 0,
  kLowSuccessRate = 1,
  kRetryThreshold = 2,
  kCongestion = 3,
  kLowTtl = 4,
  kCurrentUnavailable = 5,
};

struct SessionSummary {
  std::optional<std::int64_t> latency_p50_ms;
  std::int64_t duration_s = 0;
  std::array<std::uint32_t, 6> escalations{};
  std::uint32_t routing_switches = 0;
  std::uint32_t routing_escalations = 0;
  std::uint32_t encryption_uses = 0;
};

using WireRecord = std::variant<DeliveredRecord, FailedRecord, DeferredRecord, RelayedRecord, PromotedRecord,
                                DemotedRecord, DemotedBatteryRecord, RoutingDecisionRecord, TransportStateRecord,
                                CapabilityRecord, DecryptionFailedRecord, SessionMissingRecord, MetricsRollup,
                                SessionSummary>;

// "protocol.message.delivered" ... "mesh_session_summary", by kind index.
std::string_view event_type(const WireRecord& record);

// The record's "data" object: members in ascending byte order of their
// names at every level, null members removed.
platform::json::Value encode_record_data(const WireRecord& record);

}  // namespace velkor::telemetry

/*
 * Turns typed telemetry records into the event name and JSON data that go on the wire.
 * encode_record_data visits the variant and picks the data overload for the alternative held,
 * while event_type finds the name by the alternative's index. The overloads convert numbers with
 * small helpers that wrap, clamp or round, and turn stored indexes into names through the tables
 * at the top. Nearly all of this ends in ordered, which drops null members and sorts the rest, so
 * an absent value means a missing member and the output order does not depend on the order in the
 * code.
 */
#include "telemetry/wire_record.h"

#include <algorithm>
#include <limits>

namespace velkor::telemetry {

namespace json = platform::json;

namespace {

// Records store positions in these tables, so reordering or inserting a name changes what an
// existing index means on the wire.
constexpr std::array<std::string_view, 5> kTransportNames = {"ble", "wifi_direct", "internet", "reticulum", "nostr"};
constexpr std::array<std::string_view, 5> kLinkStateNames = {"available", "unavailable", "connecting",
                                                             "disconnected", "error"};
constexpr std::array<std::string_view, 4> kPhaseNames = {"score_updated", "selected", "switched", "escalated"};
constexpr std::array<std::string_view, 11> kReasonCodeNames = {
    "initial_selection",   "primary_selected", "primary_success", "fallback_success",
    "escalation_applied",  "current_unavailable", "retry_threshold", "poor_signal",
    "congestion",          "low_ttl",          "low_success_rate"};
constexpr std::array<std::string_view, 5> kContextNames = {"send", "receive", "initialize", "session_lookup",
                                                           "welcome"};
constexpr std::array<std::string_view, 6> kFailureKindNames = {"session_not_found",  "not_initialized",
                                                               "invalid_ciphertext", "identity_mismatch",
                                                               "crypto_failure",     "unknown"};
// Separate from kTransportNames because the two disagree at index 3: "none" here, "reticulum"
// there. Rollups must use this table for both their times and their final transport.
constexpr std::array<std::string_view, 4> kRollupTransportNames = {"ble", "wifi_direct", "internet", "none"};

// No index, or one past the table, gives null, which ordered then removes. Index 7 with five names
// therefore leaves the member out and does not fail the record.
template <std::size_t N>
json::Value name_from(const std::array<std::string_view, N>& names, std::optional<std::uint8_t> index) {
  if (!index || *index >= N) return json::Value::null();
  return json::Value::string(std::string(names[*index]));
}

// Reinterprets the 16 bits as signed without clamping: 32767 stays as it is, 40000 becomes -25536
// and 65535 becomes -1.
json::Value signed16(std::uint16_t bits) { return json::Value::from_i64(static_cast<std::int16_t>(bits)); }

// Saturates at both ends, unlike signed16: 3000000000 becomes 2147483647.
json::Value clamp32(std::int64_t value) {
  return json::Value::from_i64(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
}

// The input is unsigned, so only the upper end needs a limit. The comparison is done in 64 bits,
// where each uint32 value fits.
json::Value capped32(std::uint32_t value) {
  return json::Value::from_i64(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

// The round trip through float drops the mean to single precision, so 0.1 is written from the
// double nearest to float 0.1, about 0.100000001.
json::Value narrowed(double mean) { return json::Value::from_f64(static_cast<double>(static_cast<float>(mean))); }

// Sorts the members by name (byte order) and drops the null ones.
json::Value ordered(json::Object members) {
  // Only direct members are tested. A nested object that ended up empty is not null and stays.
  std::erase_if(members, [](const json::Member& m) { return m.second.is_null(); });
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
  return json::Value::object(std::move(members));
}

json::Value data(const DeliveredRecord& r) {
  return ordered({{"latency_ms", json::Value::from_i64(r.latency_ms)},
                  {"hop_count", signed16(r.hop_count)},
                  {"transport", name_from(kTransportNames, r.transport)}});
}

// Failed and deferred messages share this shape; only their event names tell them apart.
json::Value failure_data(std::string_view reason, std::uint16_t retry_count) {
  return ordered({{"retry_count", signed16(retry_count)}, {"reason", json::Value::string(std::string(reason))}});
}

json::Value data(const FailedRecord& r) { return failure_data(r.reason, r.retry_count); }
json::Value data(const DeferredRecord& r) { return failure_data(r.reason, r.retry_count); }

json::Value data(const RelayedRecord& r) {
  return ordered({{"hop_count", signed16(r.hop_count)}, {"remaining_ttl", signed16(r.remaining_ttl)}});
}

json::Value data(const PromotedRecord& r) {
  // Keeps the low 16 bits and then reads them as signed: 70000 becomes 4464, and 40000 becomes
  // -25536.
  return ordered({{"connection_count", signed16(static_cast<std::uint16_t>(r.connection_count & 0xFFFFU))},
                  {"battery_level", r.battery_level ? signed16(*r.battery_level) : json::Value::null()}});
}

json::Value data(const DemotedRecord& r) { return ordered({{"reason", json::Value::string(r.reason)}}); }

json::Value data(const DemotedBatteryRecord& r) {
  return ordered({{"battery_level", signed16(r.battery_level)}, {"min_required", signed16(r.min_required)}});
}

json::Value data(const RoutingDecisionRecord& r) {
  return ordered({{"phase", name_from(kPhaseNames, r.phase)},
                  {"from", name_from(kTransportNames, r.from)},
                  {"to", name_from(kTransportNames, r.to)},
                  {"winning_score", r.winning_score ? json::Value::from_f64(*r.winning_score) : json::Value::null()},
                  {"reason_code", name_from(kReasonCodeNames, r.reason_code)}});
}

json::Value data(const TransportStateRecord& r) {
  return ordered({{"transport", name_from(kTransportNames, r.transport)},
                  {"previous", name_from(kLinkStateNames, r.previous)},
                  {"current", name_from(kLinkStateNames, r.current)}});
}

json::Value data(const CapabilityRecord& r) {
  // The battery level is written unsigned here, while the promoted and demoted records pass theirs
  // through signed16.
  return ordered(
      {{"battery_level", r.battery_level ? json::Value::from_u64(*r.battery_level) : json::Value::null()},
       {"is_charging", json::Value::boolean(r.is_charging)},
       {"relay_role", json::Value::string(r.is_relay ? "relay" : "regular")},
       {"changed_fields", json::Value::from_u64(r.changed_fields)}});
}

json::Value data(const DecryptionFailedRecord& r) {
  return ordered({{"failure_kind", name_from(kFailureKindNames, r.failure_kind)},
                  {"context", name_from(kContextNames, r.context)}});
}

json::Value data(const SessionMissingRecord& r) { return ordered({{"context", name_from(kContextNames, r.context)}}); }

json::Value data(const MetricsRollup& r) {
  json::Object times;
  // The position in transport_ms selects the name, so the array may not have more slots than
  // kRollupTransportNames. Zero times are written too, since only nulls are dropped.
  for (std::size_t i = 0; i < r.transport_ms.size(); ++i) {
    times.emplace_back(std::string(kRollupTransportNames[i]), clamp32(r.transport_ms[i]));
  }
  // The duration is held to the signed 16-bit range by clamping, not wrapping: 40000 seconds is
  // written as 32767. Averages go through narrowed, and the counts and maxima through clamp32.
  return ordered({
      {"bucket_duration_s", json::Value::from_i64(std::clamp<std::int64_t>(r.duration_s, -32768, 32767))},
      {"neighbor_count_avg", narrowed(r.neighbor_count_avg)},
      {"neighbor_count_max", clamp32(r.neighbor_count_max)},
      {"neighbor_count_p50", clamp32(r.neighbor_count_p50)},
      {"ack_pending_avg", narrowed(r.ack_pending_avg)},
      {"ack_pending_max", clamp32(r.ack_pending_max)},
      {"retry_queue_total_avg", narrowed(r.retry_queue_total_avg)},
      {"retry_queue_total_max", clamp32(r.retry_queue_total_max)},
      {"retry_queue_critical_count_max", clamp32(r.retry_queue_critical_max)},
      {"transport_time_ms", ordered(std::move(times))},
      {"is_local_relay_duration_s", clamp32(r.relay_s)},
      {"current_transport_at_bucket_end", name_from(kRollupTransportNames, r.transport)},
      {"sends_attempted_sum", clamp32(r.sends_attempted)},
      {"sends_succeeded_sum", clamp32(r.sends_succeeded)},
      {"sends_failed_sum", clamp32(r.sends_failed)},
      {"bytes_sent_sum", json::Value::from_i64(0)},
      {"bytes_received_sum", json::Value::from_i64(0)},
  });
}

json::Value data(const SessionSummary& r) {
  // This order is that of the slots in r.escalations and differs from kReasonCodeNames, where
  // "poor_signal" is 7 and not 0. Each count is paired with its name before ordered sorts them, so
  // sorting cannot mix them up.
  constexpr std::array<std::string_view, 6> kReasons = {"poor_signal",  "low_success_rate", "retry_threshold",
                                                        "congestion",   "low_ttl",          "current_unavailable"};
  json::Object reasons;
  for (std::size_t i = 0; i < kReasons.size(); ++i) {
    reasons.emplace_back(std::string(kReasons[i]), capped32(r.escalations[i]));
  }
  // The median latency is left out when there is none, whereas counts of zero are still written.
  return ordered({
      {"session_duration_s", clamp32(r.duration_s)},
      {"routing_switches", capped32(r.routing_switches)},
      {"routing_escalations", capped32(r.routing_escalations)},
      {"escalation_reasons", ordered(std::move(reasons))},
      {"mls_session_ready_latency_p50_ms", r.latency_p50_ms ? clamp32(*r.latency_p50_ms) : json::Value::null()},
      {"mls_encryption_used_count", capped32(r.encryption_uses)},
  });
}

}  // namespace

std::string_view event_type(const WireRecord& record) {
  // Names stand in the order of the WireRecord alternatives. The array is sized from the variant,
  // so a surplus name does not compile, but a missing one leaves an empty name at the end. An
  // alternative inserted in the middle needs its name at the same place, or the later events are
  // mislabelled.
  constexpr std::array<std::string_view, std::variant_size_v<WireRecord>> kNames = {
      "protocol.message.delivered",    "protocol.message.failed",         "protocol.message.deferred",
      "protocol.message.relayed",      "protocol.relay.promoted",         "protocol.relay.demoted",
      "protocol.relay.demoted_battery", "protocol.routing.decision",      "protocol.transport.state_changed",
      "protocol.device.capability_changed", "mls.decryption_failed",      "mls.session_missing",
      "mesh_metrics_rollup",           "mesh_session_summary"};
  return kNames[record.index()];
}

json::Value encode_record_data(const WireRecord& record) {
  // The overload is chosen at compile time for each alternative, so a new record type needs its
  // own data function for this to build.
  return std::visit([](const auto& r) { return data(r); }, record);
}

}  // namespace velkor::telemetry

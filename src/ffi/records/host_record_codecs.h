// Boundary field lists of the records the host-API layer and the link
// router define themselves: the engine's configuration record with its two
// override records, the run state, statistics, topology, lock diagnostics,
// link metrics and the DORS tunables. Declarations only.
#pragma once

#include <string_view>
#include <tuple>

#include "ffi/api/host_records.h"
#include "ffi/api/protocol_lock.h"
#include "ffi/api/velkor_config.h"
#include "ffi/boundary/value_codec.h"
#include "ffi/records/boundary_enums.h"
#include "transport/router/dors_config.h"

namespace velkor::ffi {

// The traits are spelled out because boundary_enums.h undefines its registration macro at its end.
// count has to equal the number of enumerators: with 3, the wire carries 1 to 3, so index 2
// crosses as 3, while 0 and 4 are refused. A fourth enumerator added without raising count would
// be refused as "Invalid ProtocolState enum value: 4".
template <>
struct EnumTraits<ProtocolState> {
  static constexpr std::string_view name = "ProtocolState";
  static constexpr std::int32_t count = 3;
};

// The tuple order is the order in which the fields cross, so position tells the host which value
// is which. Member pointers compile in any order: swapping jitter_min_ms and jitter_max_ms here
// gives no build error, only exchanged values on a host that keeps the old order.
template <>
struct RecordTraits<MeshRelayOverrides> {
  using R = MeshRelayOverrides;
  static constexpr std::string_view name = "MeshRelayOverrides";
  // Sixteen fields, in the same order as MeshRelayTunables below. Change both lists together, or
  // an override and the value in force no longer line up by position.
  static constexpr auto fields =
      std::tuple{&R::max_ttl,          &R::dense_max_ttl,     &R::jitter_scale_divisor,  &R::fanout,
                 &R::jitter_min_ms,    &R::jitter_max_ms,     &R::rate_per_sec,          &R::burst,
                 &R::peer_rate_per_sec, &R::peer_burst,       &R::queue_capacity,        &R::bias_min_scale,
                 &R::bias_max_handicap_ms, &R::activity_window_ms, &R::activity_min_forwards,
                 &R::activity_idle_windows};
};

// The limits per depositor, for the whole store and for strangers each travel as a pair, entries
// before bytes. Reversing a pair would turn an entry limit into a byte limit.
template <>
struct RecordTraits<CustodyOverrides> {
  using R = CustodyOverrides;
  static constexpr std::string_view name = "CustodyOverrides";
  static constexpr auto fields =
      std::tuple{&R::enabled,     &R::hold_ms,   &R::max_entries_per_depositor, &R::max_bytes_per_depositor,
                 &R::max_entries, &R::max_bytes, &R::stranger_max_entries,      &R::stranger_max_bytes,
                 &R::overflow_policy};
};

// These 34 fields have to match the host's declaration one for one. A member left out of the list
// still compiles but does not cross, just as DedupConfig's Bloom settings are dropped and read
// back as their defaults.
template <>
struct RecordTraits<VelkorConfig> {
  using R = VelkorConfig;
  static constexpr std::string_view name = "VelkorConfig";
  // mesh_relay and custody are whole records nested at positions 31 and 32. A change to either
  // override list therefore also moves data_layer_enabled and require_control_freshness, which
  // come after them.
  static constexpr auto fields = std::tuple{&R::app_id,
                                            &R::user_id,
                                            &R::ble_enabled,
                                            &R::wifi_direct_enabled,
                                            &R::internet_enabled,
                                            &R::reticulum_enabled,
                                            &R::nostr_enabled,
                                            &R::prefer_online,
                                            &R::initial_ttl,
                                            &R::encryption_enabled,
                                            &R::auto_key_exchange,
                                            &R::auto_establish_sessions,
                                            &R::require_encryption,
                                            &R::max_pending_per_peer,
                                            &R::max_pending_global,
                                            &R::pending_ttl_ms,
                                            &R::pending_overflow_policy,
                                            &R::retry_pacing_enabled,
                                            &R::max_group_members,
                                            &R::group_relay_enabled,
                                            &R::group_relay_broadcast_enabled,
                                            &R::mls_group_option,
                                            &R::require_transport_identity,
                                            &R::wire_v1_enabled,
                                            &R::nostr_send_option,
                                            &R::nostr_cold_contact_enabled,
                                            &R::nostr_username_discovery_enabled,
                                            &R::sealed_envelope_enabled,
                                            &R::rich_messages_enabled,
                                            &R::withhold_ack_on_decrypt_failure,
                                            &R::mesh_relay,
                                            &R::custody,
                                            &R::data_layer_enabled,
                                            &R::require_control_freshness};
};

template <>
struct RecordTraits<DedupStats> {
  using R = DedupStats;
  static constexpr std::string_view name = "DedupStats";
  static constexpr auto fields = std::tuple{&R::entry_count, &R::recent_count, &R::fill_percent, &R::mode};
};

// RecordTraits is chosen by exact type, so this list is needed even though its names and order
// repeat MeshRelayOverrides.
template <>
struct RecordTraits<MeshRelayTunables> {
  using R = MeshRelayTunables;
  static constexpr std::string_view name = "MeshRelayTunables";
  static constexpr auto fields =
      std::tuple{&R::max_ttl,          &R::dense_max_ttl,     &R::jitter_scale_divisor,  &R::fanout,
                 &R::jitter_min_ms,    &R::jitter_max_ms,     &R::rate_per_sec,          &R::burst,
                 &R::peer_rate_per_sec, &R::peer_burst,       &R::queue_capacity,        &R::bias_min_scale,
                 &R::bias_max_handicap_ms, &R::activity_window_ms, &R::activity_min_forwards,
                 &R::activity_idle_windows};
};

// The two times sit side by side. If they were swapped, a message sent at 1000 and delivered at
// 1250 would seem to the host to have taken minus 250 ms.
template <>
struct RecordTraits<MessageStatsEntry> {
  using R = MessageStatsEntry;
  static constexpr std::string_view name = "MessageStatsEntry";
  static constexpr auto fields =
      std::tuple{&R::message_id, &R::sent_at_ms, &R::delivered_at_ms, &R::hop_count, &R::status};
};

template <>
struct RecordTraits<TopologyNode> {
  using R = TopologyNode;
  static constexpr std::string_view name = "TopologyNode";
  static constexpr auto fields =
      std::tuple{&R::id, &R::role, &R::distance, &R::connected, &R::local, &R::last_seen_ms};
};

// from comes before to, and that order alone carries the link's direction.
template <>
struct RecordTraits<TopologyLink> {
  using R = TopologyLink;
  static constexpr std::string_view name = "TopologyLink";
  static constexpr auto fields = std::tuple{&R::from, &R::to, &R::transport, &R::weight};
};

// The node, link and message entry records have their own field lists above. An explicit
// specialisation must be declared before the first use that would instantiate it, so keep them
// ahead of code that encodes a Topology.
template <>
struct RecordTraits<Topology> {
  static constexpr std::string_view name = "Topology";
  static constexpr auto fields = std::tuple{&Topology::nodes, &Topology::links, &Topology::messages};
};

template <>
struct RecordTraits<LockDiagnostics> {
  using R = LockDiagnostics;
  static constexpr std::string_view name = "LockDiagnostics";
  static constexpr auto fields = std::tuple{&R::held, &R::location, &R::holder, &R::held_ms};
};

// The boundary name is TransportMetrics, not the C++ type's name. It is a literal, so renaming the
// type leaves it unchanged.
template <>
struct RecordTraits<HostTransportMetrics> {
  using R = HostTransportMetrics;
  static constexpr std::string_view name = "TransportMetrics";
  // The four reserved fields hold the first four of eighteen positions. Removing them would make
  // loss_rate the first value and move each later field up by four places.
  static constexpr auto fields =
      std::tuple{&R::reserved_1,   &R::reserved_2,      &R::reserved_3,  &R::reserved_4,     &R::loss_rate,
                 &R::latency_ms,   &R::rssi_dbm,        &R::bandwidth_bps, &R::congestion,   &R::queued_messages,
                 &R::battery_level, &R::is_charging,    &R::load_level,  &R::extended_scoring, &R::success_rate,
                 &R::failure_rate, &R::avg_hop_count,   &R::energy_cost};
};

// 87 bytes: no tags, no lengths.
template <>
struct RecordTraits<transport::router::DorsConfig> {
  using R = transport::router::DorsConfig;
  static constexpr std::string_view name = "DorsConfig";
  // The size does not depend on the values because the eighteen fields carry neither tags nor
  // lengths. A string or an optional added here would end that, and one more single-byte field
  // would make the record 88 bytes, so the stated size has to follow the list.
  static constexpr auto fields = std::tuple{&R::prefer_online,
                                            &R::hysteresis_margin,
                                            &R::switch_cooldown_secs,
                                            &R::failure_threshold,
                                            &R::min_success_rate,
                                            &R::min_samples,
                                            &R::poor_signal_rssi_dbm,
                                            &R::congestion_queue_threshold,
                                            &R::stability_window_secs,
                                            &R::poor_signal_secs,
                                            &R::low_ttl_threshold,
                                            &R::congestion_secs,
                                            &R::low_ttl_window_secs,
                                            &R::history_window,
                                            &R::congestion_release_ratio,
                                            &R::low_battery_percent,
                                            &R::escalation_min_battery_percent,
                                            &R::load_level_reference};
};

}  // namespace velkor::ffi

// Statistics records the host reads: the telemetry pipeline's figures and
// one inbound file's progress, with the boundary field lists of these and
// of the mesh relay's and the custodian's counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ffi/api/host_records.h"
#include "ffi/boundary/value_codec.h"

namespace velkor::ffi {

// The counters start at 0 and the two optionals start absent, so a fresh record reports neither an
// error nor a success. An absent last_success_ms means no time is known, which a present value of
// 0 does not.
struct TelemetryStats {
  std::uint64_t buffered_records = 0;
  std::uint64_t events_sent = 0;
  std::uint64_t events_accepted = 0;
  std::uint64_t events_dropped = 0;
  std::string session_id;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> last_success_ms;  // present when not negative
  friend bool operator==(const TelemetryStats&, const TelemetryStats&) = default;
};

// percentage is stored beside the two counts and not derived from them here. total_chunks defaults
// to 0, so a reader that works out its own ratio has to test for zero before dividing.
struct FileProgress {
  std::string file_id;
  std::uint32_t chunks_received = 0;
  std::uint32_t total_chunks = 0;
  std::uint8_t percentage = 0;
  friend bool operator==(const FileProgress&, const FileProgress&) = default;
};

template <>
struct RecordTraits<MeshRelayStats> {
  using R = MeshRelayStats;
  static constexpr std::string_view name = "MeshRelayStats";
  // Thirteen figures that the host tells apart by position. queue_length sits among them right
  // after frames_queued, and exchanging the two would go unnoticed when decoding.
  static constexpr auto fields =
      std::tuple{&R::frames_relayed, &R::send_attempts,     &R::frames_queued,    &R::queue_length, &R::already_seen,
                 &R::neighbour_held, &R::peer_rate_limited, &R::queue_full,       &R::budget_exhausted,
                 &R::expired,        &R::hop_limit_reached, &R::ttl_clamped,      &R::seen_set_duplicates};
};

template <>
struct RecordTraits<CustodyStats> {
  using R = CustodyStats;
  static constexpr std::string_view name = "CustodyStats";
  // The 22 figures run in groups: what is held, what became of it, the receipts, then ten refusal
  // reasons. receipts_refused belongs to the receipts, not to the refusal reasons, so leave it out
  // when adding those up. Put a new reason where the host's list has it.
  static constexpr auto fields = std::tuple{
      &R::held_entries,          &R::held_bytes,          &R::taken,                  &R::delivered,
      &R::redeliveries_not_direct, &R::expired,           &R::duplicates_absorbed,    &R::evicted,
      &R::receipts_sent,         &R::receipts_not_sent,   &R::receipts_recorded,      &R::receipts_refused,
      &R::refused_disabled,      &R::refused_no_request,  &R::refused_unknown_class,  &R::refused_not_sealed,
      &R::refused_unproven_peer, &R::refused_not_depositor, &R::refused_stranger,     &R::refused_depositor_full,
      &R::refused_store_full,    &R::refused_battery};
};

template <>
struct RecordTraits<TelemetryStats> {
  using R = TelemetryStats;
  static constexpr std::string_view name = "TelemetryStats";
  static constexpr auto fields = std::tuple{&R::buffered_records, &R::events_sent, &R::events_accepted,
                                            &R::events_dropped,   &R::session_id,  &R::last_error,
                                            &R::last_success_ms};
};

// The three numbers follow the file id in declaration order, received before total.
template <>
struct RecordTraits<FileProgress> {
  using R = FileProgress;
  static constexpr std::string_view name = "FileProgress";
  static constexpr auto fields = std::tuple{&R::file_id, &R::chunks_received, &R::total_chunks, &R::percentage};
};

}  // namespace velkor::ffi

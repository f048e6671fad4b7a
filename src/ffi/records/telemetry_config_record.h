// TelemetryConfig, the record the host passes to enable_telemetry, in its
// boundary form: fifteen fields, the optional ones left empty to keep the
// pipeline's defaults. Field list only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "ffi/boundary/value_codec.h"
#include "ffi/records/boundary_enums.h"

namespace velkor::ffi {

// The first four fields are plain values and always cross; the other eleven are optional. An
// optional flag has three states: absent keeps the pipeline's default, while false and true both
// override it, so test for presence before reading the value.
struct TelemetryConfig {
  std::string api_key;
  std::string app_id;
  // Other has index 5 and so crosses as 6.
  TelemetryOs os = TelemetryOs::Other;
  std::uint16_t os_major = 0;
  std::optional<std::string> app_version;
  std::optional<bool> debug_logging;
  std::optional<std::uint64_t> flush_interval_ms;
  std::optional<std::uint64_t> max_batch_bytes;
  std::optional<std::uint32_t> max_buffered_records;
  std::optional<bool> include_device_id;
  std::optional<bool> pseudonymize_ids;
  // Absent means Standard, the pipeline's default; a present Minimal crosses as 1.
  std::optional<MlsVerbosity> mls_verbosity;
  std::optional<std::uint64_t> sample_interval_ms;
  std::optional<bool> capture_routing_candidates;
  std::optional<bool> disable_mls_dedup;
  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

template <>
struct RecordTraits<TelemetryConfig> {
  using R = TelemetryConfig;
  static constexpr std::string_view name = "TelemetryConfig";
  // Fifteen entries in declaration order. disable_mls_dedup is a negative switch, so true turns
  // something off, unlike the flags before it.
  static constexpr auto fields =
      std::tuple{&R::api_key,           &R::app_id,
                 &R::os,                &R::os_major,
                 &R::app_version,       &R::debug_logging,
                 &R::flush_interval_ms, &R::max_batch_bytes,
                 &R::max_buffered_records, &R::include_device_id,
                 &R::pseudonymize_ids,  &R::mls_verbosity,
                 &R::sample_interval_ms, &R::capture_routing_candidates,
                 &R::disable_mls_dedup};
};

}  // namespace velkor::ffi

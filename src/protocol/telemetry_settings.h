// The resolved telemetry settings: the host's configuration with every
// absent field replaced by its default. Value type. The api key is a
// credential: it is never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/pseudonymize.h"

namespace velkor::protocol {

struct TelemetrySettings {
  std::string app_version = "0.0.0";
  std::optional<std::string> api_key;
  std::optional<std::string> app_id;
  std::uint64_t flush_interval_ms = 30'000;
  std::uint64_t sample_interval_ms = 5'000;
  std::uint64_t max_batch_bytes = 262'144;
  std::uint64_t max_buffered_records = 4'096;
  bool pseudonymize_ids = true;
  // Used instead of the engine's scrub secret when present; hosts cannot set it.
  std::optional<InstallSalt> salt_override;
  bool capture_routing_candidates = false;
  bool disable_mls_dedup = false;
  bool debug_logging = false;
  bool include_device_id = false;
  // 0 suppresses every MLS record; 1 and 2 behave alike.
  std::uint8_t mls_verbosity = 1;
};

// The name of the first field the pipe cannot run with, in the order
// api_key, app_id, app_version, max_batch_bytes, max_buffered_records,
// flush_interval_ms; none when every field is usable.
std::optional<std::string_view> validate_telemetry_config(const TelemetrySettings& settings);

}  // namespace velkor::protocol

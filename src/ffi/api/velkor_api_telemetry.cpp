// Telemetry methods of the host-API object: enabling and disabling the
// pipe under the telemetry lifecycle lock (old pipes are shut down outside
// the protocol lock), the kept handle the pipeline exports use, and the
// install id and statistics getters.
#include "engine/velkor.h"
#include "ffi/api/field_lock.h"
#include "ffi/api/host_logger.h"
#include "ffi/api/velkor_api.h"
#include "protocol/telemetry_settings.h"
#include "telemetry/pipe_handle.h"
#include "telemetry/telemetry_pipe.h"

namespace velkor::ffi {

namespace {

// Time given to a pipe's shutdown, in milliseconds: 3,000 is three seconds. Both the replacement
// of a pipe in enable_telemetry and stop_telemetry pass it.
constexpr auto kShutdownBudget = std::chrono::milliseconds(3'000);

// Starts from a default TelemetrySettings and overlays what the host supplied. The API key and app
// id are always copied, while an absent optional keeps the default. Presence decides, not the
// value: a flush interval of 0 is passed on as 0, and only a missing one falls back.
protocol::TelemetrySettings settings_from(const TelemetryConfig& config) {
  protocol::TelemetrySettings settings;
  settings.api_key = config.api_key;
  settings.app_id = config.app_id;
  if (config.app_version) settings.app_version = *config.app_version;
  settings.debug_logging = config.debug_logging.value_or(settings.debug_logging);
  settings.flush_interval_ms = config.flush_interval_ms.value_or(settings.flush_interval_ms);
  settings.max_batch_bytes = config.max_batch_bytes.value_or(settings.max_batch_bytes);
  settings.max_buffered_records = config.max_buffered_records.value_or(settings.max_buffered_records);
  settings.include_device_id = config.include_device_id.value_or(settings.include_device_id);
  settings.pseudonymize_ids = config.pseudonymize_ids.value_or(settings.pseudonymize_ids);
  if (config.mls_verbosity) settings.mls_verbosity = static_cast<std::uint8_t>(*config.mls_verbosity);
  settings.sample_interval_ms = config.sample_interval_ms.value_or(settings.sample_interval_ms);
  settings.capture_routing_candidates = config.capture_routing_candidates.value_or(settings.capture_routing_candidates);
  settings.disable_mls_dedup = config.disable_mls_dedup.value_or(settings.disable_mls_dedup);
  return settings;
}

}  // namespace

// Replaces the pipe in two separate holds of the protocol lock: one detaches the old pipe, the
// other enables the new one. A failure after the detach returns with the old pipe already gone, so
// telemetry is then off rather than back on its former settings.
std::expected<void, VelkorError> VelkorApi::enable_telemetry(const TelemetryConfig& config, AppState app_state) {
  const protocol::TelemetrySettings settings = settings_from(config);
  // Validation comes before any lock or change, so a rejected config leaves a running pipe
  // untouched.
  if (auto invalid = protocol::validate_telemetry_config(settings)) {
    return std::unexpected(
        VelkorError::from_protocol_error(protocol::ProtocolError::telemetry_config_invalid(std::string(*invalid))));
  }
  // Held until return. The protocol lock is released between the two phases, and this lock keeps
  // another enable or disable from slipping into that gap.
  auto lifecycle = lock_or_recover(telemetry_lifecycle_, kTelemetryLifecycleField);
  if (auto open = ensure_stores_open("enable_telemetry"); !open) return open;
  install_host_logger_once();

  std::shared_ptr<telemetry::TelemetryPipeHandle> previous;
  {
    // The inner scope ends the guard before the shutdown below, so other protocol calls need not
    // wait for it.
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    previous = with_core(*guard, [](engine::Velkor& core) { return core.detach_telemetry(); });
  }
  if (previous) previous->shutdown(kShutdownBudget);
  previous.reset();
  // Drops the kept handle too, so telemetry_pipe_handle returns null until the new pipe is
  // published at the end.
  write_or_recover(telemetry_pipe_, kTelemetryPipeField)->reset();

  std::shared_ptr<telemetry::TelemetryPipeHandle> handle;
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto enabled = with_core(*guard, [&](engine::Velkor& core) {
      return core.enable_telemetry_core(settings, static_cast<telemetry::TelemetryOs>(config.os), config.os_major,
                                        static_cast<std::uint8_t>(app_state));
    });
    if (!enabled) return std::unexpected(VelkorError::from_protocol_error(enabled.error()));
    // Read under the same guard that enabled the pipe, so no other holder of the protocol lock can
    // change it in between.
    handle = inner_->telemetry_handle();
  }
  // Logging and the published handle change only once enabling has succeeded.
  set_host_logger_debug(settings.debug_logging);
  *write_or_recover(telemetry_pipe_, kTelemetryPipeField) = std::move(handle);
  return {};
}

// If the protocol lock cannot be had, the error returns before anything is detached and the kept
// handle stays in place.
std::expected<void, VelkorError> VelkorApi::disable_telemetry() {
  auto lifecycle = lock_or_recover(telemetry_lifecycle_, kTelemetryLifecycleField);
  std::shared_ptr<telemetry::TelemetryPipeHandle> detached;
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    detached = with_core(*guard, [](engine::Velkor& core) { return core.detach_telemetry(); });
  }
  stop_telemetry(std::move(detached));
  return {};
}

// Takes no lifecycle lock itself; disable_telemetry calls it while holding that lock and after
// releasing the protocol lock. A null handle is accepted and skips only the shutdown.
void VelkorApi::stop_telemetry(std::shared_ptr<telemetry::TelemetryPipeHandle> detached) {
  // Cleared before the shutdown so that new callers stop getting the handle; those who already
  // copied it keep the object alive through their shared_ptr.
  write_or_recover(telemetry_pipe_, kTelemetryPipeField)->reset();
  set_host_logger_debug(false);
  if (detached) detached->shutdown(kShutdownBudget);
}

// Returns a copy of the shared_ptr, null while telemetry is off, so the field lock is not held
// while the caller uses the pipe.
std::shared_ptr<telemetry::TelemetryPipeHandle> VelkorApi::telemetry_pipe_handle() {
  return *read_or_recover(telemetry_pipe_, kTelemetryPipeField);
}

std::optional<std::string> VelkorApi::telemetry_install_id() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) { return core.telemetry_install_id(); });
}

// Works from the kept handle and never takes the protocol lock. No handle gives nullopt, and a
// pipe without a successful send leaves last_success_ms empty rather than 0.
std::optional<TelemetryStats> VelkorApi::telemetry_stats() {
  const std::shared_ptr<telemetry::TelemetryPipeHandle> handle = telemetry_pipe_handle();
  if (!handle) return std::nullopt;
  telemetry::TelemetryStats stats = handle->pipe()->stats();
  std::optional<std::uint64_t> last_success;
  if (stats.last_success_ms) last_success = static_cast<std::uint64_t>(*stats.last_success_ms);
  return TelemetryStats{.buffered_records = stats.buffered_records,
                        .events_sent = stats.events_sent,
                        .events_accepted = stats.events_accepted,
                        .events_dropped = stats.events_dropped,
                        .session_id = std::move(stats.session_id),
                        .last_error = std::move(stats.last_error),
                        .last_success_ms = last_success};
}

}  // namespace velkor::ffi

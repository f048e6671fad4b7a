// The bodies of the telemetry exports and of notify_app_state.
#include <algorithm>
#include <chrono>

#include "ffi/export/velkor_bodies.h"
#include "telemetry/pipe_handle.h"
#include "telemetry/telemetry_pipe.h"

namespace velkor::ffi::bodies {

// Switches telemetry on and off, flushes it and reads its state through the host-API object.
// Several exports fetch the pipe handle anew at each call; without one, the void exports do
// nothing and the blocking flush returns false.
std::expected<void, VelkorError> velkor_enable_telemetry(VelkorApi& api, TelemetryConfig config, AppState app_state) {
  return api.enable_telemetry(config, app_state);
}

std::expected<void, VelkorError> velkor_disable_telemetry(VelkorApi& api) { return api.disable_telemetry(); }

void velkor_set_telemetry_enabled(VelkorApi& api, bool enabled) {
  if (auto handle = api.telemetry_pipe_handle()) handle->pipe()->set_enabled(enabled);
}

void velkor_end_telemetry_session(VelkorApi& api) {
  if (auto handle = api.telemetry_pipe_handle()) handle->end_session();
}

void velkor_flush_telemetry(VelkorApi& api) {
  if (auto handle = api.telemetry_pipe_handle()) handle->pipe()->request_flush();
}

bool velkor_flush_telemetry_blocking(VelkorApi& api, std::uint64_t timeout_ms) {
  const auto handle = api.telemetry_pipe_handle();
  if (!handle) return false;
  // Far beyond any real wait, and safe to add to the clock's present time.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  // The clamp must come before the conversion, because milliseconds has a signed count: 2^64 - 1
  // would otherwise become -1. With it, that input becomes 2^40 ms, about 34 years, while 5000
  // stays 5000.
  return handle->flush_blocking(std::chrono::milliseconds(std::min(timeout_ms, kLongest)));
}

OptionalString velkor_telemetry_install_id(VelkorApi& api) { return api.telemetry_install_id(); }

OptionalTelemetryStats velkor_telemetry_stats(VelkorApi& api) { return api.telemetry_stats(); }

void velkor_notify_app_state(VelkorApi& api, AppState state) {
  // The pipe receives the enum's number as one byte, so renumbering AppState changes what it sees.
  if (auto handle = api.telemetry_pipe_handle()) handle->pipe()->notify_app_state(static_cast<std::uint8_t>(state));
}

}  // namespace velkor::ffi::bodies

// Connecting a telemetry pipe to the engine: the dispatch in the shared
// state and the engine, the routing hook, the candidate capture flag and a
// fresh sampling baseline; and taking it all away again.
#include "engine/links/battery_status.h"
#include "engine/telemetry/telemetry_state.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "telemetry/telemetry_pipe.h"
#include "transport/dors_decision_record.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

// Takes the sink and the enabled flag from the pipe before moving the pipe on. The flag is shared,
// not copied, so a change the pipe makes to it is seen by the dispatch.
std::expected<void, ProtocolError> Velkor::install_telemetry_dispatch(const protocol::TelemetrySettings& settings,
                                                                      std::shared_ptr<telemetry::TelemetryPipe> pipe) {
  std::shared_ptr<protocol::TelemetrySink> sink = telemetry::make_pipe_sink(pipe);
  std::shared_ptr<std::atomic<bool>> enabled = pipe->enabled_flag();
  return install_telemetry_dispatch(settings, std::move(sink), std::move(enabled), std::move(pipe));
}

std::expected<void, ProtocolError> Velkor::install_telemetry_dispatch(const protocol::TelemetrySettings& settings,
                                                                      std::shared_ptr<protocol::TelemetrySink> sink,
                                                                      std::shared_ptr<std::atomic<bool>> enabled,
                                                                      std::shared_ptr<telemetry::TelemetryPipe> pipe) {
  // Falls back to the engine's secret, the same salt make_mls_record uses while no dispatch is
  // installed.
  protocol::InstallSalt salt = settings.salt_override.value_or(scrub_secret_.bytes);
  auto dispatch = std::make_shared<const protocol::TelemetryDispatch>(protocol::TelemetryDispatch{
      .sink = std::move(sink),
      .enabled = std::move(enabled),
      .pseudonyms = {settings.pseudonymize_ids, salt},
      .settings = settings});
  // The dispatch now has its own copy, so the local one is erased before any early return.
  platform::crypto::wipe(salt);
  {
    // The shared state comes first because it is the only step that can fail: on an error the
    // engine's dispatch, hook, baseline and pipe are still untouched. The guard is released before
    // the transports are called.
    auto state = lock_shared_state();
    if (!state) {
      log::error("velkor::telemetry::pipe", "install_telemetry_sink: shared-state mutex poisoned; sink NOT installed",
                 {log::field("error", state.error().display())});
      return std::unexpected(std::move(state.error()));
    }
    (*state)->telemetry = dispatch;
  }
  telemetry_->dispatch = dispatch;
  // The hook holds its own reference to the dispatch, so it stays valid until the hook is
  // replaced. The record carries a pointer to the decision, not a copy, so a sink must take what
  // it needs during the call.
  transports_->set_telemetry_hook(
      [dispatch](const transport::DorsDecisionRecord& decision) {
        if (dispatch->is_enabled()) dispatch->call_sink(protocol::TelemetryRecord{&decision});
      },
      settings.capture_routing_candidates);
  reset_sampling_baseline();
  telemetry_->pipe = std::move(pipe);
  return {};
}

// Disconnects the engine and hands the worker's handle to the caller, who decides how to end it:
// enabling again shuts it down within a time budget, the destructor joins it. The handle is
// returned even when no dispatch was installed.
std::shared_ptr<telemetry::TelemetryPipeHandle> Velkor::detach_telemetry() {
  std::shared_ptr<telemetry::TelemetryPipeHandle> handle = std::move(telemetry_->handle);
  telemetry_->handle.reset();
  if (!telemetry_->dispatch) return handle;
  telemetry_->pipe.reset();
  telemetry_->dispatch.reset();
  shared_->lock_or_recover()->telemetry.reset();
  transports_->set_telemetry_hook(nullptr, false);
  return handle;
}

// Takes the present links and device state as already known, so the first sample after an install
// does not report them as changes. Clearing the sample time makes the first metrics snapshot due
// at once instead of after a full interval.
void Velkor::reset_sampling_baseline() {
  const transport::TransportSnapshot snapshot = transports_->transport_snapshot();
  SamplingBaseline& baseline = telemetry_->baseline;
  baseline.previous_links = snapshot.statuses;
  baseline.previous_device = current_device_state(snapshot);
  baseline.last_sample_at.reset();
}

protocol::DeviceState Velkor::current_device_state(const transport::TransportSnapshot& snapshot) const {
  const BatteryStatus battery = battery_status(transports_->current(), snapshot.metrics);
  return protocol::DeviceState{.battery_known = battery.has_level,
                               .battery_level = battery.level,
                               .is_charging = battery.is_charging,
                               .is_relay = is_relay()};
}

}  // namespace velkor::engine

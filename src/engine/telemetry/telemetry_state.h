// The engine's side of telemetry: the installed dispatch and the pipe it
// feeds, the per-tick sampling baseline and the MLS repeat filter. Held
// by the engine; used under its protocol lock (the filter has its own).
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "engine/telemetry/mls_dedup_window.h"
#include "platform/time/clock.h"
#include "protocol/telemetry_dispatch.h"
#include "transport/transport_status.h"
#include "protocol/transport_type.h"

#include "telemetry/upload.h"

namespace velkor::telemetry {
class TelemetryPipe;
class TelemetryPipeHandle;
}

namespace velkor::engine {

struct SamplingBaseline {
  // A link not in the map counts as unavailable.
  std::map<protocol::TransportType, transport::TransportStatus> previous_links;
  protocol::DeviceState previous_device;
  std::optional<platform::time::Instant> last_sample_at;
};

struct TelemetryState {
  // The enabled pipe and its worker; empty while telemetry is disabled.
  std::shared_ptr<telemetry::TelemetryPipeHandle> handle;
  // Where enabled pipes post (the hosted service unless a test aims it
  // elsewhere).
  telemetry::UploadEndpointFactory upload_endpoint;
  std::shared_ptr<const protocol::TelemetryDispatch> dispatch;
  std::shared_ptr<telemetry::TelemetryPipe> pipe;
  SamplingBaseline baseline;
  MlsDedupWindow dedup;
};

}  // namespace velkor::engine

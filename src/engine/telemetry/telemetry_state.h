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

namespace velkor::telemetry {
class TelemetryPipe;
}

namespace velkor::engine {

struct SamplingBaseline {
  // A link not in the map counts as unavailable.
  std::map<protocol::TransportType, transport::TransportStatus> previous_links;
  protocol::DeviceState previous_device;
  std::optional<platform::time::Instant> last_sample_at;
};

struct TelemetryState {
  std::shared_ptr<const protocol::TelemetryDispatch> dispatch;
  std::shared_ptr<telemetry::TelemetryPipe> pipe;
  SamplingBaseline baseline;
  MlsDedupWindow dedup;
};

}  // namespace velkor::engine

// The telemetry hook that event delivery feeds: the sink interface, the
// record it receives and the installed dispatch (sink, enabled flag,
// pseudonymisation settings). The dispatch is shared; its enabled flag is
// atomic, everything else is fixed once installed. Sinks must be
// thread-safe and must not call back into the engine.
#pragma once

#include <atomic>
#include <memory>

#include "protocol/pseudonymize.h"

namespace velkor::protocol {

class ProtocolEvent;

// One record for the sink. The protocol-event form owns its own copy of
// the event.
struct TelemetryRecord {
  std::unique_ptr<ProtocolEvent> event;
};

class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual void record(TelemetryRecord record) = 0;
  // True when the event is not to be recorded.
  virtual bool filter(const ProtocolEvent& event) = 0;
};

struct TelemetryDispatch {
  std::shared_ptr<TelemetrySink> sink;
  std::shared_ptr<std::atomic<bool>> enabled;
  PseudonymSettings pseudonyms;

  bool is_enabled() const { return sink != nullptr && enabled != nullptr && enabled->load(std::memory_order_acquire); }
  void call_sink(TelemetryRecord record) const { sink->record(std::move(record)); }
};

// Turns the raised event into its telemetry copy in place: media key
// material removed from the kinds that carry media metadata, and, when the
// settings enable it, every identifier member pseudonymised.
void prepare_telemetry_copy(ProtocolEvent& event, const PseudonymSettings& pseudonyms);

}  // namespace velkor::protocol
